// PKCS #12 files made by the tests with OpenSSL, as another system's tools
// would make them: a shrouded key bag, certificate and CRL bags, a SHA-1 MAC.
#pragma once

#include <openssl/obj_mac.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/pki/minted_pki.h"
#include "tests/protect/memory_keys.h"

namespace guard::testing {

struct Pkcs12Content {
  Der privateKey;  // PKCS #8; none makes a file without key bag
  Der certificate;  // the key's certificate
  std::vector<Der> certificates;
  std::vector<Der> crls;
  // The password as OpenSSL's API takes it (UTF-8 of the BMPString's
  // characters); see BytewisePassword.
  std::string password;
  int certificateEncryption = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  // Bags of no use to this system: secret bags holding these values, and
  // certificate bags of SDSI certificates (not X.509).
  std::vector<std::string> secrets;
  std::vector<std::string> sdsiCertificates;
};

Der Pkcs12File(const Pkcs12Content& content);

// A key pair of any size (the shared pairs of the tests stop at 2048 bits):
// SubjectPublicKeyInfo and PKCS #8.
KeyPair NewKeyPair(int bits);

// The text OpenSSL converts into the BMPString that takes each byte of
// `typed` as one character (0x00, byte): the form the administration
// program seals files with, whatever the terminal's character set.
std::string BytewisePassword(std::string_view typed);

// Whether `needle` occurs anywhere in `haystack`.
bool Contains(const std::string& haystack, const Der& needle);

}  // namespace guard::testing
