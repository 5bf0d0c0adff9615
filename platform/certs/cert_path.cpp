#include "platform/certs/cert_path.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <map>
#include <new>
#include <vector>

#include "core/status.h"
#include "platform/certs/cert_database.h"
#include "platform/certs/cert_keys.h"
#include "platform/certs/cert_list.h"
#include "platform/certs/cert_object.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/database_session.h"
#include "platform/certs/handles.h"
#include "platform/crypto/context.h"

using namespace guard::certs;

namespace {

// Bounds of the search, so that certificates that issue each other in
// circles, or very many candidates (a hostile message or file can carry
// same-name, same-key certificates that each verify the other), cannot keep
// it going: the length of a path, the candidates of one step, the paths
// validated, the certificates whose issuers are looked for and the signature
// checks of the whole search. Past any of them there is no path. Within a
// step each source of candidates (the anchors, the certificates given, the
// database) has checks of its own, so that none crowds out another.
constexpr size_t kMaxPathLength = 10;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxPathsTried = 64;
constexpr size_t kMaxSteps = 128;
constexpr size_t kMaxSignatureChecks = 512;
constexpr size_t kMaxChecksPerSource = 64;

// How strongly a certificate is named as the issuer by the authority key
// identifier of what it would have signed: its own key's identifier is the
// one named (only that key's holder can sign under it), the identifier it
// carries is (which anyone can write), or nothing says. A certificate whose
// identifiers both differ from the one named is never the issuer.
enum class Naming { kByKey, kByClaim, kUnnamed, kOther };

Naming NamingOf(const CertcCertObject& candidate, guard::Bytes authorityKeyId) {
  if (authorityKeyId.empty()) return Naming::kUnnamed;
  uint8_t keyId[kKeyIdSize];
  if (KeyIdOf(candidate.cert.get(), keyId) && std::ranges::equal(guard::Bytes(keyId), authorityKeyId)) return Naming::kByKey;
  const guard::Bytes claimed = SubjectKeyIdOf(candidate.cert.get());
  if (claimed.empty()) return Naming::kUnnamed;
  return std::ranges::equal(claimed, authorityKeyId) ? Naming::kByClaim : Naming::kOther;
}

using Store = std::unique_ptr<X509_STORE, FreeWith<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX, X509_STORE_CTX_free>>;
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct CrlStackFree {
  void operator()(STACK_OF(X509_CRL) * stack) const { sk_X509_CRL_free(stack); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;

using Path = std::vector<const CertcCertObject*>;

bool HasService(const CertcContext& context, int type) {
  return std::any_of(context.services.begin(), context.services.end(),
                     [type](const auto& service) { return service->type == type; });
}

bool IsCrlFailure(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_CERT_REVOKED:
      return true;
    default:
      return false;
  }
}

// Revocation as this system decides it: an issuer without any CRL revokes
// nothing (else every system without CRLs would fail every validation), an
// expired CRL still revokes what it lists, and the trust anchor itself is
// trusted as it is.
int RevocationPolicy(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  const int error = X509_STORE_CTX_get_error(ctx);
  if (error == X509_V_ERR_UNABLE_TO_GET_CRL || error == X509_V_ERR_CRL_HAS_EXPIRED) return 1;
  const int anchorDepth = sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) - 1;
  return IsCrlFailure(error) && X509_STORE_CTX_get_error_depth(ctx) == anchorDepth ? 1 : 0;
}

// True when `issuer`'s key verifies the signature of `subject`, a
// certificate or a CRL.
bool Signs(CertcCertObject& issuer, const CertcCertObject& subject) {
  auto* checked = const_cast<CertcCertObject*>(&subject);
  return (subject.cert ? C_VerifyCertSignature(checked, &issuer) : C_VerifyCRLSignature(checked, &issuer)) == 0;
}

class PathSearch {
 public:
  PathSearch(const CertcContext& context, const CERT_PATH_CTX& params)
      : params_(params),
        revocation_((params.pathOptions & CERT_PATH_NO_REVOCATION) == 0 && HasService(context, SPT_CERT_STATUS)) {}

  // Searches from a certificate; 0 with the path in `found`, 1872, or a failure.
  int FromCertificate(const CertcCertObject& start) {
    path_.assign(1, &start);
    return Extend();
  }

  // Searches from each issuer of a CRL in turn: a certification authority
  // that may sign CRLs, whose key verifies it.
  int FromCrl(const CertcCertObject& crl) {
    std::vector<const CertcCertObject*> issuers;
    if (int rc = Candidates(BytesOf(crl.crlFields.issuerName), crl, issuers); rc != 0) return rc;
    for (const CertcCertObject* issuer : issuers) {
      int maySign = 0;
      if (C_KeyMaySignCRLs(const_cast<CertcCertObject*>(issuer), &maySign) != 0 || maySign == 0) continue;
      if (int rc = FromCertificate(*issuer); rc != StatusOf(Fault::kPathNotFound)) return rc;
    }
    return StatusOf(Fault::kPathNotFound);
  }

