/*
 * Parses, builds, prints and compares X.509 distinguished names. A name object holds the parsed
 * name, its DER and a one-line text, which setting or extending the name renews together and the
 * getters lend out without copying. Comparison does not use these objects: it parses two DER
 * names, rewrites each into a canonical form with folded text values, and compares the resulting
 * encodings byte by byte.
 */
#include "platform/certs/cert_name.h"

#include <openssl/bio.h>
#include <openssl/objects.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/handles.h"
#include "platform/crypto/context.h"

using namespace guard::certs;

namespace {

using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;

// Prints the parsed name into a memory BIO and copies the result into the object, because the
// printed bytes belong to the BIO and go away with it. The name must be set before this is called.
bool MakeText(CertcNameObject& object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), object.name.get(), 0, XN_FLAG_ONELINE) < 0) return false;
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  object.text.assign(data != nullptr ? data : "", len > 0 ? static_cast<size_t>(len) : 0u);
  return true;
}

// The string types whose values are folded before comparison. A value of another type goes into
// the canonical name unchanged, so it matches only when its type and bytes are the same.
constexpr unsigned long kTextTypes = B_ASN1_UTF8STRING | B_ASN1_BMPSTRING | B_ASN1_UNIVERSALSTRING |
                                    B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING | B_ASN1_IA5STRING |
                                    B_ASN1_VISIBLESTRING;

// A space, or one of the control characters 9 to 13 (tab to carriage return).
bool Blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A value as it is compared: ASCII letters in lower case, no blanks at the
// ends, one blank for each run of blanks inside.
std::string Folded(const unsigned char* text, int len) {
  std::string folded;
  bool blank = false;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = text[i];
    if (Blank(c)) {
      // A run of blanks is only remembered here and written as one space when the next other
      // character comes. Leading blanks are dropped because nothing is folded yet, trailing ones
      // because no character follows: "  Foo \t Bar " becomes "foo bar".
      blank = !folded.empty();
      continue;
    }
    if (blank) folded.push_back(' ');
    blank = false;
    folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return folded;
}

// Adds `entry` to `canon` in its canonical form, in a new RDN or in the last.
bool AddCanonical(X509_NAME* canon, const X509_NAME_ENTRY* entry, bool sameRdn) {
  // With position -1 (the end), OpenSSL takes set -1 as joining the previous RDN and 0 as starting
  // a new one.
  const int set = sameRdn ? -1 : 0;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  if ((ASN1_tag2bit(ASN1_STRING_type(value)) & kTextTypes) == 0)
    return X509_NAME_add_entry(canon, entry, -1, set) == 1;
  unsigned char* utf8 = nullptr;
  // The UTF-8 copy is allocated by OpenSSL, so it has to be freed on the failing path below as
  // well as on the normal one.
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return false;
  std::string folded;
  try {
    folded = Folded(utf8, len);
  } catch (const std::bad_alloc&) {
    OPENSSL_free(utf8);
    return false;
  }
  OPENSSL_free(utf8);
  static const unsigned char kEmpty = 0;
  // Every text value is written as UTF8String, whatever type it had, so the type does not count in
  // the comparison. A value of blanks alone stays as an empty attribute rather than disappearing
  // from the name.
  return X509_NAME_add_entry_by_OBJ(canon, X509_NAME_ENTRY_get_object(entry), V_ASN1_UTF8STRING,
                                    folded.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(folded.data()),
                                    static_cast<int>(folded.size()), -1, set) == 1;
}

}  // namespace

namespace guard::certs {

// The order of the RDNs is kept, so names with the same attributes in another order differ. A
// PrintableString "Example  CA" and a UTF8String "example ca" under the same attribute type give
// the same bytes.
bool CanonicalName(const X509_NAME* name, std::vector<uint8_t>& canon) {
  guard::crypto::ErrorQueueMark mark;
  NamePtr made(X509_NAME_new());
  if (!made || name == nullptr) return false;
  int lastRdn = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int rdn = X509_NAME_ENTRY_set(entry);
    // Entries of one RDN share a set number and must stay together, or a multi-valued RDN would
    // equal several single ones. Set numbers 0, 1, 1 give a new RDN, another new one, and an
    // addition to the second.
    if (!AddCanonical(made.get(), entry, i > 0 && rdn == lastRdn)) return false;
    lastRdn = rdn;
  }
  return Encode(static_cast<const X509_NAME*>(made.get()), i2d_X509_NAME, canon);
}

bool CanonicalNameDer(Bytes der, std::vector<uint8_t>& canon) {
  guard::crypto::ErrorQueueMark mark;
  const unsigned char* p = der.data();
  NamePtr name(der.empty() ? nullptr : d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  // The parse must use up all the input: bytes after the name make it fail, as does empty input.
  return name && p == der.data() + der.size() && CanonicalName(name.get(), canon);
}

}  // namespace guard::certs

