#include "pki/ocsp_request.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/chain.h"
#include "pki/databases.h"
#include "pki/listing.h"
#include "pki/ocsp_cache.h"
#include "pki/ocsp_chains.h"
#include "pki/ocsp_settings.h"
#include "pki/toolkit.h"
#include "pki/toolkit_print.h"
#include "platform/certs/cert_status.h"
#include "protect/c_boundary.h"
#include "protect/keysource.h"
#include "protect/revocation.h"

namespace guard {
namespace {

// A user's chain is read into this much room first.
constexpr long kFirstChainRoom = 16384;

const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);
const int kNoIssuer = certs::StatusOf(certs::Fault::kPathNotFound);

// The certificates of a host-order table, each within the chain.
int ChainFromTable(const uint8_t* table, long count, const uint8_t* chain, long chainLen, std::vector<Bytes>& out) {
  if (table == nullptr || count < 1 || static_cast<unsigned long>(count) > kMaxEmbeddedCertificates ||
      chain == nullptr || chainLen <= 0)
    return kInvalidParameters;
  for (long i = 0; i < count; ++i) {
    const CERT_TABLE entry = GetTableEntry(table + static_cast<size_t>(i) * kCertTableEntrySize);
    if (entry.offset < 0 || entry.length <= 0 || int64_t{entry.offset} + entry.length > chainLen)
      return kInvalidParameters;
    out.emplace_back(chain + entry.offset, static_cast<size_t>(entry.length));
  }
  return kOk;
}

// Of the certificates a message's table carries, the path from the first to
// a trust anchor, the others offered as its issuers: only those are asked
// about (and their answers cached). A table whose first certificate reaches
// no anchor is not asked about at all; its signature is refused anyway.
int ValidatedFromTable(CERTC_CTX ctx, const std::vector<Bytes>& table, pki::ListObject& path,
                       std::vector<Bytes>& out) {
  pki::ListObject carried;
  int rc = pki::NewList(carried);
  for (size_t i = 0; i < table.size() && rc == kOk; ++i) {
    pki::CertObject cert;
    rc = pki::LoadCertificate(ctx, table[i], cert);
    if (rc == kOk) rc = C_AddCertToList(carried.get(), cert.get());
  }
  if (rc == kOk) rc = pki::NewList(path);
  if (rc == kOk)
    rc = ValidatePath(ctx, pki::EntryOf(carried.get(), 0), carried.get(), kTrustAnyTrusted, kVerifyAll, path.get(),
                      nullptr, nullptr);
  if (rc != kOk) return OcspLogged(ctx, "OCSPSrvRequest:C_BuildCertPath() call failed.", rc);
  for (unsigned int i = 0; i < pki::CountOf(path.get()); ++i) out.push_back(pki::DerOf(pki::EntryOf(path.get(), i)));
  return kOk;
}

// The chain of a user or a certificate, as far as the databases take it;
// `validated` tells that it reaches a trust anchor.
int BuiltChain(CERTC_CTX ctx, const OCSP_PLIST& plist, std::vector<uint8_t>& block, std::vector<Bytes>& out,
               bool& validated) {
  const char* user = plist.cert_flag1 == OCSP_VALIDATE_USER ? static_cast<const char*>(plist.Validate) : nullptr;
  CERT_OBJ cert = plist.cert_flag1 == OCSP_VALIDATE_CERT ? static_cast<CERT_OBJ>(plist.Validate) : nullptr;
  long size = kFirstChainRoom;
  unsigned char* table = nullptr;
  int count = 0;
  int rc = kOutputTooShort;
  for (int attempt = 0; attempt < 2 && rc == kOutputTooShort; ++attempt) {
    block.assign(static_cast<size_t>(size), 0);
    unsigned char* certificates = block.data();
    rc = GetCertificateChain(ctx, user, cert, kTrustRoots, kVerifyAll, &certificates, &size, &table, &count);
  }
  // A chain that reaches no trust anchor is checked as far as it goes.
  if (rc != kOk && rc != kChainNotToTrustPoint) return OcspLogged(ctx, "OCSPSrvRequest:GetCertificateChain() call failed.", rc);
  validated = rc == kOk;
  const long tableLen = count * static_cast<long>(kCertTableEntrySize);
  return ChainFromTable(block.data(), count, block.data() + tableLen, size - tableLen, out);
}

// A user's chain: the one kept for the user's key while answers are kept
// (`kept`, with the identifiers of its certificates), else the one the
// databases give. `keep` receives the user's key when the chain given is
// to be kept once its certificates are identified: it reaches a trust
// anchor and its first certificate is of the user's key.
int UserChain(CERTC_CTX ctx, const OCSP_PLIST& plist, const OCSP_OPTS& opts, ValidatedChains::Chain& kept,
              std::vector<uint8_t>& block, std::vector<Bytes>& out, std::vector<uint8_t>& keep) {
  const char* user = static_cast<const char*>(plist.Validate);
  std::vector<UserPublicKey> keys;
  const bool keyed = opts.lCacheRet > 0 && Keys().PublicKeys(user, keys) == kOk && keys.size() == 1;
  if (keyed && ProcessChains().Find(user, keys.front().key, kept)) {
    for (const ValidatedChains::Link& link : kept) out.emplace_back(link.cert);
    return kOk;
  }
  bool validated = false;
  if (int rc = BuiltChain(ctx, plist, block, out, validated); rc != kOk) return rc;
  if (!keyed || !validated) return kOk;
  pki::CertObject leaf;
  CERT_FIELDS fields{};
  if (pki::LoadCertificate(ctx, out.front(), leaf) != kOk || C_GetCertFields(leaf.get(), &fields) != kOk ||
      !std::ranges::equal(pki::BytesOf(fields.publicKey), keys.front().key))
    return kOk;
  keep = keys.front().key;
  return kOk;
}

// The first certificate of `list` named `issuerName` (as X.509 compares
// names) whose key verifies `cert`'s signature.
CERT_OBJ SignerIn(LIST_OBJ list, CERT_OBJ cert, const ITEM& issuerName) {
  for (unsigned int i = 0; i < pki::CountOf(list); ++i) {
    CERT_OBJ candidate = pki::EntryOf(list, i);
    CERT_FIELDS fields{};
    if (C_GetCertFields(candidate, &fields) == kOk && C_SameName(&fields.subjectName, &issuerName) == kOk &&
        C_VerifyCertSignature(cert, candidate) == kOk)
      return candidate;
  }
  return nullptr;
}

// What asking a responder needs besides the chain: the certificate
// databases (for issuers the chain does not carry) and the trusted
// certificates (the anchors of the responder's certificate). Opened on the
// first need, so that a check the cache answers whole reads neither.
class Issuers {
 public:
  int Open(CERTC_CTX ctx) {
    if (db_) return kOk;
    SERVICE bound = nullptr;
    int rc = OcspLogged(ctx, "OCSPSrvRequest:RegisterDefaultDBs() call failed.", RegisterDefaultDBs(&ctx, &bound, 1));
    db_.reset(bound);
    if (rc != kOk) return rc;
    LIST_OBJ trustedList = nullptr;
    rc = GetTrustedCertificateList(ctx, &trustedList, nullptr);
    trusted_.reset(trustedList);
    if (rc != kOk && rc != kNotFound) {
      db_.reset();
      return OcspLogged(ctx, "OCSPSrvRequest:GetTrustedCertificateList() call failed.", rc);
    }
    return kOk;
  }
  SERVICE db() const { return db_.get(); }
  LIST_OBJ trusted() const { return trusted_.get(); }

