/*
 * Builds certificate chains, validates them against a chosen set of trust anchors and verifies
 * signatures with a certificate's key. The extern "C" functions check their arguments and then run
 * the C++ helpers, with ValidatePath at the centre: it searches the bound databases, and if no
 * path is found it fetches issuers from the directory and may search once more.
 * GetCertificateChain turns the resulting list into a table-and-certificates block, while
 * VerifySignatureUsingCertificate needs a valid path and a permitted key usage before it looks at
 * the signature.
 */
#include "pki/chain.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/databases.h"
#include "pki/directory.h"
#include "pki/mapping.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_path.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/key_cache.h"
#include "platform/crypto/rsa.h"
#include "protect/c_boundary.h"
#include "protect/trailer.h"
#include "protect/verify.h"

namespace guard {
namespace {

constexpr int kPkixPath = 2;

// These two statuses mean that a search came up empty. The code below treats them as results to
// act on, unlike other nonzero codes, which end the operation.
const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);
const int kPathNotFound = certs::StatusOf(certs::Fault::kPathNotFound);

// The path options switch checks off, so a bit missing from verifyLevel adds an option. For
// example, kVerifyValidity alone with kTrustItself gives CERT_PATH_NO_REVOCATION and
// CERT_PATH_PARTIAL. Revocation checking is also dropped when CrlCheckingOff() says so, whatever
// the caller asked for.
unsigned int PathOptions(int trustLevel, int verifyLevel) {
  unsigned int options = 0;
  if ((verifyLevel & kVerifyRevocation) == 0 || CrlCheckingOff()) options |= CERT_PATH_NO_REVOCATION;
  if ((verifyLevel & kVerifyValidity) == 0) options |= CERT_PATH_NO_VALIDITY;
  // These anchors need not be self-signed.
  if (trustLevel == kTrustAnyTrusted || trustLevel == kTrustItself) options |= CERT_PATH_PARTIAL;
  return options;
}

// The anchors of a trust level.
int Anchors(CERTC_CTX ctx, CERT_OBJ object, int trustLevel, pki::ListObject& anchors) {
  // The object becomes its own sole anchor, so the trusted database is not consulted at this
  // level.
  if (trustLevel == kTrustItself) {
    if (int rc = pki::NewList(anchors); rc != kOk) return rc;
    return C_AddCertToList(anchors.get(), object);
  }
  LIST_OBJ trusted = nullptr, roots = nullptr;
  int rc = GetTrustedCertificateList(ctx, &trusted, &roots);
  // Both lists get an owner before the status is tested, because GetTrustedCertificateList hands
  // them over even when it returns kNotFound. An empty trusted database therefore yields an empty
  // anchor list and not an error here.
  pki::ListObject trustedOwner(trusted), rootOwner(roots);
  if (rc != kOk && rc != kNotFound) return rc;
  // Any level other than kTrustAnyTrusted that reaches this point uses only the self-issued
  // certificates. The list not chosen is released on return.
  anchors = std::move(trustLevel == kTrustAnyTrusted ? trustedOwner : rootOwner);
  return kOk;
}

// One search for a validating path.
int SearchPath(CERTC_CTX ctx, SERVICE db, CERT_OBJ object, LIST_OBJ extra, int trustLevel, int verifyLevel,
               LIST_OBJ path, LIST_OBJ crlList) {
  pki::ListObject anchors;
  if (int rc = Anchors(ctx, object, trustLevel, anchors); rc != kOk) return rc;
  const CERT_PATH_CTX pathCtx{kPkixPath, PathOptions(trustLevel, verifyLevel), anchors.get(), extra, 0, db};
  const int rc = C_BuildCertPath(ctx, &pathCtx, object, path, crlList);
  // A missing path is not logged, since ValidatePath expects it and goes on to the directory.
  if (rc != kOk && rc != kPathNotFound)
    LogFormat("VerifyCertificateOrCRL: C_BuildCertPath. Error code = %ld\n", static_cast<long>(rc));
  return rc;
}

// Copies the entries of one list to the end of another.
int AppendAll(LIST_OBJ from, LIST_OBJ to) {
  for (unsigned int i = 0; i < pki::CountOf(from); ++i) {
    if (int rc = C_AddCertToList(to, pki::EntryOf(from, i)); rc != kOk) return rc;
  }
  return kOk;
}

// The certificate of a user, found through its mapping record.
int UserCertificate(CERTC_CTX ctx, const char* user_id, pki::CertObject& cert) {
  std::vector<uint8_t> der;
  const int rc = StoredCertificate(ctx, user_id, {}, der);
  return rc == kOk ? pki::LoadCertificate(ctx, der, cert) : rc;
}

// Entry 0 carries the trust flag and attribute number of the starting
// certificate's mapping record.
int SignerEntry(CERT_OBJ cert, CERT_TABLE& entry) {
  // The mapping record is looked up by the SHA-1 digest of the certificate's subject name, not by
  // a user name, so this works for both ways of naming the start. If no record can be retrieved,
  // the error ends the writing of the block.
  CERT_FIELDS fields{};
  if (int rc = C_GetCertFields(cert, &fields); rc != kOk) return rc;
  uint8_t digest[crypto::kSha1Size];
  if (int rc = crypto::Digest(crypto::EvpDigest::kSha1, pki::BytesOf(fields.subjectName), digest); rc != kOk)
    return rc;
  MappingRecord mapping;
  if (int rc = RetrieveMappingRecord({}, digest, mapping); rc != kOk) return rc;
  entry.trustFlag = mapping.header.trustFlag;
  entry.AVAFlag = mapping.header.PelorineNameAVA;
  return kOk;
}

// Writes the table and the certificates of `chain` from `start`, as far as
// `capacity` allows; `size` is the block's whole size.
int WriteBlock(LIST_OBJ chain, unsigned char* start, long capacity, long& size) {
  const unsigned int count = pki::CountOf(chain);
  // Certificates of 900 and 1000 bytes give a table of 32 bytes. The entries hold offsets 0 and
  // 900, the certificates are stored at 32 and 932, and the size is 1932. With a capacity of 1000
  // only the first is written, but the size still comes out as 1932.
  const int64_t tableLen = int64_t{count} * static_cast<int64_t>(kCertTableEntrySize);
  int64_t running = tableLen;
  bool tooShort = false;
  for (unsigned int i = 0; i < count; ++i) {
    const Bytes der = pki::DerOf(pki::EntryOf(chain, i));
    const int64_t at = running;
    running += static_cast<int64_t>(der.size());
    // The loop goes on after the capacity is exceeded, so that running ends as the full size the
    // caller needs. Because running starts at the table's length, a certificate that fits implies
    // that the whole table fits too.
    if (running > capacity || tooShort) {
      tooShort = true;
      continue;
    }
    CERT_TABLE entry{static_cast<int32_t>(at - tableLen), static_cast<int32_t>(der.size()), 0, 0};
    // The mapping record is read only if entry 0 fits, so a call that merely asks for the size
    // does not depend on it.
    if (i == 0) {
      if (int rc = SignerEntry(pki::EntryOf(chain, 0), entry); rc != kOk) return rc;
    }
    PutTableEntry(start + i * kCertTableEntrySize, entry);
    std::memcpy(start + at, der.data(), der.size());
  }
  size = static_cast<long>(running);
  return tooShort ? kOutputTooShort : kOk;
}

// Collects the chain for a user or a given certificate and writes it to the caller's buffer. Two
// lists are kept because a validated path and the certificates gathered without reaching an anchor
// are separate results of VerifyCertificateOrCRL.
int ChainBlock(CERTC_CTX ctx, const char* user_id, CERT_OBJ subjectCertificate, int trustLevel, int verifyLevel,
               unsigned char** certificates, long* certsLen, unsigned char** certTable, int* numCerts) {
  pki::CertObject userCert;
  CERT_OBJ start = subjectCertificate;
  if (user_id != nullptr) {
    if (int rc = UserCertificate(ctx, user_id, userCert); rc != kOk) return rc;
    start = userCert.get();
  }
  pki::ListObject path, assembled;
  int rc = pki::NewList(path);
  if (rc == kOk) rc = pki::NewList(assembled);
  if (rc == kOk) rc = VerifyCertificateOrCRL(ctx, start, path.get(), nullptr, nullptr, trustLevel, verifyLevel,
                                             assembled.get());
  // Failing to reach an anchor still produces a block, made from what the directory walk
  // assembled. The caller gets those certificates together with kChainNotToTrustPoint.
  const bool noAnchor = rc == kPathNotFound;
  if (rc != kOk && !noAnchor) return rc;
  LIST_OBJ chain = noAnchor ? assembled.get() : path.get();

  // *certificates is both input and output: it arrives as the buffer and leaves pointing behind
  // the table, so the start is saved for *certTable and for writing. The advance is limited to
  // *certsLen to keep the pointer within a buffer that is too small.
  unsigned char* begin = *certificates;
  const unsigned int count = pki::CountOf(chain);
  *certTable = begin;
  *certificates = begin + std::min<size_t>(size_t{count} * kCertTableEntrySize, static_cast<size_t>(*certsLen));
  *numCerts = static_cast<int>(count);
  long size = 0;
  rc = WriteBlock(chain, begin, *certsLen, size);
  // The required size is reported for a short buffer as well. Other errors leave *certsLen as the
  // caller set it.
  if (rc == kOk || rc == kOutputTooShort) *certsLen = size;
  // kOutputTooShort takes precedence over kChainNotToTrustPoint, so a caller learns about the
  // missing anchor only once the buffer is large enough.
  if (rc != kOk) return rc;
  return noAnchor ? kChainNotToTrustPoint : kOk;
}

// Who an HMAC key unwrapped with a certificate's key belongs to in the
// receiver's cache, when no user name goes with the certificate: the hex
// SHA-1 of its DER, so that the key never serves another certificate.
std::string CertificateOwner(Bytes der) {
  uint8_t digest[crypto::kSha1Size] = {};
  crypto::Digest(crypto::EvpDigest::kSha1, der, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string owner;
  // Each byte becomes two digits, high half first: 0x3f gives "3f". The 20 digest bytes make an
  // owner name of 40 characters.
  for (uint8_t b : digest) {
    owner += kHex[b >> 4];
    owner += kHex[b & 15];
  }
  return owner;
}

}  // namespace

// Searches locally first and turns to the directory only if that finds no path. The assembled
// list, which may be null, is filled only after such a directory walk, so it stays untouched when
// the first search succeeds.
int ValidatePath(CERTC_CTX ctx, CERT_OBJ object, LIST_OBJ extra, int trustLevel, int verifyLevel, LIST_OBJ path,
                 LIST_OBJ crlList, LIST_OBJ assembled) {
  SERVICE bound = nullptr;
  int rc = RegisterDefaultDBs(&ctx, &bound, 0);
  pki::Binding db(bound);
  if (rc != kOk) return rc;
  rc = SearchPath(ctx, db.get(), object, extra, trustLevel, verifyLevel, path, crlList);
  // Both success and hard errors return here; only a missing path is worth a directory walk.
  if (rc != kPathNotFound) return rc;

  // No path: complete the chain from the directory, then look again when
  // the directory added anything to the databases.
  pki::ListObject chain;
  if (rc = pki::NewList(chain); rc != kOk) return rc;
  int imported = 0;
  rc = WalkIssuers(ctx, object, chain.get(), imported);
  // These outcomes mean that the walk stopped somewhere along the chain. What it gathered up to
  // then is still used, whereas any other status is logged and returned.
  const bool walked = rc == kOk || rc == kNoIssuerCandidate || rc == kLdapNoSuchObject ||
                      rc == certs::StatusOf(certs::Fault::kInvalidSignature) || rc == kPathNotFound;
  if (!walked) {
    LogFormat("VerifyCertificateOrCRL: BuildCertificateChainUsingLDAP. Error code = %ld\n", static_cast<long>(rc));
    return rc;
  }
  if (assembled != nullptr && (rc = AppendAll(chain.get(), assembled)) != kOk) return rc;
  // With nothing imported, the databases are as they were and a second search would fail in the
  // same way.
  if (imported == 0) return kPathNotFound;
  return SearchPath(ctx, db.get(), object, extra, trustLevel, verifyLevel, path, crlList);
}

// Answers from the local databases alone, without the directory walk of ValidatePath. Any error
// counts as not reaching an anchor, and null lists are passed because only the status matters.
bool ReachesTrustAnchor(CERTC_CTX ctx, CERT_OBJ cert) {
  SERVICE bound = nullptr;
  const int rc = RegisterDefaultDBs(&ctx, &bound, 0);
  pki::Binding db(bound);
  return rc == kOk && SearchPath(ctx, db.get(), cert, nullptr, kTrustAnyTrusted, kVerifyAll, nullptr, nullptr) == kOk;
}

// Keeps two failures apart: a status from the toolkit is passed on unchanged, while a certificate
// whose usage forbids signing messages gives kEmbeddedCertsUnverified.
int CheckMessageSigner(CERT_OBJ cert) {
  int allowed = 0;
  if (int rc = C_KeyMaySignMessages(cert, &allowed); rc != kOk) return rc;
  if (allowed != 0) return kOk;
  LogMsg("Certificate of a message signer: its key usage or extended key usage excludes signing messages.\n");
  return kEmbeddedCertsUnverified;
}

int VerifyWithPublicKey(const char* signer, Bytes data, Bytes signature, uint8_t algorithm, Bytes publicKey,
                        Bytes hmac) {
  // The verification below takes the same parsed key from this thread's cache.
  crypto::PKey key(nullptr, EVP_PKEY_free);
  if (int rc = crypto::CachedKey(crypto::KeyForm::kPublic, publicKey, key); rc != kOk) return rc;
  // The size is derived from whole bytes, so a modulus of 256 bytes gives 2048.
  const int bits = static_cast<int>(crypto::ModulusBytes(key.get()) * 8);
  // Only the HMAC algorithm uses signer and hmac; for the others both are ignored and the
  // signature is checked directly with the public key.
  if (algorithm == kSignHmacSha1) {
    return VerifyHMAC(signer, data.data(), static_cast<long>(data.size()), publicKey.data(),
                      static_cast<long>(publicKey.size()), signature.data(), static_cast<long>(signature.size()),
                      bits, algorithm, hmac.data(), static_cast<long>(hmac.size()));
  }
  return DoVerify(data.data(), static_cast<long>(data.size()), publicKey.data(), static_cast<long>(publicKey.size()),
                  signature.data(), static_cast<long>(signature.size()), bits, algorithm);
}

}  // namespace guard

