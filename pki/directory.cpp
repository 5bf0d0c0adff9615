/*
 * Builds a certificate chain upwards: each step takes the issuer name of the last certificate,
 * collects candidates from the directory service and then the untrusted database, and keeps the
 * first whose key verifies the signature. WalkIssuers checks its arguments and runs one
 * IssuerWalk, which reaches the directory through GetCertificateFromLDAP and so through whatever
 * service is installed. Certificates stored on the way and entries already added to the chain
 * remain when the walk ends with a failure.
 */
#include "pki/directory.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/status.h"
#include "pki/databases.h"
#include "pki/directory_authority.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"
#include "protect/c_boundary.h"

namespace guard {
namespace {

// A walk longer than any real chain, or one that comes back to a
// certificate it passed, ends with 1872.
constexpr int kMaxWalkSteps = 16;

// The LDAP directory of the settings (1099 for every request when they
// configure none). Its certificate-authority entries are named by the
// subject digest, the first 20 bytes of the key.
class LdapDirectory final : public CertificateDirectory {
 public:
  int CertificateAuthority(std::span<const uint8_t, kDirectoryKeySize> key, CERT_OBJ cert, int& trustFlag) override {
    // Drops the 28 zero bytes of the key: entries are named by the hexadecimal of the bare digest,
    // 40 digits, and the padded key would ask for a name of 96.
    std::vector<uint8_t> der;
    const int rc = directory::GetVerifiedIssuerCertFromLDAP(key.first(crypto::kSha1Size), der, trustFlag);
    return rc != kOk ? rc : C_SetCertBER(cert, der.data(), static_cast<unsigned int>(der.size()));
  }
};

LdapDirectory g_ldap;
CertificateDirectory* g_directory = &g_ldap;

const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);
const int kInvalidSignature = certs::StatusOf(certs::Fault::kInvalidSignature);
const int kPathNotFound = certs::StatusOf(certs::Fault::kPathNotFound);

class IssuerWalk {
 public:
  IssuerWalk(CERTC_CTX ctx, LIST_OBJ chain) : ctx_(ctx), chain_(chain) {}

  int Run(CERT_OBJ start, int& imported) {
    SERVICE untrusted = nullptr, trusted = nullptr;
    int rc = RegisterDefaultDBs(&ctx_, &untrusted, 0);
    // The binding takes the handle before rc is looked at, so an early return still unbinds
    // whatever was bound.
    untrusted_.reset(untrusted);
    if (rc == kOk) rc = BindTrustedDatabase(&ctx_, &trusted);
    trusted_.reset(trusted);
    if (rc != kOk) return rc;

    CERT_FIELDS fields{};
    CRL_FIELDS crlFields{};
    bool isCrl = false;
    Bytes sought;
    // A CRL only gives the first issuer name: it is neither added to the chain nor remembered in
    // passed_, and isCrl holds for the first step alone.
    if (C_GetCertFields(start, &fields) == kOk) {
      if (rc = C_AddCertToList(chain_, start); rc != kOk) return rc;
      sought = pki::BytesOf(fields.issuerName);
      passed_.push_back(pki::DerOf(start));
    } else if (C_GetCRLFields(start, &crlFields) == kOk) {
      sought = pki::BytesOf(crlFields.issuerName);
      isCrl = true;
    } else {
      LogMsg("\nBuildCertificateChainUsingLDAP: Passed Certificate/CRL object not valid");
      return kInvalidParameters;
    }
    CERT_OBJ current = start;
    for (int step = 0; step < kMaxWalkSteps; ++step) {
      pki::ListObject candidates;
      if (rc = pki::NewList(candidates); rc != kOk) return rc;
      if (rc = FromDirectory(sought, candidates.get(), imported); rc != kOk) return rc;
      const ITEM name = pki::ItemOf(sought);
      rc = C_SelectCertBySubject(untrusted_.get(), &name, candidates.get());
      // Finding nothing in the database is no failure here, since the directory may have given a
      // candidate; the count below decides.
      if (rc != kOk && rc != kNotFound) return rc;
      if (pki::CountOf(candidates.get()) == 0) return kNoIssuerCandidate;
      CERT_OBJ issuer = nullptr;
      if (rc = FindIssuer(current, isCrl, candidates.get(), issuer); rc != kOk) return rc;
      const Bytes der = pki::DerOf(issuer);
      // Compares whole encodings before the issuer joins the chain. If A was issued by B and B by
      // A, the walk from A adds B, meets A again and ends with 1872, leaving A and B in the chain.
      if (std::any_of(passed_.begin(), passed_.end(), [&](Bytes p) { return std::ranges::equal(p, der); }))
        return kPathNotFound;
      if (rc = C_AddCertToList(chain_, issuer); rc != kOk) return rc;
      // The candidates go with this step: the walk goes on from the chain's copy.
      current = pki::EntryOf(chain_, pki::CountOf(chain_) - 1);
      // Taken from the chain's entry and not from issuer: passed_ holds views, and the candidate's
      // bytes are gone once this step's list is released.
      passed_.push_back(pki::DerOf(current));
      isCrl = false;
      if (rc = C_GetCertFields(current, &fields); rc != kOk) return rc;
      if (fields.selfIssued) return kOk;
      sought = pki::BytesOf(fields.issuerName);
    }
    return kPathNotFound;
  }

