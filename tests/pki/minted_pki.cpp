/*
 * Turns specifications into DER certificates and CRLs with OpenSSL, signed with SHA-256.
 * Certificates of roots, authorities and end entities go through one signing routine, which sets
 * names, dates and extensions first and signs last; its callers choose whose name and key it uses.
 * Keys and certificates are held as DER and decoded at each use, so an Authority owns no OpenSSL
 * object and can be copied as a plain value. A checked OpenSSL call that fails throws, which ends
 * the making at that step. Two slow key generations are cached in function statics for the life of
 * the process.
 */
#include "tests/pki/minted_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/certs/handles.h"
#include "tests/protect/memory_keys.h"

namespace guard::testing {
namespace {

using certs::CrlPtr;
using certs::FreeWith;
using certs::NamePtr;
using certs::X509Ptr;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME, ASN1_TIME_free>>;
using RevokedPtr = std::unique_ptr<X509_REVOKED, FreeWith<X509_REVOKED, X509_REVOKED_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER, ASN1_INTEGER_free>>;

// Throwing unwinds the caller, which frees the OpenSSL objects held by smart pointers up to the
// failing step.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

NamePtr NameOf(const Subject& subject) {
  NamePtr name(X509_NAME_new());
  for (const NameEntry& e : subject) {
    // A plain string type makes OpenSSL store the bytes as given; its length and character checks
    // apply to the MBSTRING types. A common name of 1002 letters can therefore be made.
    const int type = e.type != 0 ? e.type : e.field == "emailAddress" ? V_ASN1_IA5STRING : V_ASN1_PRINTABLESTRING;
    // The -1 appends and the 0 starts a new RDN, so the entries keep the order of the subject and
    // two OU values stay apart.
    Check(X509_NAME_add_entry_by_txt(name.get(), e.field.c_str(), type,
                                     reinterpret_cast<const unsigned char*>(e.value.data()),
                                     static_cast<int>(e.value.size()), -1, 0) == 1,
          "name entry");
  }
  return name;
}

TimePtr TimeOf(int64_t seconds) {
  // ASN1_TIME_adj writes a UTCTime through 2049 and a GeneralizedTime from 2050 on, so kEndOfTime
  // comes out in the second form.
  TimePtr time(ASN1_TIME_adj(nullptr, static_cast<time_t>(seconds), 0, 0));
  Check(time != nullptr, "time");
  return time;
}

KeyPtr PrivateKey(const Der& der) {
  // The decoder moves the pointer it is given, so it gets a local one.
  const unsigned char* p = der.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  Check(key != nullptr, "private key");
  return key;
}

KeyPtr PublicKey(const Der& der) {
  const unsigned char* p = der.data();
  KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  Check(key != nullptr, "public key");
  return key;
}

template <typename T>
Der Encode(T* object, int (*i2d)(const T*, unsigned char**)) {
  // The encoder is called twice: with null it returns the length, then it writes the bytes and
  // leaves p at their end. A negative length becomes a huge size here, at which the vector's
  // constructor throws.
  Der out(static_cast<size_t>(i2d(object, nullptr)));
  unsigned char* p = out.data();
  Check(i2d(object, &p) == static_cast<int>(out.size()), "encoding");
  return out;
}

// The value is written as in an OpenSSL configuration file, such as "critical,CA:TRUE". No
// configuration is attached to the context, so the value can't refer to a section of one.
// X509_add_ext stores a copy, which is why the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// The key identifier of a SubjectPublicKeyInfo: the SHA-1 of its key bits.
Der KeyIdentifier(const Der& publicKey) {
  const unsigned char* p = publicKey.data();
  std::unique_ptr<X509_PUBKEY, FreeWith<X509_PUBKEY, X509_PUBKEY_free>> parsed(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
  // Will point into parsed, so it is valid as long as that object lives. The bits are the contents
  // of the BIT STRING, without the algorithm identifier beside it.
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  Check(parsed && X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, parsed.get()) == 1, "key bits");
  Der id(SHA_DIGEST_LENGTH);
  SHA1(bits, static_cast<size_t>(bitsLen), id.data());
  return id;
}

// The subject key identifier of `publicKey` and the authority key
// identifier of `issuerKey`.
void AddKeyIdentifiers(X509* cert, const Der& publicKey, const Der& issuerKey) {
  using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, FreeWith<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
  using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, FreeWith<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
  // For a root both keys are the same, and so are the two identifiers.
  const Der subjectId = KeyIdentifier(publicKey), authorityId = KeyIdentifier(issuerKey);
  OctetsPtr ski(ASN1_OCTET_STRING_new());
  Check(ski && ASN1_OCTET_STRING_set(ski.get(), subjectId.data(), static_cast<int>(subjectId.size())) == 1 &&
            X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "subject key identifier");
  AkidPtr akid(AUTHORITY_KEYID_new());
  Check(akid != nullptr, "authority key identifier");
  // The AUTHORITY_KEYID owns this string and frees it with itself. Its issuer and serial number
  // fields stay unset.
  akid->keyid = ASN1_OCTET_STRING_new();
  Check(akid->keyid != nullptr &&
            ASN1_OCTET_STRING_set(akid->keyid, authorityId.data(), static_cast<int>(authorityId.size())) == 1 &&
            X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "authority key identifier");
}

}  // namespace

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

Der Authority::Sign(const CertSpec& spec, const Der& publicKey, bool ca, const Subject& issuerName,
                    const Der& signingKey, const Der& signingPublicKey) {
  X509Ptr cert(X509_new());
  // The field counts from 0: 2 stands for version 3, the one that has extensions.
  Check(X509_set_version(cert.get(), 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial) == 1, "serial");
  Check(X509_set_subject_name(cert.get(), NameOf(spec.subject).get()) == 1 &&
            X509_set_issuer_name(cert.get(), NameOf(issuerName).get()) == 1,
        "names");
  Check(X509_set1_notBefore(cert.get(), TimeOf(spec.notBefore).get()) == 1 &&
            X509_set1_notAfter(cert.get(), TimeOf(spec.notAfter).get()) == 1,
        "dates");
  Check(X509_set_pubkey(cert.get(), PublicKey(publicKey).get()) == 1, "key");
  // An authority gets two fixed extensions, and the usages in spec are not read. Otherwise the
  // usages come from spec and no basic constraints are written.
  if (ca) {
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), cert.get(), NID_key_usage, spec.keyUsage.c_str());
    if (!spec.extendedKeyUsage.empty())
      AddExtension(cert.get(), cert.get(), NID_ext_key_usage, spec.extendedKeyUsage.c_str());
  }
  if (spec.keyIdentifiers) AddKeyIdentifiers(cert.get(), publicKey, signingPublicKey);
  // The signature covers the fields and extensions set above, so it has to come last. Success
  // returns the signature's length, hence the comparison with 0 and not with 1.
  Check(X509_sign(cert.get(), PrivateKey(signingKey).get(), EVP_sha256()) > 0, "signature");
  return Encode(cert.get(), i2d_X509);
}

