// Action 18: users, issuer certificates and CRLs brought up to date from
// the directory.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "admin/crl_revocation.h"
#include "admin/directory.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "pki/cert_context.h"
#include "pki/databases.h"
#include "pki/directory_authority.h"
#include "pki/directory_session.h"
#include "pki/listing.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"

namespace guard::admin {
namespace {

using Digest = std::array<uint8_t, crypto::kSha1Size>;
using CrlObject = std::unique_ptr<CertcCertObject, pki::ReleaseWith<CRL_OBJ, C_DestroyCRLObject>>;

constexpr const char* kWho = "RefreshAllIssuerCertsAndCRLsFromLDAP";

int Failed(const char* step, int rc) {
  LogFormat("\n%s: %s.  Error code = %ld", kWho, step, static_cast<long>(rc));
  return rc;
}

void PrintName(const char* heading, Bytes der) {
  NAME_OBJ made = nullptr;
  C_CreateNameObject(&made);
  pki::NameObject name(made);
  LogMsg(heading);
  if (name && C_SetNameBER(name.get(), der.data(), static_cast<unsigned int>(der.size())) == kOk) {
    PrintDistinguishedName(nullptr, name.get());
  }
}

// The digests of the issuer names of every certificate of the untrusted
// database, each once.
int IssuerDigests(CERTC_CTX ctx, std::vector<Digest>& digests) {
  SERVICE bound = nullptr;
  int rc = RegisterDefaultDBs(&ctx, &bound, 0);
  pki::Binding db(bound);
  if (rc != kOk) return Failed("RegisterDefaultDBs", rc);
  pki::ListObject list;
  if (rc = pki::NewList(list); rc != kOk) return Failed("C_CreateListObject", rc);
  rc = C_SelectAllCerts(db.get(), list.get());
  if (rc == certs::StatusOf(certs::Fault::kNotFound)) return kOk;
  if (rc != kOk) return Failed("C_SelectFirstCert", rc);
  for (unsigned int i = 0; i < pki::CountOf(list.get()); ++i) {
    CERT_FIELDS fields{};
    if (rc = C_GetCertFields(pki::EntryOf(list.get(), i), &fields); rc != kOk) return Failed("C_GetCertFields", rc);
    Digest digest{};
    if (rc = crypto::Digest(crypto::EvpDigest::kSha1, pki::BytesOf(fields.issuerName), digest); rc != kOk) {
      return Failed("SHA-1", rc);
    }
    if (std::find(digests.begin(), digests.end(), digest) == digests.end()) digests.push_back(digest);
  }
  return kOk;
}

// A CRL pass that fails ends only itself. A CRL that no certificate of its
// issuer reaching a trust anchor verifies (one a look-alike of the issuer
// signed) stores nothing, revokes nobody and fails the pass, which goes on
// with the other issuers.
int RefreshCrls(CERTC_CTX ctx, const std::vector<Digest>& digests) {
  int refused = kOk;
  for (const Digest& digest : digests) {
    std::vector<uint8_t> der;
    int rc = directory::GetVerifiedCRLFromLDAP(digest, der);
    if (rc == kLdapNoSuchObject) continue;
    if (rc != kOk) {
      LogFormat("\n%s:GetVerifiedCRLFromLDAP returns<%i>\n", kWho, rc);
      return refused;
    }
    CRL_OBJ made = nullptr;
    rc = C_CreateCRLObject(&made, ctx);
    CrlObject crl(made);
    if (rc == kOk) rc = C_SetCRLBER(crl.get(), der.data(), static_cast<unsigned int>(der.size()));
    if (rc != kOk) {
      LogFormat("\n%s:C_SetCRLBER returns<%i>\n", kWho, rc);
      return refused;
    }
    bool stored = false;
    pki::CertObject signer;
    rc = RegisterCrlOf(ctx, crl.get(), 0, stored, signer);
    if (rc == certs::StatusOf(certs::Fault::kPathNotFound)) {
      LogFormat("\n%s: a CRL entry is not verified by a certificate of its issuer that reaches a trust anchor: "
                "not stored (%d)\n",
                kWho, rc);
      if (refused == kOk) refused = rc;
      continue;
    }
    if (rc != kOk) {
      LogFormat("\n%s:RegisterCRL returns<%i>\n", kWho, rc);
      return refused;
    }
    CRL_FIELDS fields{};
    C_GetCRLFields(crl.get(), &fields);
    PrintName("\nThe following CRL was retrieved from the LDAP repository:\n", pki::BytesOf(fields.issuerName));
    if (stored && ReportUsersListedIn(ctx, crl.get(), signer.get()) != kOk) return refused;
  }
  return refused;
}

// An entry refused for its signature stores nothing and fails the pass,
// which goes on with the other issuers.
int RefreshIssuerCertificates(CERTC_CTX ctx, const std::vector<Digest>& digests) {
  int refused = kOk;
  for (const Digest& digest : digests) {
    std::vector<uint8_t> der;
    int trustFlag = 0;
    int rc = directory::GetVerifiedIssuerCertFromLDAP(digest, der, trustFlag);
    if (rc == kLdapNoSuchObject) continue;
    if (rc == kNotSignedByUser || rc == kMessageModified || rc == kUserNotFound || rc == kUserRevoked) {
      LogFormat("\n%s: an issuer certificate entry is not signed by an administrator known here: not stored (%d)\n",
                kWho, rc);
      if (refused == kOk) refused = rc;
      continue;
    }
    if (rc != kOk) return Failed("GetVerifiedIssuerCertFromLDAP", rc);
    pki::CertObject cert;
    if (rc = pki::LoadCertificate(ctx, der, cert); rc != kOk) return Failed("C_SetCertBER", rc);
    // The trusted database too only when the administrator's signature
    // vouched for the trust flag.
    SERVICE bound = nullptr;
    rc = RegisterDefaultDBs(&ctx, &bound, trustFlag);
    pki::Binding db(bound);
    if (rc != kOk) return Failed("RegisterDefaultDBs", rc);
    if (rc = C_InsertCertFrom(db.get(), cert.get(), CERT_ORIGIN_DIRECTORY); rc != kOk) return Failed("C_InsertCert", rc);
    CERT_FIELDS fields{};
    C_GetCertFields(cert.get(), &fields);
    PrintName(
        "\nThe following issuer certificate from the LDAP repository replaced an existing entry in the local "
        "database:\n",
        pki::BytesOf(fields.subjectName));
  }
  return refused;
}

}  // namespace

int RefreshAllIssuerCertsAndCRLsFromLDAP() {
  CERTC_CTX ctx = nullptr;
  if (int rc = SetDefaultContext(&ctx); rc != kOk) return Failed("SetDefaultContext", rc);
  std::vector<Digest> digests;
  if (int rc = IssuerDigests(ctx, digests); rc != kOk) return rc;
  // The issuers' certificates first: a CRL counts only through its issuer's.
  const int issuers = RefreshIssuerCertificates(ctx, digests);
  const int crls = RefreshCrls(ctx, digests);
  return issuers != kOk ? issuers : crls;
}

int ImportFromDirectory() {
  int rc = DirectorySettings();
  if (rc != kOk) return rc;
  rc = ImportUsersFromLDAP();
  if (rc == kLdapNotConfigured) {
    LogMsg("\nThe database server runs without the directory settings, so no user was refreshed: stop it, "
           "and the next program with the settings starts it with them.\n");
  }
  return rc == kOk ? RefreshAllIssuerCertsAndCRLsFromLDAP() : rc;
}

}  // namespace guard::admin
