/*
 * Widens a password into a zeroed heap buffer owned through the ITEM, which the destructor erases
 * before freeing.
 */
#include "pki/pkcs12_password.h"

#include <cstdlib>
#include <cstring>

#include "core/wipe.h"

namespace {

constexpr int kNoMemoryForPassword = 2567;

}  // namespace

extern "C" int RSA_FormatPkcs12Password(const char* asciiString, ITEM* pkcs12pwd) {
  const size_t length = std::strlen(asciiString);
  const size_t size = (length + 1) * 2;
  auto* form = static_cast<unsigned char*>(std::calloc(size, 1));
  pkcs12pwd->data = form;
  pkcs12pwd->len = 0;
  if (form == nullptr) return kNoMemoryForPassword;
  // Only odd offsets need writing, as calloc zeroed the rest: "ab" becomes 00 61 00 62 00 00,
  // length 6.
  for (size_t i = 0; i < length; ++i) form[2 * i + 1] = static_cast<unsigned char>(asciiString[i]);
  pkcs12pwd->len = static_cast<unsigned int>(size);
  return 0;
}

guard::Pkcs12Password::~Pkcs12Password() {
  // Null after a failed allocation, so nothing is left to wipe.
  if (form_.data == nullptr) return;
  SecureWipe(form_.data, form_.len);
  std::free(form_.data);
}