using namespace guard;

// The start is named by exactly one of user_id and subjectCertificate. A null buffer is accepted
// only with *certsLen of 0, which serves to ask for the size: the call returns kOutputTooShort and
// sets *certsLen to the bytes needed for a chain that has certificates.
extern "C" int GetCertificateChain(CERTC_CTX ctx, const char* user_id, CERT_OBJ subjectCertificate, int trustLevel,
                                   int verifyLevel, unsigned char** certificates, long* certsLen,
                                   unsigned char** certTable, int* numCerts) {
  if (user_id == nullptr && subjectCertificate == nullptr) return kNoIdOrSubject;
  if (user_id != nullptr && subjectCertificate != nullptr) return kBothIdAndSubject;
  if (ctx == nullptr || certificates == nullptr || (*certificates == nullptr && *certsLen > 0) ||
      certsLen == nullptr || *certsLen < 0 || certTable == nullptr || numCerts == nullptr)
    return kInvalidParameters;
  // The helpers allocate vectors and strings, which can throw, and an exception must not pass
  // through a C interface to the caller.
  return protect::WithoutExceptions([&] {
    return ChainBlock(ctx, user_id, subjectCertificate, trustLevel, verifyLevel, certificates, certsLen, certTable,
                      numCerts);
  });
}

// The unnamed list parameter is ignored, and null is passed as the extra certificates. If no path
// is found, certPathList receives the chain assembled from the directory.
extern "C" int VerifyCertificateOrCRL(CERTC_CTX ctx, CERT_OBJ certCRLObject, LIST_OBJ certPath, LIST_OBJ crlList,
                                      LIST_OBJ, int trustFlag, int verifyLevel, LIST_OBJ certPathList) {
  if (ctx == nullptr || certCRLObject == nullptr) return kInvalidParameters;
  return protect::WithoutExceptions([&] {
    return ValidatePath(ctx, certCRLObject, nullptr, trustFlag, verifyLevel, certPath, crlList, certPathList);
  });
}

