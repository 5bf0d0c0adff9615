/*
 * Builds a complete PKCS #12 file in memory from DER inputs, and also makes RSA key pairs and
 * converts passwords for the tests. Pkcs12File drives the rest: the small bag makers turn each
 * input into a safe bag, Push collects the bags in two lists, and the lists become one safe for
 * certificates, CRLs and the odd bags and, if there is a private key, a second safe for its bag.
 * The password MAC comes last, because it covers the finished safes. A step that fails its Check
 * throws, and the owning pointers free what was built so far.
 */
#include "tests/admin/pkcs12_files.h"

#include <openssl/asn1.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace guard::testing {
namespace {

constexpr int kIterations = 2048;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Frees the bags along with the stack; freeing the stack alone would leak them.
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;
using Safes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;

// RC2-40 lives in the legacy provider; both go at exit.
struct Providers {
  // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself, so
  // both are named here.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  ~Providers() {
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);
  }
};

// The static loads the providers on the first call only; the check runs on each call, so a failed
// load stops every later file too.
void LoadProviders() {
  static const Providers providers;
  Check(providers.legacy != nullptr && providers.standard != nullptr, "providers");
}

// The list owns the bag after a successful push. A null bag from one of the makers below ends
// here, which is why they return OpenSSL's result unchecked.
void Push(Bags& bags, PKCS12_SAFEBAG* bag) {
  Check(bag != nullptr && sk_PKCS12_SAFEBAG_push(bags.get(), bag) > 0, "bag");
}

PKCS12_SAFEBAG* CertificateBag(const Der& der) {
  // d2i advances the pointer it is given, so it gets a copy and not the start of `der`.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  Check(cert != nullptr, "certificate");
  return PKCS12_SAFEBAG_create_cert(cert.get());
}

PKCS12_SAFEBAG* CrlBag(const Der& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())),
                                                         X509_CRL_free);
  Check(crl != nullptr, "crl");
  return PKCS12_SAFEBAG_create_crl(crl.get());
}

PKCS12_SAFEBAG* SecretBag(const std::string& value) {
  return PKCS12_SAFEBAG_create_secret(NID_pkcs7_data, V_ASN1_OCTET_STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()));
}

PKCS12_SAFEBAG* SdsiCertificateBag(const std::string& text) {
  std::unique_ptr<ASN1_IA5STRING, decltype(&ASN1_IA5STRING_free)> value(ASN1_IA5STRING_new(), ASN1_IA5STRING_free);
  Check(value != nullptr && ASN1_STRING_set(value.get(), text.data(), static_cast<int>(text.size())) == 1, "sdsi");
  // Packs the string under the SDSI certificate type inside an ordinary certificate bag, so a
  // reader has to look at the inner type to tell it from X.509.
  return PKCS12_item_pack_safebag(value.get(), ASN1_ITEM_rptr(ASN1_IA5STRING), NID_sdsiCertificate, NID_certBag);
}

PKCS12_SAFEBAG* ShroudedKeyBag(const Der& der, const std::string& password) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
  Check(info != nullptr, "key");
  // With a null salt OpenSSL draws a random one, so two files made from the same content differ in
  // their bytes.
  return PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password.c_str(),
                                             static_cast<int>(password.size()), nullptr, 0, kIterations, info.get());
}

}  // namespace

Der Pkcs12File(const Pkcs12Content& content) {
  LoadProviders();
  Bags public_(sk_PKCS12_SAFEBAG_new_null());
  Bags keys(sk_PKCS12_SAFEBAG_new_null());
  if (!content.certificate.empty()) Push(public_, CertificateBag(content.certificate));
  for (const Der& cert : content.certificates) Push(public_, CertificateBag(cert));
  for (const Der& crl : content.crls) Push(public_, CrlBag(crl));
  for (const std::string& secret : content.secrets) Push(public_, SecretBag(secret));
  for (const std::string& sdsi : content.sdsiCertificates) Push(public_, SdsiCertificateBag(sdsi));
  if (!content.privateKey.empty()) Push(keys, ShroudedKeyBag(content.privateKey, content.password));

  STACK_OF(PKCS7)* safes = nullptr;
  const char* pass = content.password.c_str();
  const int passLen = static_cast<int>(content.password.size());
  Check(PKCS12_add_safe(&safes, public_.get(), content.certificateEncryption, kIterations, pass) == 1, "safe");
  Safes owned(safes);
  // The -1 leaves this safe unencrypted, since the key bag inside is already encrypted with the
  // password. The call appends to the stack that `owned` holds, so `safes` stays the same pointer
  // and is freed once.
  if (!content.privateKey.empty()) Check(PKCS12_add_safe(&safes, keys.get(), -1, 0, nullptr) == 1, "key safe");
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(PKCS12_add_safes(safes, 0), PKCS12_free);
  Check(p12 != nullptr && PKCS12_set_mac(p12.get(), pass, passLen, nullptr, 0, kIterations, EVP_sha1()) == 1, "mac");
  // The first i2d call only measures; the second writes and moves `p`, and its result must equal
  // the measured size.
  Der out(static_cast<size_t>(i2d_PKCS12(p12.get(), nullptr)));
  unsigned char* p = out.data();
  Check(i2d_PKCS12(p12.get(), &p) == static_cast<int>(out.size()), "encoding");
  return out;
}

KeyPair NewKeyPair(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned int>(bits)), EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  Check(info != nullptr, "pkcs8");
  KeyPair pair;
  pair.public_key.resize(static_cast<size_t>(i2d_PUBKEY(key.get(), nullptr)));
  unsigned char* p = pair.public_key.data();
  i2d_PUBKEY(key.get(), &p);
  pair.private_key.resize(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr)));
  p = pair.private_key.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  return pair;
}

std::string BytewisePassword(std::string_view typed) {
  std::string text;
  for (const char c : typed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // A byte from 0x80 up becomes the two UTF-8 bytes of the character with that number: 0xEB
      // gives 0xC3 0xAB. A character typed as UTF-8 therefore grows again, 0xC3 0xAB turning into
      // 0xC3 0x83 0xC2 0xAB.
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

bool Contains(const std::string& haystack, const Der& needle) {
  // The search runs over raw bytes, zeros included; an empty needle is found in any haystack.
  const std::string bytes(needle.begin(), needle.end());
  return haystack.find(bytes) != std::string::npos;
}

}  // namespace guard::testing