  const Path& path() const { return path_; }
  const std::vector<const CertcCertObject*>& crls() const { return crlsUsed_; }

 private:
  bool IsAnchor(const CertcCertObject& cert) const { return Contains(params_.trustedCerts, cert); }

  static bool Contains(LIST_OBJ list, const CertcCertObject& cert) {
    return list != nullptr && std::any_of(list->entries.begin(), list->entries.end(),
                                          [&](const auto& entry) { return entry->der == cert.der; });
  }

  bool OnPath(const CertcCertObject& cert) const {
    return std::any_of(path_.begin(), path_.end(), [&](const CertcCertObject* on) { return on->der == cert.der; });
  }

  // Depth-first: the path as it stands, then every issuer candidate of its
  // last certificate.
  int Extend() {
    const CertcCertObject& last = *path_.back();
    if (IsAnchor(last)) {
      if (int rc = Validate(); rc != StatusOf(Fault::kPathNotFound)) return rc;
    }
    if (path_.size() >= kMaxPathLength || tried_ >= kMaxPathsTried || ++steps_ > kMaxSteps)
      return StatusOf(Fault::kPathNotFound);
    std::vector<const CertcCertObject*> issuers;
    if (int rc = Candidates(BytesOf(last.certFields.issuerName), last, issuers); rc != 0) return rc;
    for (const CertcCertObject* issuer : issuers) {
      if (OnPath(*issuer)) continue;
      if (OverBudget()) break;
      path_.push_back(issuer);
      if (int rc = Extend(); rc != StatusOf(Fault::kPathNotFound)) return rc;
      path_.pop_back();
    }
    return StatusOf(Fault::kPathNotFound);
  }

  // The certificates named `issuerName` (compared in canonical form, so that
  // a string type or letter case of its own does not matter) whose key
  // verifies the signature of `subject` (a certificate or a CRL): anchors
  // first, then the further certificates given, then the database's. Before
  // any signature is checked, those whose key identifiers the subject's
  // authority key identifier rules out are left out, and so are keys whose
  // check is not bounded (KeyWithinBounds); the others are tried in the
  // order of how strongly they are named.
  int Candidates(guard::Bytes issuerName, const CertcCertObject& subject,
                 std::vector<const CertcCertObject*>& out) {
    const guard::Bytes authorityKeyId =
        subject.cert ? AuthorityKeyIdOf(subject.cert.get()) : AuthorityKeyIdOf(subject.crl.get());
    auto known = [&](const CertcCertObject& entry) {
      return std::any_of(out.begin(), out.end(), [&](const CertcCertObject* c) { return c->der == entry.der; });
    };
    auto consider = [&](LIST_OBJ list) {
      if (list == nullptr) return;
      std::vector<std::pair<Naming, const CertcCertObject*>> named;
      for (const auto& entry : list->entries) {
        if (!entry->cert || entry->subjectCanon != subject.issuerCanon || known(*entry)) continue;
        const Naming naming = NamingOf(*entry, authorityKeyId);
        if (naming == Naming::kOther || !KeyWithinBounds(X509_get0_pubkey(entry->cert.get()), kMaxIssuerKeyBits))
          continue;
        named.emplace_back(naming, entry.get());
      }
      std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      size_t checks = 0;
      for (const auto& [naming, entry] : named) {
        if (out.size() >= kMaxCandidates || checks++ >= kMaxChecksPerSource || !Checked()) return;
        if (!known(*entry) && Signs(*const_cast<CertcCertObject*>(entry), subject)) out.push_back(entry);
      }
    };
    consider(params_.trustedCerts);
    consider(params_.untrustedCerts);
    LIST_OBJ stored = nullptr;
    if (int rc = Stored(issuerName, stored); rc != 0) return rc;
    consider(stored);
    return 0;
  }

  // Counts a signature check; false once the search has used them all.
  bool Checked() {
    if (checks_ >= kMaxSignatureChecks) return false;
    ++checks_;
    return true;
  }

  bool OverBudget() const { return checks_ >= kMaxSignatureChecks || steps_ >= kMaxSteps; }

  // The database's certificates of a subject name, read once per search.
  int Stored(guard::Bytes name, LIST_OBJ& list) {
    list = nullptr;
    if (params_.database == nullptr) return 0;
    std::vector<uint8_t> key(name.begin(), name.end());
    if (auto it = stored_.find(key); it != stored_.end()) {
      list = it->second.get();
      return 0;
    }
    auto selected = std::make_unique<CertcListObject>();
    ITEM item{const_cast<unsigned char*>(name.data()), static_cast<unsigned int>(name.size())};
    const int rc = C_SelectCertBySubject(params_.database, &item, selected.get());
    if (rc != 0 && rc != StatusOf(Fault::kNotFound)) return rc;
    list = selected.get();
    stored_.emplace(std::move(key), std::move(selected));
    return 0;
  }