extern "C" int GetTrustedCertificateList(CERTC_CTX ctx, LIST_OBJ* trustedCertList, LIST_OBJ* rootCertList) {
  if (ctx == nullptr || trustedCertList == nullptr) return kInvalidParameters;
  pki::ListObject trusted, roots;
  int rc = pki::NewList(trusted);
  // The root list is optional. When it is not wanted, roots stays empty and the loop below does
  // not run.
  if (rc == kOk && rootCertList != nullptr) rc = pki::NewList(roots);
  SERVICE bound = nullptr;
  if (rc == kOk) rc = BindTrustedDatabase(&ctx, &bound);
  pki::Binding db(bound);
  if (rc == kOk) rc = C_SelectAllCerts(db.get(), trusted.get());
  if (rc == kNotFound) LogMsg("\nNo certificates in Trusted Certificate database");
  if (rc != kOk && rc != kNotFound) return rc;
  // The loop reuses rc, so the status of the selection is saved here. That lets kNotFound reach
  // the caller along with valid, empty lists.
  const int selected = rc;
  for (unsigned int i = 0; roots && i < pki::CountOf(trusted.get()); ++i) {
    CERT_OBJ cert = pki::EntryOf(trusted.get(), i);
    CERT_FIELDS fields{};
    // Roots are picked by the selfIssued field. A certificate whose fields cannot be read is left
    // out of the roots but remains in the trusted list.
    if (C_GetCertFields(cert, &fields) == kOk && fields.selfIssued &&
        (rc = C_AddUniqueCertToList(roots.get(), cert)) != kOk)
      return rc;
  }
  *trustedCertList = trusted.release();
  // Ownership of the lists passes to the caller only at the end; on the earlier error returns the
  // output pointers are not written.
  if (rootCertList != nullptr) *rootCertList = roots.release();
  return selected;
}

