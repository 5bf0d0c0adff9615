/*
 * Turns a comma-separated name such as "cn=Ann, o=Lab, c=de" into the attributes of a name object.
 * OCSPParseDN guards the C boundary, CommaItems splits the text, and ParseDn walks the attribute
 * table and adds each match through AddAttribute. The pieces are views into the caller's string,
 * which has to stay in place until the call ends.
 */
#include "pki/ocsp_dn.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "pki/mapping.h"
#include "pki/ocsp_settings.h"
#include "platform/certs/cert_name.h"
#include "protect/c_boundary.h"

namespace guard {
namespace {

constexpr int kPrintable = 19;
constexpr int kIa5 = 22;

struct DnAttribute {
  std::string_view keyword;  // with its "="
  int mappingNumber;         // the attribute's number in the mapping table
  int tag;
};

// The order of this table is the order of the attributes in the name.
constexpr std::array<DnAttribute, 18> kAttrInfo{{
    {"c=", 6, kPrintable},
    {"dnQualifier=", 13, kPrintable},
    {"serialNumber=", 9, kPrintable},
    {"st=", 3, kPrintable},
    {"l=", 2, kPrintable},
    {"o=", 4, kPrintable},
    {"ou=", 5, kPrintable},
    {"cn=", 1, kPrintable},
    {"title=", 10, kPrintable},
    {"street=", 7, kPrintable},
    {"postalCode=", 11, kPrintable},
    {"sn=", 14, kPrintable},
    {"givenName=", 15, kPrintable},
    {"initials=", 16, kPrintable},
    {"generationQualifier=", 17, kPrintable},
    {"dc=", 8, kIa5},
    {"e=", 12, kIa5},
    {"name=", 18, kPrintable},
}};

// Text of nothing but blanks gives an empty view.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The "=" is part of the keyword, so "cn=Ann" does not match "c=", and "cn =Ann" matches nothing.
// The casts are needed because tolower is undefined for negative char values.
bool BeginsWith(std::string_view component, std::string_view keyword) {
  if (component.size() < keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(component[i])) != std::tolower(static_cast<unsigned char>(keyword[i])))
      return false;
  }
  return true;
}

int AddAttribute(CERTC_CTX ctx, NAME_OBJ name, size_t row, std::string_view value) {
  const DnAttribute& attribute = kAttrInfo[row];
  const Bytes oid = GetAVAfromInputAVA(attribute.mappingNumber).oid;
  const int rc = C_AddNameAVA(name, oid.data(), static_cast<unsigned int>(oid.size()), attribute.tag,
                              reinterpret_cast<const unsigned char*>(value.data()), static_cast<unsigned int>(value.size()));
  if (rc != kOk) {
    // The value is a view without a terminator of its own, so it is copied into a string for %s;
    // at most 119 characters of it are printed.
    char line[320];
    std::snprintf(line, sizeof line, "OCSPSrvInit:OCSPParseDN:AVA: %i %p %.*s%.119s %x %x %x\n", static_cast<int>(row),
                  static_cast<void*>(name), static_cast<int>(attribute.keyword.size()), attribute.keyword.data(),
                  std::string(value).c_str(), oid.empty() ? 0u : oid[0], static_cast<unsigned int>(oid.size()),
                  static_cast<unsigned int>(value.size()));
    OCSPLogmsg(ctx, line, rc, 0, nullptr, nullptr);
  }
  return rc;
}

int ParseDn(CERTC_CTX ctx, std::string_view dn, NAME_OBJ name) {
  const std::vector<std::string_view> components = CommaItems(dn);
  int added = 0;
  int rc = kOk;
  // The table is the outer loop, so the example above is added as c, o, cn. A row takes the first
  // component with its keyword, and a component matching no row is passed over. A failed add ends
  // the loop, and what was added before it stays in the name object.
  for (size_t row = 0; row < kAttrInfo.size() && rc == kOk; ++row) {
    for (std::string_view component : components) {
      if (!BeginsWith(component, kAttrInfo[row].keyword)) continue;
      rc = AddAttribute(ctx, name, row, Trimmed(component.substr(kAttrInfo[row].keyword.size())));
      if (rc == kOk) ++added;
      break;
    }
  }
  if (added == 0 && rc == kOk) {
    OCSPLogmsg(ctx, "OCSPSrvInit:OCSPParseDN:No valid assertions in AVA list.", kOcspSettingInvalid, 0, nullptr,
               nullptr);
    return kOcspSettingInvalid;
  }
  return rc;
}

}  // namespace

// Empty items are kept: "a,,b" gives three, and an empty text gives one empty item.
std::vector<std::string_view> CommaItems(std::string_view text) {
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    items.push_back(Trimmed(text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start)));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

}  // namespace guard

using namespace guard;

extern "C" int OCSPParseDN(CERTC_CTX ctx, const char* sDN, NAME_OBJ nameObject) {
  if (sDN == nullptr || nameObject == nullptr) return kOcspSettingInvalid;
  // The vectors and strings used in ParseDn can throw, and an exception must not reach a C caller.
  return protect::WithoutExceptions([&] { return ParseDn(ctx, sDN, nameObject); });
}