Authority Authority::Root(const CertSpec& spec, int keySeed) { return Root(spec, KeyPairFor(1024, keySeed)); }

Authority Authority::Root(const CertSpec& spec, const KeyPair& pair) {
  Authority root;
  root.subject_ = spec.subject;
  root.publicKey_ = pair.public_key;
  root.privateKey_ = pair.private_key;
  // Issuer name and signing key are the root's own, which makes the certificate self-signed.
  root.cert_ = Sign(spec, pair.public_key, true, spec.subject, pair.private_key, pair.public_key);
  return root;
}

// The ca flag changes the extensions of the certificate and nothing else: the returned Authority
// has a key pair either way and can sign.
Authority Authority::Certified(const CertSpec& spec, int keySeed, bool ca) const {
  const KeyPair& pair = KeyPairFor(1024, keySeed);
  Authority sub;
  sub.subject_ = spec.subject;
  sub.publicKey_ = pair.public_key;
  sub.privateKey_ = pair.private_key;
  sub.cert_ = Sign(spec, pair.public_key, ca, subject_, privateKey_, publicKey_);
  return sub;
}

Authority Authority::Subordinate(const CertSpec& spec, int keySeed) const { return Certified(spec, keySeed, true); }

Authority Authority::EndEntity(const CertSpec& spec, int keySeed) const { return Certified(spec, keySeed, false); }

