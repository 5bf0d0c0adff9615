// A PKCS #12 file as the administrator's imports read it: the password in
// the form made byte by byte from what was typed, the file opened with it,
// and every bag walked as the import walks it.
//   input: 1 byte n (the password's length, at most 19), n bytes of
//          password, then the file
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/status.h"
#include "fuzz/cert_context.h"
#include "pki/pkcs12_password.h"
#include "pki/toolkit.h"
#include "platform/certs/pkcs12.h"

namespace {

constexpr size_t kLongestPassword = 19;

void WalkBag(const PKCS12_BAG& bag) {
  switch (bag.kind) {
    case PKCS12_KEY_BAG:
      if (bag.privateKey.data == nullptr || bag.privateKey.len == 0) std::abort();
      [[fallthrough]];
    case PKCS12_CERT_BAG:
      if (bag.object != nullptr) {
        CERT_FIELDS fields{};
        if (C_GetCertFields(bag.object, &fields) != 0) std::abort();
      } else if (bag.kind == PKCS12_CERT_BAG) {
        std::abort();
      }
      break;
    case PKCS12_CRL_BAG: {
      CRL_FIELDS fields{};
      if (bag.object == nullptr || C_GetCRLFields(bag.object, &fields) != 0) std::abort();
      break;
    }
    default:
      if (bag.object != nullptr || bag.privateKey.len != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] > kLongestPassword || size < 1u + data[0]) return 0;
  const std::string password(reinterpret_cast<const char*>(data + 1), data[0]);
  if (password.find('\0') != std::string::npos) return 0;
  guard::Pkcs12Password form(password.c_str());
  if (form.status() != guard::kOk) std::abort();
  const size_t fileAt = 1u + data[0];
  PKCS12_CONTENTS contents = nullptr;
  const auto fileLen = static_cast<unsigned int>(size - fileAt);
  if (C_ReadFromPKCS12(guard::fuzz::CertContext(), data + fileAt, fileLen, form.item(), &contents) != 0) {
    if (contents != nullptr) std::abort();
    return 0;
  }
  unsigned int count = 0;
  if (C_GetPKCS12BagCount(contents, &count) != 0) std::abort();
  for (unsigned int i = 0; i < count; ++i) {
    PKCS12_BAG bag{};
    if (C_GetPKCS12Bag(contents, i, &bag) != 0) std::abort();
    WalkBag(bag);
  }
  PKCS12_BAG beyond{};
  if (C_GetPKCS12Bag(contents, count, &beyond) == 0) std::abort();
  C_DestroyPKCS12Contents(&contents);
  return 0;
}
