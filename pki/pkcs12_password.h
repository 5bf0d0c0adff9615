// The password of a PKCS #12 file in the form the file is sealed with: a
// big-endian BMPString made byte by byte from the password's text, so that
// files interoperate with the systems that convert passwords this way (not
// as UTF-8).
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// A new buffer of (strlen + 1) x 2 bytes: 0x00 and the byte for each byte
// of the text, then two zero bytes. The caller wipes it and releases it
// with free(). 2567 with a zero length when memory runs out.
int RSA_FormatPkcs12Password(const char* asciiString, ITEM* pkcs12pwd);

}  // extern "C"

namespace guard {

// RSA_FormatPkcs12Password's form, wiped and released when it goes.
class Pkcs12Password {
 public:
  explicit Pkcs12Password(const char* text) : status_(RSA_FormatPkcs12Password(text, &form_)) {}
  ~Pkcs12Password();
  Pkcs12Password(const Pkcs12Password&) = delete;
  Pkcs12Password& operator=(const Pkcs12Password&) = delete;

  int status() const { return status_; }
  const ITEM* item() const { return &form_; }

 private:
  ITEM form_{};
  int status_;
};

}  // namespace guard