Der Authority::Issue(const CertSpec& spec, const Der& publicKey) const {
  // spec.issuer replaces the name alone. The signature and the authority key identifier still come
  // from this authority, so name and key can be made to disagree.
  return Sign(spec, publicKey, false, spec.issuer.empty() ? subject_ : spec.issuer, privateKey_, publicKey_);
}

Der Authority::Crl(const std::vector<long>& revoked, int64_t lastUpdate, int64_t nextUpdate, int reason) const {
  CrlPtr crl(X509_CRL_new());
  // 1 stands for version 2, which the reason codes need because they are entry extensions.
  Check(X509_CRL_set_version(crl.get(), 1) == 1, "crl version");
  Check(X509_CRL_set_issuer_name(crl.get(), NameOf(subject_).get()) == 1, "crl issuer");
  Check(X509_CRL_set1_lastUpdate(crl.get(), TimeOf(lastUpdate).get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), TimeOf(nextUpdate).get()) == 1,
        "crl dates");
  for (long serial : revoked) {
    RevokedPtr entry(X509_REVOKED_new());
    IntegerPtr number(ASN1_INTEGER_new());
    Check(ASN1_INTEGER_set(number.get(), serial) == 1 && X509_REVOKED_set_serialNumber(entry.get(), number.get()) == 1 &&
              X509_REVOKED_set_revocationDate(entry.get(), TimeOf(lastUpdate).get()) == 1,
          "crl entry");
    if (reason != kNoReason) {
      std::unique_ptr<ASN1_ENUMERATED, FreeWith<ASN1_ENUMERATED, ASN1_ENUMERATED_free>> code(ASN1_ENUMERATED_new());
      Check(code && ASN1_ENUMERATED_set(code.get(), reason) == 1 &&
                X509_REVOKED_add1_ext_i2d(entry.get(), NID_crl_reason, code.get(), 0, X509V3_ADD_DEFAULT) == 1,
            "crl reason");
    }
    // On success the CRL takes ownership, so the entry is released after the check: released
    // before it, the entry would leak on failure, and not released at all it would be freed twice.
    Check(X509_CRL_add0_revoked(crl.get(), entry.get()) == 1, "crl entry");
    entry.release();
  }
  // Sorting reorders the entries by serial number, so it comes before the signature that covers
  // them.
  Check(X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), PrivateKey(privateKey_).get(), EVP_sha256()) > 0,
        "crl signature");
  return Encode(crl.get(), i2d_X509_CRL);
}

const Der& LargePublicKey() {
  // The private half is dropped when the lambda ends. The modulus alone fills 4096 / 8 = 512
  // bytes, and the encoding around it takes the total above that.
  static const Der spki = [] {
    KeyPtr key(EVP_RSA_gen(4096));
    Check(key != nullptr, "key generation");
    return Encode(key.get(), i2d_PUBKEY);
  }();
  return spki;
}

const KeyPair& LongExponentKeyPair(int bits) {
  // A std::map leaves its elements in place when others are added, so references returned earlier
  // stay valid.
  static std::map<int, KeyPair> made;
  if (auto found = made.find(bits); found != made.end()) return found->second;
  using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
  using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;
  CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  BignumPtr exponent(BN_new());
  // The top bit is set, so for 1024 bits the exponent is exactly 1022 bits long. It has to be odd,
  // since an even one has no inverse to serve as private exponent.
  Check(ctx && exponent && BN_rand(exponent.get(), bits - 2, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1 &&
            EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) == 1,
        "key generation");
  EVP_PKEY* generated = nullptr;
  Check(EVP_PKEY_keygen(ctx.get(), &generated) == 1, "key generation");
  KeyPtr key(generated);
  return made.emplace(bits, KeyPair{Encode(key.get(), i2d_PUBKEY), Encode(key.get(), i2d_PrivateKey)}).first->second;
}

Der SubjectOf(const Der& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  Check(cert != nullptr, "certificate");
  // The name belongs to cert, so it is encoded before cert goes out of scope.
  return Encode(X509_get_subject_name(cert.get()), i2d_X509_NAME);
}

}  // namespace guard::testing