  // The responder's own certificate must validate now, as any certificate
  // path does here: to a trusted certificate, with revocation checked by
  // the CRLs the administrator registered. A responder whose certificate
  // was revoked vouches for nothing, not even for its own certificate.
  // Once per check, before its first exchange.
  int VouchFor(CERTC_CTX ctx, OCSP_RESPONDER responder) {
    if (vouched_) return kOk;
    pki::CertObject cert;
    int delegated = 0, noCheck = 0;
    int rc = pki::NewCertObject(ctx, cert);
    if (rc == kOk) rc = C_GetOCSPResponderCert(responder, cert.get(), &delegated, &noCheck);
    if (rc == kOk) rc = ValidatePath(ctx, cert.get(), nullptr, kTrustAnyTrusted, kVerifyAll, nullptr, nullptr, nullptr);
    if (rc != kOk) {
      OcspLogged(ctx, "OCSPSrvRequest: the responder certificate does not validate (revoked by a registered CRL, "
                      "expired, or without a path to a trusted certificate): no answer of it counts.", rc);
      return certs::StatusOf(certs::Fault::kOcspUnverified);
    }
    vouched_ = true;
    return kOk;
  }

 private:
  pki::Binding db_;
  pki::ListObject trusted_;
  bool vouched_ = false;
};

// The issuer of chain[i]: the next certificate of the chain when it signed
// it, a root itself, or else a trusted certificate or one of the databases.
int IssuerOf(CERTC_CTX ctx, Issuers& issuers, const std::vector<Bytes>& chain, size_t i, CERT_OBJ cert,
             pki::CertObject& issuer) {
  CERT_FIELDS fields{};
  if (int rc = C_GetCertFields(cert, &fields); rc != kOk) return rc;
  if (i + 1 < chain.size() && pki::LoadCertificate(ctx, chain[i + 1], issuer) == kOk &&
      C_VerifyCertSignature(cert, issuer.get()) == kOk)
    return kOk;
  if (fields.selfIssued && C_VerifyCertSignature(cert, cert) == kOk) return pki::LoadCertificate(ctx, pki::DerOf(cert), issuer);
  if (int rc = issuers.Open(ctx); rc != kOk) return rc;
  CERT_OBJ found = SignerIn(issuers.trusted(), cert, fields.issuerName);
  pki::ListObject stored;
  if (found == nullptr) {
    if (int rc = pki::NewList(stored); rc != kOk) return rc;
    const int rc = C_SelectCertBySubject(issuers.db(), &fields.issuerName, stored.get());
    if (rc != kOk && rc != kNotFound) return rc;
    found = SignerIn(stored.get(), cert, fields.issuerName);
  }
  return found != nullptr ? pki::LoadCertificate(ctx, pki::DerOf(found), issuer) : kNoIssuer;
}

void LogContents(CERTC_CTX ctx, SERVICE db, CERT_OBJ cert, CERT_OBJ issuer, LIST_OBJ trusted) {
  LogMsg("\ndbOCSP Database Contents:\n");
  DumpDatabaseContents(ctx, db);
  pki::ListObject path;
  if (pki::NewList(path) == kOk && C_AddCertToList(path.get(), cert) == kOk &&
      C_AddCertToList(path.get(), issuer) == kOk) {
    LogMsg("\ncertPath:\n");
    RSA_PrintCertList(path.get());
  }
  LogMsg("\ncertToValidate:\n");
  RSA_PrintCertInfo(cert);
  LogMsg("\ntrustedCerts:\n");
  RSA_PrintCertList(trusted);
}

// One certificate of a check: its DER, its OCSP identifier, and the objects
// of the certificate and of its issuer once they are loaded.
struct Asked {
  Bytes der;
  std::vector<uint8_t> id;
  pki::CertObject cert, issuer;
};

// Loads chain[i] and its issuer into `asked`, unless they are.
int Resolve(CERTC_CTX ctx, Issuers& issuers, const std::vector<Bytes>& chain, size_t i, Asked& asked) {
  if (asked.cert) return kOk;
  if (int rc = OcspLogged(ctx, "OCSPSrvRequest:C_SetCertBER() call failed.", pki::LoadCertificate(ctx, chain[i], asked.cert));
      rc != kOk)
    return rc;
  return OcspLogged(ctx, "OCSPSrvRequest:C_BuildCertPath() call failed.",
                    IssuerOf(ctx, issuers, chain, i, asked.cert.get(), asked.issuer));
}

// The OCSP identifier of chain[i], through its issuer: what the cache knows
// a certificate by, the same however its bytes came encoded.
int Identify(CERTC_CTX ctx, Issuers& issuers, const std::vector<Bytes>& chain, size_t i, Asked& asked) {
  if (int rc = Resolve(ctx, issuers, chain, i, asked); rc != kOk) return rc;
  asked.id.assign(OcspAnswerCache::kLongestIdentifier, 0);
  auto len = static_cast<unsigned int>(asked.id.size());
  if (int rc = C_GetOCSPCertID(asked.cert.get(), asked.issuer.get(), asked.id.data(), &len); rc != kOk)
    return OcspLogged(ctx, "OCSPSrvRequest: the certificate's OCSP identifier cannot be made.", rc);
  asked.id.resize(len);
  return kOk;
}

// The code of a responder's answer, as the process's knowledge takes it: an
// answer that a revocation seen before outweighs counts as that
// revocation. It is remembered, and kept while answers are.
int Answered(CERTC_CTX ctx, const OCSP_OPTS& opts, const Asked& asked, OCSP_EVIDENCE& evidence,
             CERT_REVOCATION& revocation, POCSP_RESULT result) {
  const int received = revocation.status;
  int reason = 0;
  const int rc = OCSPCacheWrite(&reason, opts, asked.id, &evidence, &revocation, opts.lCacheRet);
  if (rc != kOcspRevoked && rc != kOcspNoAnswer && rc != kOcspUnknown)
    OCSPLogmsg(ctx, "OCSPSrvRequest:Warning: OCSPCacheWrite() call error.", rc, 0, nullptr, nullptr);
  if (revocation.status != received)
    LogMsg("OCSP Responder's answer is not later than a revocation of the certificate seen before: the revocation "
           "stands.\n");
  switch (revocation.status) {
    case CERT_STATUS_GOOD:
      LogMsg("OCSP Responder reports certificate status is: valid.\n");
      return kOcspNoAnswer;
    case CERT_STATUS_REVOKED:
      OCSPLogmsg(ctx, "OCSP Responder reports certificate status is: revoked.\n", kOcspRevoked, 0, nullptr, nullptr);
      OCSPPrintCert(ctx, asked.cert.get());
      if (result != nullptr) result->uEvidence.ReqEvidence = evidence;
      return kOcspRevoked;
    case CERT_STATUS_UNKNOWN:
      OCSPLogmsg(ctx, "OCSP Responder reports certificate status is: unknown.\n", kOcspUnknown, 0, nullptr, nullptr);
      OCSPPrintCert(ctx, asked.cert.get());
      return kOcspUnknown;
    default:
      LogMsg("OCSP Responder returned an invalid status, certificate status is: unknown.\n");
      return kOcspUnknown;
  }
}

// The answer known without asking, into `answer`: a revocation the process
// remembers for good, or, with a retention, the answer kept.
bool Known(const OCSP_OPTS& opts, Bytes id, POCSP_RESULT result, CERT_REVOCATION& revocation, int& answer) {
  bool revoked = false;
  const int remembered = ProcessAnswerCache().Revoked(
      id, &revocation, result != nullptr ? &result->uEvidence.ReqEvidence : nullptr, revoked);
  if (revoked) {
    answer = remembered;
    return true;
  }
  if (opts.lCacheRet <= 0) return false;
  int reason = 0;
  const int cached = OCSPCacheRead(&reason, opts, id, result, &revocation);
  if (reason != kOcspCacheHit) return false;
  answer = cached;
  return true;
}

// The answer for chain[i], known or from a responder, in `answer`.
int CheckOne(CERTC_CTX ctx, const OCSP_OPTS& opts, Issuers& issuers, const std::vector<Bytes>& chain, size_t i,
             Asked& asked, POCSP_RESULT result, CERT_REVOCATION& revocation, int& answer) {
  if (Known(opts, asked.id, result, revocation, answer)) return kOk;
  if (int rc = Resolve(ctx, issuers, chain, i, asked); rc != kOk) return rc;
  if (int rc = issuers.Open(ctx); rc != kOk) return rc;
  if (int rc = issuers.VouchFor(ctx, opts.responder); rc != kOk) return rc;
  if (opts.debugFlag != 0) LogContents(ctx, issuers.db(), asked.cert.get(), asked.issuer.get(), issuers.trusted());
  revocation = {};
  OCSP_EVIDENCE evidence{};
  if (int rc = OcspLogged(ctx, "OCSPSrvRequest:C_CheckCertRevocation() call failed.",
                          C_CheckCertRevocation(opts.responder, asked.cert.get(), asked.issuer.get(),
                                                issuers.trusted(), &revocation, &evidence));
      rc != kOk)
    return rc;
  answer = Answered(ctx, opts, asked, evidence, revocation, result);
  return kOk;
}

// The certificates of the chain with their identifiers: those of the chain
// kept, or made now (and the chain kept with them when `keep` holds the
// user's key).
int Identified(CERTC_CTX ctx, const OCSP_PLIST& plist, const OCSP_OPTS& opts, Issuers& issuers,
               const std::vector<Bytes>& chain, const ValidatedChains::Chain& kept, Bytes keep,
               std::vector<Asked>& asked) {
  asked.resize(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    asked[i].der = chain[i];
    if (!kept.empty()) {
      asked[i].id = kept[i].id;
    } else if (int rc = Identify(ctx, issuers, chain, i, asked[i]); rc != kOk) {
      return rc;
    }
  }
  if (keep.empty()) return kOk;
  ValidatedChains::Chain links;
  for (const Asked& one : asked) links.push_back({{one.der.begin(), one.der.end()}, one.id});
  ProcessChains().Keep(static_cast<const char*>(plist.Validate), keep, std::move(links), opts.lCacheRet);
  return kOk;
}

int Request(CERTC_CTX ctx, const OCSP_PLIST& plist, const OCSP_OPTS& opts, POCSP_RESULT result,
            CERT_REVOCATION& revocation) {
  std::vector<uint8_t> block, keep;
  std::vector<Bytes> table, chain;
  pki::ListObject path;
  ValidatedChains::Chain kept;
  bool validated = false;
  int rc = plist.cert_flag1 == OCSP_VALIDATE_TABLE
               ? ChainFromTable(static_cast<const uint8_t*>(plist.Validate), plist.cert_count, plist.certChain,
                                plist.certChainLen, table)
           : plist.cert_flag1 == OCSP_VALIDATE_USER ? UserChain(ctx, plist, opts, kept, block, chain, keep)
                                                    : BuiltChain(ctx, plist, block, chain, validated);
  if (rc == kInvalidParameters) LogMsg("Invalid parameter passed to OCSPSrvRequest.\n");
  if (rc == kOk && plist.cert_flag1 == OCSP_VALIDATE_TABLE) rc = ValidatedFromTable(ctx, table, path, chain);
  if (rc != kOk) return rc;

  Issuers issuers;
  std::vector<Asked> asked;
  if (rc = Identified(ctx, plist, opts, issuers, chain, kept, keep, asked); rc != kOk) return rc;
  int answer = kOcspUnknown;
  for (size_t i = chain.size(); i-- > 0;) {
    if (rc = CheckOne(ctx, opts, issuers, chain, i, asked[i], result, revocation, answer); rc != kOk) return rc;
    if (answer == kOcspRevoked) break;
  }
  return answer;
}

bool ValidRequest(CERTC_CTX ctx, POCSP_PLIST plist, POCSP_OPTS opts, CERT_REVOCATION* revStatus) {
  if (ctx == nullptr || plist == nullptr || plist->Validate == nullptr || opts == nullptr ||
      opts->responder == nullptr || revStatus == nullptr)
    return false;
  const unsigned char kind = plist->cert_flag1;
  return kind == OCSP_VALIDATE_USER || kind == OCSP_VALIDATE_CERT || kind == OCSP_VALIDATE_TABLE;
}

}  // namespace