 private:
  // Asks the directory for the sought name; what it supplies is stored in
  // the databases and becomes a candidate.
  int FromDirectory(Bytes sought, LIST_OBJ candidates, int& imported) {
    pki::NameObject name;
    NAME_OBJ madeName = nullptr;
    int rc = C_CreateNameObject(&madeName);
    name.reset(madeName);
    if (rc == kOk) rc = C_SetNameBER(name.get(), sought.data(), static_cast<unsigned int>(sought.size()));
    pki::CertObject fetched;
    if (rc == kOk) rc = pki::NewCertObject(ctx_, fetched);
    if (rc != kOk) return rc;
    int trustFlag = 0;
    rc = GetCertificateFromLDAP(name.get(), fetched.get(), &trustFlag);
    // Without an entry or a directory the step relies on the database alone; other failures end
    // the walk even if the database holds the issuer.
    if (rc == kLdapNoSuchObject || rc == kLdapNotConfigured) return kOk;
    if (rc != kOk) return rc;
    // Only a flag of exactly 1 makes the certificate a trust anchor; it goes into the untrusted
    // database in either case.
    if (trustFlag == 1 && (rc = C_InsertCertFrom(trusted_.get(), fetched.get(), CERT_ORIGIN_DIRECTORY)) != kOk)
      return rc;
    if ((rc = C_InsertCertFrom(untrusted_.get(), fetched.get(), CERT_ORIGIN_DIRECTORY)) != kOk) return rc;
    ++imported;
    return C_AddCertToList(candidates, fetched.get());
  }

  // The first candidate whose key verifies the signature of `subject`.
  static int FindIssuer(CERT_OBJ subject, bool isCrl, LIST_OBJ candidates, CERT_OBJ& issuer) {
    // Certificates with the same subject may carry different keys, so a failed signature moves on
    // to the next candidate, while another error ends the search.
    for (unsigned int i = 0; i < pki::CountOf(candidates); ++i) {
      CERT_OBJ candidate = pki::EntryOf(candidates, i);
      const int rc = isCrl ? C_VerifyCRLSignature(subject, candidate) : C_VerifyCertSignature(subject, candidate);
      if (rc == kOk) {
        issuer = candidate;
        return kOk;
      }
      if (rc != kInvalidSignature) return rc;
    }
    return kInvalidSignature;
  }

  CERTC_CTX ctx_;
  LIST_OBJ chain_;
  pki::Binding untrusted_, trusted_;
  std::vector<Bytes> passed_;
};

}  // namespace

CertificateDirectory& Directory() { return *g_directory; }

void SetCertificateDirectory(CertificateDirectory* directory) { g_directory = directory ? directory : &g_ldap; }

// Adds to imported without resetting it, so the caller sets the starting value.
int WalkIssuers(CERTC_CTX ctx, CERT_OBJ certCRLObject, LIST_OBJ chain, int& imported) {
  if (ctx == nullptr || certCRLObject == nullptr || chain == nullptr) return kInvalidParameters;
  return protect::WithoutExceptions([&] { return IssuerWalk(ctx, chain).Run(certCRLObject, imported); });
}

}  // namespace guard

using namespace guard;

extern "C" int GetCertificateFromLDAP(NAME_OBJ nameObject, CERT_OBJ LDAPCertObject, int* trustFlag) {
  if (nameObject == nullptr || LDAPCertObject == nullptr || trustFlag == nullptr) return kInvalidParameters;
  unsigned char* der = nullptr;
  unsigned int len = 0;
  if (int rc = C_GetNameDER(nameObject, &der, &len); rc != kOk) return rc;
  // The digest fills bytes 0 to 19 and the initializer leaves bytes 20 to 47 zero, the key form
  // that CertificateAuthority takes.
  uint8_t key[kDirectoryKeySize] = {};
  if (int rc = crypto::Digest(crypto::EvpDigest::kSha1, Bytes(der, len), key); rc != kOk) return rc;
  const int rc = Directory().CertificateAuthority(key, LDAPCertObject, *trustFlag);
  if (rc != kOk && rc != kLdapNoSuchObject && rc != kLdapNotConfigured)
    LogFormat("GetCertificateFromLDAP: ImportUserFromLDAP. Error code = %ld\n", static_cast<long>(rc));
  return rc;
}

extern "C" int BuildCertificateChainUsingLDAP(CERTC_CTX ctx, CERT_OBJ certCRLObject, LIST_OBJ certChainList) {
  int imported = 0;
  return WalkIssuers(ctx, certCRLObject, certChainList, imported);
}