// Copies by loading the DER encoding of one object into the other, so outCertObject must already
// have been created.
extern "C" int CopyCertObject(CERT_OBJ inCertObject, CERT_OBJ outCertObject) {
  const Bytes der = pki::DerOf(inCertObject);
  const int rc = C_SetCertBER(outCertObject, der.data(), static_cast<unsigned int>(der.size()));
  if (rc != kOk) LogFormat("CopyCertObject: C_SetCertBER. Error code = %ld\n", static_cast<long>(rc));
  return rc;
}

extern "C" int VerifySignatureUsingCertificate(CERTC_CTX ctx, const unsigned char* dataBuffer, long dataBufferLen,
                                               const unsigned char* signature, long signatureLen,
                                               unsigned char signatureAlgorithm, int trustLevel, int verifyLevel,
                                               const unsigned char* certificate, long certLen,
                                               const unsigned char* HMAC, long HMACLen) {
  if (ctx == nullptr || dataBuffer == nullptr || dataBufferLen <= 0 || signature == nullptr || signatureLen <= 0 ||
      certificate == nullptr || certLen <= 0 || (HMAC == nullptr && HMACLen > 0) || HMACLen < 0)
    return kInvalidParameters;
  return protect::WithoutExceptions([&] {
    pki::CertObject cert;
    CERT_FIELDS fields{};
    // Each step runs only if the one before succeeded, which means the signature is not examined
    // until the path and the key usage have been accepted.
    int rc = pki::LoadCertificate(ctx, Bytes(certificate, static_cast<size_t>(certLen)), cert);
    if (rc == kOk) rc = C_GetCertFields(cert.get(), &fields);
    if (rc == kOk) rc = ValidatePath(ctx, cert.get(), nullptr, trustLevel, verifyLevel, nullptr, nullptr, nullptr);
    // Callers of this function see kChainNotToTrustPoint in place of the toolkit's own code, the
    // same status that GetCertificateChain gives for a missing anchor.
    if (rc == kPathNotFound) rc = kChainNotToTrustPoint;
    if (rc == kOk) rc = CheckMessageSigner(cert.get());
    if (rc == kOk) {
      // No user name comes with the certificate, so the digest of its DER stands in as the signer
      // under which an HMAC key is cached.
      rc = VerifyWithPublicKey(CertificateOwner(pki::DerOf(cert.get())).c_str(), Bytes(dataBuffer, static_cast<size_t>(dataBufferLen)),
                               Bytes(signature, static_cast<size_t>(signatureLen)), signatureAlgorithm,
                               pki::BytesOf(fields.publicKey), Bytes(HMAC, static_cast<size_t>(HMACLen)));
      // A wrong signature or altered data is a verdict on the message, so it is returned without
      // the log entry that other failures get.
      if (rc == kNotSignedByUser || rc == kMessageModified) return rc;
    }
    if (rc != kOk) LogFormat("VerifySignatureUsingCertificate: rc = %d\n", rc);
    return rc;
  });
}