int OCSPCacheRead(int* ReasonCode, const OCSP_OPTS& opts, Bytes id, POCSP_RESULT pevidence,
                  CERT_REVOCATION* revStatus) {
  if (ReasonCode != nullptr) *ReasonCode = kOcspCacheMiss;
  if (id.empty()) return kOcspUnknown;
  bool hit = false;
  const int rc = ProcessAnswerCache().Lookup(id, revStatus, pevidence != nullptr ? &pevidence->uEvidence.ReqEvidence : nullptr, hit);
  if (opts.debugFlag != 0) LogMsg(hit ? "OCSPCacheLookup: CacheHit. " : "OCSPCacheLookup: CacheMiss. ");
  if (hit && ReasonCode != nullptr) *ReasonCode = kOcspCacheHit;
  return rc;
}

int OCSPCacheWrite(int* ReasonCode, const OCSP_OPTS& opts, Bytes id, OCSP_EVIDENCE* pRetEvidence,
                   CERT_REVOCATION* pRevStatus, long tRetention) {
  if (id.empty()) return kOcspCacheError;
  const int rc = ProcessAnswerCache().Store(id, pRevStatus, pRetEvidence, tRetention);
  if (rc == kOcspCacheError) return rc;
  if (ReasonCode != nullptr) *ReasonCode = kOcspCacheHit;
  if (opts.debugFlag != 0 && tRetention > 0) LogMsg("OCSPCacheWrite: Cache Entry Added.\n");
  return rc;
}

}  // namespace guard