extern "C" int C_SameName(const ITEM* first, const ITEM* second) {
  if (first == nullptr || second == nullptr) return guard::kInvalidParameters;
  try {
    std::vector<uint8_t> a, b;
    if (!CanonicalNameDer(BytesOf(*first), a) || !CanonicalNameDer(BytesOf(*second), b))
      return StatusOf(Fault::kNameEncoding);
    // Three outcomes: 0 for the same name, 1 for different ones, another status for an error. A
    // caller must not read every nonzero result as "different".
    return a == b ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
}

extern "C" int C_CreateNameObject(NAME_OBJ* name) {
  if (name == nullptr) return guard::kInvalidParameters;
  *name = new (std::nothrow) CertcNameObject{};
  return *name != nullptr ? 0 : StatusOf(Fault::kNoMemory);
}

extern "C" void C_DestroyNameObject(NAME_OBJ* name) {
  if (name == nullptr) return;
  delete *name;
  *name = nullptr;
}

extern "C" int C_SetNameBER(NAME_OBJ name, const unsigned char* der, unsigned int len) {
  if (name == nullptr || der == nullptr) return guard::kInvalidParameters;
  guard::crypto::ErrorQueueMark mark;
  // The old value is dropped before parsing, so after a failed parse the object holds no name
  // instead of the previous one.
  name->name.reset();
  name->der.clear();
  name->text.clear();
  const unsigned char* p = der;
  NamePtr parsed(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
  if (!parsed || p != der + len) return StatusOf(Fault::kNameEncoding);
  try {
    // The caller's own bytes are kept, not a new encoding of the parsed name.
    name->der.assign(der, der + len);
    name->name = std::move(parsed);
    if (!MakeText(*name)) return StatusOf(Fault::kLibraryFailure);
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  return 0;
}

// The bytes handed out stay owned by the object; setting or extending the name, or destroying it,
// invalidates them.
extern "C" int C_GetNameDER(NAME_OBJ name, unsigned char** der, unsigned int* len) {
  if (name == nullptr || der == nullptr || len == nullptr) return guard::kInvalidParameters;
  if (!name->name) return StatusOf(Fault::kNotFound);
  *der = name->der.data();
  *len = static_cast<unsigned int>(name->der.size());
  return 0;
}

extern "C" int C_GetNameAVACount(NAME_OBJ name, unsigned int* count) {
  // An object without a name counts 0 attributes and is no error, while the DER and text getters
  // report not found for it.
  if (name == nullptr || count == nullptr) return guard::kInvalidParameters;
  *count = name->name ? static_cast<unsigned int>(X509_NAME_entry_count(name->name.get())) : 0u;
  return 0;
}

// The index runs over the attributes of all RDNs in one sequence, so the grouping into RDNs does
// not show. Type and value point into the parsed name and last no longer than it does.
extern "C" int C_GetNameAVA(NAME_OBJ name, unsigned int index, NAME_AVA* ava) {
  if (name == nullptr || ava == nullptr || !name->name) return guard::kInvalidParameters;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name->name.get(), static_cast<int>(index));
  if (entry == nullptr) return StatusOf(Fault::kNotFound);
  const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  const size_t typeLen = OBJ_length(type);
  ava->type = {const_cast<unsigned char*>(OBJ_get0_data(type)), static_cast<unsigned int>(typeLen)};
  ava->value = {const_cast<unsigned char*>(ASN1_STRING_get0_data(value)),
                static_cast<unsigned int>(ASN1_STRING_length(value))};
  ava->tag = ASN1_STRING_type(value);
  return 0;
}

// The type is given as the content bytes of the object identifier, without tag and length, as
// C_GetNameAVA returns it: 55 04 03 for 2.5.4.3. A null value is accepted when its length is 0.
extern "C" int C_AddNameAVA(NAME_OBJ name, const unsigned char* type, unsigned int typeLen, int tag,
                            const unsigned char* value, unsigned int valueLen) {
  if (name == nullptr || type == nullptr || typeLen == 0 || (value == nullptr && valueLen != 0))
    return guard::kInvalidParameters;
  guard::crypto::ErrorQueueMark mark;
  using ObjectPtr = std::unique_ptr<ASN1_OBJECT, FreeWith<ASN1_OBJECT, ASN1_OBJECT_free>>;
  ObjectPtr object(ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(type), static_cast<int>(typeLen), nullptr,
                                      nullptr));
  // The attribute is added to a duplicate, so a rejected tag or value, or a failed encoding,
  // leaves the object's present name untouched.
  NamePtr grown(name->name ? X509_NAME_dup(name->name.get()) : X509_NAME_new());
  if (!object || !grown) return StatusOf(Fault::kNoMemory);
  static const unsigned char kEmpty = 0;
  // Position -1 with set 0 puts each added attribute at the end in an RDN of its own.
  if (X509_NAME_add_entry_by_OBJ(grown.get(), object.get(), tag, value != nullptr ? value : &kEmpty,
                                 static_cast<int>(valueLen), -1, 0) != 1)
    return StatusOf(Fault::kNameEncoding);
  try {
    // The first call measures and the second writes. A negative result is clamped to 0, which the
    // check for an empty buffer then catches. The encoder advances the pointer it is given, hence
    // the separate p.
    std::vector<uint8_t> der(static_cast<size_t>(std::max(i2d_X509_NAME(grown.get(), nullptr), 0)));
    unsigned char* p = der.data();
    if (der.empty() || i2d_X509_NAME(grown.get(), &p) != static_cast<int>(der.size()))
      return StatusOf(Fault::kNameEncoding);
    name->der = std::move(der);
    name->name = std::move(grown);
    if (!MakeText(*name)) return StatusOf(Fault::kLibraryFailure);
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  return 0;
}

// The text is null-terminated and belongs to the object, so the caller must not free it or keep it
// past the next change of the name.
extern "C" int C_GetNameString(NAME_OBJ name, char** text) {
  if (name == nullptr || text == nullptr) return guard::kInvalidParameters;
  if (!name->name) return StatusOf(Fault::kNotFound);
  *text = name->text.data();
  return 0;
}
