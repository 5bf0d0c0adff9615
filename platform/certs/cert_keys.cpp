#include "platform/certs/cert_keys.h"

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "core/status.h"
#include "platform/certs/handles.h"
#include "platform/crypto/context.h"
#include "platform/crypto/digest.h"

namespace guard::certs {
namespace {

using PubkeyPtr = std::unique_ptr<X509_PUBKEY, FreeWith<X509_PUBKEY, X509_PUBKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;

bool Sha1Of(Bytes bits, uint8_t (&id)[kKeyIdSize]) {
  return crypto::Digest(crypto::EvpDigest::kSha1, bits, id) == 0;
}

Bytes BytesOfString(const ASN1_OCTET_STRING* octets) {
  if (octets == nullptr) return {};
  return {ASN1_STRING_get0_data(octets), static_cast<size_t>(ASN1_STRING_length(octets))};
}

// The parsed X509_PUBKEY of a DER SubjectPublicKeyInfo, its key decoded:
// exactly that, nothing after it.
PubkeyPtr ParsePubkey(Bytes publicKey) {
  const unsigned char* p = publicKey.data();
  PubkeyPtr parsed(publicKey.empty() ? nullptr : d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
  if (parsed && p != publicKey.data() + publicKey.size()) parsed.reset();
  return parsed;
}

// A SubjectPublicKeyInfo as far as its key identifier needs it: the same
// syntax the toolkit's public key type reads, without its decoding of the key
// itself, which costs many times the parse and is of no use to a hash of the
// key's bits.
struct SpkiBits {
  X509_ALGOR* algor;
  ASN1_BIT_STRING* bits;
};

}  // namespace

ASN1_SEQUENCE(SpkiBits) = {
    ASN1_SIMPLE(SpkiBits, algor, X509_ALGOR),
    ASN1_SIMPLE(SpkiBits, bits, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(SpkiBits)

namespace {

void FreeSpkiBits(SpkiBits* spki) { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(spki), ASN1_ITEM_rptr(SpkiBits)); }
using SpkiBitsPtr = std::unique_ptr<SpkiBits, FreeWith<SpkiBits, FreeSpkiBits>>;

// The parsed DER SubjectPublicKeyInfo `publicKey`: exactly that, nothing after it.
SpkiBitsPtr ParseSpki(Bytes publicKey) {
  if (publicKey.empty()) return nullptr;
  const unsigned char* p = publicKey.data();
  SpkiBitsPtr parsed(reinterpret_cast<SpkiBits*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(publicKey.size()), ASN1_ITEM_rptr(SpkiBits))));
  if (parsed && p != publicKey.data() + publicKey.size()) parsed.reset();
  return parsed;
}

}  // namespace

bool KeyIdOf(Bytes publicKey, uint8_t (&id)[kKeyIdSize]) {
  crypto::ErrorQueueMark mark;
  const SpkiBitsPtr parsed = ParseSpki(publicKey);
  return parsed && Sha1Of(BytesOfString(parsed->bits), id);
}

bool KeyIdOf(const X509* cert, uint8_t (&id)[kKeyIdSize]) {
  const ASN1_BIT_STRING* bits = cert != nullptr ? X509_get0_pubkey_bitstr(cert) : nullptr;
  return bits != nullptr && Sha1Of(BytesOfString(bits), id);
}

Bytes AuthorityKeyIdOf(X509* cert) { return BytesOfString(X509_get0_authority_key_id(cert)); }

Bytes AuthorityKeyIdOf(const X509_CRL* crl) {
  crypto::ErrorQueueMark mark;
  // The CRL keeps its decoded extension.
  const auto* akid = static_cast<const AUTHORITY_KEYID*>(
      X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr));
  Bytes id;
  if (akid != nullptr) {
    id = BytesOfString(akid->keyid);
    AUTHORITY_KEYID_free(const_cast<AUTHORITY_KEYID*>(akid));
  }
  return id;
}

Bytes SubjectKeyIdOf(X509* cert) { return BytesOfString(X509_get0_subject_key_id(cert)); }

bool KeyWithinBounds(const EVP_PKEY* key, int maxModulusBits) {
  if (key == nullptr) return false;
  crypto::ErrorQueueMark mark;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      BIGNUM* raw = nullptr;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return false;
      const BignumPtr exponent(raw);
      return EVP_PKEY_get_bits(key) <= maxModulusBits && BN_num_bits(exponent.get()) <= kMaxExponentBits;
    }
    case EVP_PKEY_EC:
      return true;
    default:
      return false;
  }
}

bool KeyWithinBounds(Bytes publicKey, int maxModulusBits) {
  crypto::ErrorQueueMark mark;
  const PubkeyPtr parsed = ParsePubkey(publicKey);
  return parsed && KeyWithinBounds(X509_PUBKEY_get0(parsed.get()), maxModulusBits);
}

}  // namespace guard::certs

extern "C" int C_KeyMaySignCRLs(CERT_OBJ cert, int* allowed) {
  if (cert == nullptr || allowed == nullptr) return guard::kInvalidParameters;
  if (!cert->cert) return guard::certs::StatusOf(guard::certs::Fault::kNotACertificate);
  X509* x = cert->cert.get();
  // 1: basic constraints with cA; 3: a self-signed version 1 certificate.
  const int ca = X509_check_ca(x);
  // Every bit when the certificate has no key usage.
  const bool signsCrls = (X509_get_key_usage(x) & KU_CRL_SIGN) != 0;
  *allowed = (ca == 1 || ca == 3) && signsCrls ? 1 : 0;
  return 0;
}