  // The issuer of the path's last certificate, the anchor: itself when it
  // is self-issued, else a certificate of the database whose key verifies
  // it; NULL when there is none.
  int AnchorIssuer(const CertcCertObject*& issuer) {
    const CertcCertObject& anchor = *path_.back();
    issuer = anchor.certFields.selfIssued ? &anchor : nullptr;
    if (issuer != nullptr) return 0;
    std::vector<const CertcCertObject*> issuers;
    if (int rc = Candidates(BytesOf(anchor.certFields.issuerName), anchor, issuers); rc != 0) return rc;
    if (!issuers.empty()) issuer = issuers.front();
    return 0;
  }

  // The CRLs that the key of the issuer of each certificate on the path
  // signed, from the database: a CRL in an issuer's name that another key
  // signed revokes nothing of this path.
  int CollectCrls(STACK_OF(X509_CRL) * stack) {
    crlsUsed_.clear();
    if (!revocation_ || params_.database == nullptr) return 0;
    const CertcCertObject* anchorIssuer = nullptr;
    if (int rc = AnchorIssuer(anchorIssuer); rc != 0) return rc;
    for (size_t i = 0; i < path_.size(); ++i) {
      const CertcCertObject* issuer = i + 1 < path_.size() ? path_[i + 1] : anchorIssuer;
      if (issuer == nullptr) continue;
      auto crls = std::make_unique<CertcListObject>();
      const int rc = C_SelectCRLByIssuerKey(params_.database, &issuer->certFields.publicKey, LLONG_MAX, crls.get());
      if (rc != 0 && rc != StatusOf(Fault::kNotFound)) return rc;
      for (const auto& crl : crls->entries) {
        if (sk_X509_CRL_push(stack, crl->crl.get()) <= 0) return StatusOf(Fault::kNoMemory);
        crlsUsed_.push_back(crl.get());
      }
      loaded_.push_back(std::move(crls));
    }
    return 0;
  }

  unsigned long Flags() const {
    unsigned long flags = 0;
    if (params_.pathOptions & CERT_PATH_PARTIAL) flags |= X509_V_FLAG_PARTIAL_CHAIN;
    if (params_.pathOptions & CERT_PATH_NO_VALIDITY) flags |= X509_V_FLAG_NO_CHECK_TIME;
    if (revocation_) flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    return flags;
  }

  // Validates the path as it stands, its last certificate the only anchor.
  int Validate() {
    ++tried_;
    guard::crypto::ErrorQueueMark mark;
    Store store(X509_STORE_new());
    CertStack untrusted(sk_X509_new_null());
    CrlStack crls(sk_X509_CRL_new_null());
    StoreContext ctx(X509_STORE_CTX_new_ex(guard::crypto::LibContext(), nullptr));
    if (!store || !untrusted || !crls || !ctx || X509_STORE_add_cert(store.get(), path_.back()->cert.get()) != 1)
      return StatusOf(Fault::kNoMemory);
    for (size_t i = 1; i + 1 < path_.size(); ++i) {
      if (sk_X509_push(untrusted.get(), path_[i]->cert.get()) <= 0) return StatusOf(Fault::kNoMemory);
    }
    if (int rc = CollectCrls(crls.get()); rc != 0) return rc;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), path_.front()->cert.get(), untrusted.get()) != 1)
      return StatusOf(Fault::kLibraryFailure);
    X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    X509_STORE_CTX_set_flags(ctx.get(), Flags());
    if (params_.validationTime != 0) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(params_.validationTime));
    X509_STORE_CTX_set_verify_cb(ctx.get(), RevocationPolicy);
    return X509_verify_cert(ctx.get()) == 1 ? 0 : StatusOf(Fault::kPathNotFound);
  }

  const CERT_PATH_CTX& params_;
  const bool revocation_;
  Path path_;
  std::vector<const CertcCertObject*> crlsUsed_;
  // Candidates and CRLs read from the database live as long as the search.
  std::map<std::vector<uint8_t>, std::unique_ptr<CertcListObject>> stored_;
  std::vector<std::unique_ptr<CertcListObject>> loaded_;
  size_t tried_ = 0;
  size_t steps_ = 0;
  size_t checks_ = 0;
};

int Append(LIST_OBJ list, const std::vector<const CertcCertObject*>& objects) {
  if (list == nullptr) return 0;
  for (const CertcCertObject* object : objects) {
    if (int rc = C_AddCertToList(list, const_cast<CertcCertObject*>(object)); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

extern "C" int C_BuildCertPath(CERTC_CTX ctx, const CERT_PATH_CTX* pathCtx, CERT_OBJ object, LIST_OBJ certPath,
                               LIST_OBJ crlList) {
  if (ctx == nullptr || pathCtx == nullptr || object == nullptr) return guard::kInvalidParameters;
  if (!object->cert && !object->crl) return StatusOf(Fault::kNotACertificate);
  try {
    // One look at the database for the whole search.
    const ReadTransaction reads(pathCtx->database != nullptr ? pathCtx->database->session.get() : nullptr);
    PathSearch search(*ctx, *pathCtx);
    const int rc = object->cert ? search.FromCertificate(*object) : search.FromCrl(*object);
    if (rc != 0) return rc;
    if (int appended = Append(certPath, search.path()); appended != 0) return appended;
    return Append(crlList, search.crls());
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
}
