// A PKI minted by the tests themselves with OpenSSL: roots, intermediate
// authorities, end-entity certificates for given public keys and CRLs, with
// chosen serial numbers, dates and subjects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/protect/memory_keys.h"

namespace guard::testing {

using Der = std::vector<uint8_t>;

// One attribute of a subject: a PrintableString, or an IA5String for
// emailAddress, unless `type` names another string type (its bytes are
// `value` as they stand).
struct NameEntry {
  std::string field;  // "C", "O", "OU", "CN", "emailAddress", ...
  std::string value;
  int type = 0;  // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...
};
using Subject = std::vector<NameEntry>;

inline constexpr int64_t kDay = 86400;
int64_t Now();
// 9999-12-31 23:59:59 UTC, the latest time a certificate can carry.
inline constexpr int64_t kEndOfTime = 253402300799;

struct CertSpec {
  Subject subject;
  long serial = 1;
  int64_t notBefore = Now() - kDay;
  int64_t notAfter = Now() + 365 * kDay;
  // An end entity's key usage as OpenSSL's configuration writes it, and its
  // extended key usage (none when empty).
  std::string keyUsage = "critical,digitalSignature";
  std::string extendedKeyUsage;
  Subject issuer;  // written in the issuer field; empty: the authority's subject as it is
  // Subject and authority key identifiers (the SHA-1 of the key bits), as
  // OpenSSL's tools write them by default.
  bool keyIdentifiers = true;
};

// A CRL entry's reason code (RFC 5280), or none.
inline constexpr int kNoReason = -1;
inline constexpr int kCertificateHold = 6;

class Authority {
 public:
  // A self-signed root whose key pair is KeyPairFor(1024, keySeed), or `pair`.
  static Authority Root(const CertSpec& spec, int keySeed);
  static Authority Root(const CertSpec& spec, const KeyPair& pair);
  // An authority certified by this one.
  Authority Subordinate(const CertSpec& spec, int keySeed) const;
  // An end entity certified by this one (no basic constraints, the key usage
  // `spec` gives) with a key pair of its own, which signs what an authority
  // signs all the same: what the holder of any certificate can make.
  Authority EndEntity(const CertSpec& spec, int keySeed) const;
  // An end-entity certificate for a SubjectPublicKeyInfo.
  Der Issue(const CertSpec& spec, const Der& publicKey) const;
  // A CRL of this authority listing `revoked` serial numbers, each entry
  // with `reason` unless that is kNoReason.
  Der Crl(const std::vector<long>& revoked, int64_t lastUpdate, int64_t nextUpdate, int reason = kNoReason) const;

  const Der& der() const { return cert_; }
  const Der& publicKey() const { return publicKey_; }
  // The authority's private key (DER), for test servers that sign with it.
  const Der& privateKey() const { return privateKey_; }

 private:
  static Der Sign(const CertSpec& spec, const Der& publicKey, bool ca, const Subject& issuerName,
                  const Der& signingKey, const Der& signingPublicKey);

  Authority Certified(const CertSpec& spec, int keySeed, bool ca) const;

  Der cert_, publicKey_, privateKey_;
  Subject subject_;
};

// The SubjectPublicKeyInfo of a 4096-bit RSA key, made once: longer than
// the 512 bytes a user record holds.
const Der& LargePublicKey();
// An RSA key pair of `bits` whose public exponent is two bits shorter than
// its modulus, made once per size: every check of a signature of it costs
// as much as a private-key operation.
const KeyPair& LongExponentKeyPair(int bits);

// The DER subject name of a certificate.
Der SubjectOf(const Der& cert);

}  // namespace guard::testing