using namespace guard;

extern "C" int OCSPSrvRequest(int* pReasonCode, CERTC_CTX ctx, POCSP_PLIST pPlist, POCSP_OPTS pOCSPOpts,
                              POCSP_RESULT pRetEvidence, CERT_REVOCATION* revStatus) {
  int rc = kInvalidParameters;
  if (!ValidRequest(ctx, pPlist, pOCSPOpts, revStatus)) {
    LogMsg("Invalid parameter passed to OCSPSrvRequest.\n");
  } else {
    rc = protect::WithoutExceptions([&] { return Request(ctx, *pPlist, *pOCSPOpts, pRetEvidence, *revStatus); });
  }
  if (pReasonCode != nullptr) *pReasonCode = rc;
  return rc;
}

extern "C" int OCSPPrintCert(CERTC_CTX ctx, CERT_OBJ certObj) {
  return protect::WithoutExceptions([&] {
    CERT_FIELDS fields{};
    int rc = C_GetCertFields(certObj, &fields);
    if (rc == kOk) {
      LogMsg("Subject:\n");
      rc = PrintNameDer(nullptr, pki::BytesOf(fields.subjectName));
      if (rc != kOk) LogFormat("OCSPPrintCert:C_GetNameString:subject. Error code = %ld\n", static_cast<long>(rc));
    }
    if (rc == kOk) {
      LogMsg("Issuer: \n");
      rc = PrintNameDer(nullptr, pki::BytesOf(fields.issuerName));
      if (rc != kOk) LogFormat("OCSPPrintCert:C_GetNameString:issuer. Error code = %ld\n", static_cast<long>(rc));
    }
    return OcspLogged(ctx, "Error during OCSPPrintCert.", rc);
  });
}
