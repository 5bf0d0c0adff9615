#include "admin/pkcs7_export.h"

#include <memory>

#include "admin/command_line.h"
#include "admin/exports.h"
#include "admin/user_certificate.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"
#include "pki/cert_transfer.h"
#include "pki/chain.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/pkcs7.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::admin {
namespace {

constexpr int kAdminWithoutCertificate = 1145;
const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);
const int kPathNotFound = certs::StatusOf(certs::Fault::kPathNotFound);

// The administrator's key and certificate, and whether it has one.
int AdministratorKeyAndCertificate(CERTC_CTX ctx, crypto::SecureBuffer& key, int& keyLen, UserCertificate& found) {
  Wiped<char[kUserIdSize]> adminID;
  Wiped<char[kPasswordSize]> adminPassword;
  int certFlag = 0;
  int rc = GetAdminID(*adminID, *adminPassword, nullptr, &certFlag);
  if (rc == kOk && certFlag != 1) return kAdminWithoutCertificate;
  if (rc == kOk) rc = GetPrivateKey(*adminID, *adminPassword, key.data(), &keyLen, nullptr);
  if (rc != kOk) {
    LogFormat("\nWriteSignedPKCS7MessageToFile: GetAdminID Failed.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  CertificateStep failedAt = CertificateStep::kUser;
  rc = FindUserCertificate(ctx, *adminID, found, failedAt);
  if (rc == kNotFound || rc == kCertificateNotFound) {
    LogFormat("\nCertificate for <%s> could not be found", *adminID);
    return kNotFound;
  }
  return rc;
}

// The certificate users of the list that have a stored certificate;
// `skipped` tells whether any was left out, `rc` a failure that ends it.
int CollectCertificates(CERTC_CTX ctx, const std::vector<IDText>& userCertList, std::vector<UserCertificate>& found,
                        bool& skipped) {
  for (const IDText& id : userCertList) {
    UserCertificate user;
    CertificateStep failedAt = CertificateStep::kUser;
    const int rc = FindUserCertificate(ctx, id.view(), user, failedAt);
    if (rc == kOk) {
      LogFormat("\n\t%s", id.c_str());
      found.push_back(std::move(user));
      continue;
    }
    if (failedAt == CertificateStep::kUser && rc == kUserNotFound) {
      LogFormat("\nUser <%s> not found in user key database - export bypassed", id.c_str());
    } else if (failedAt == CertificateStep::kUser) {
      LogFormat("\nExportCertificatesToFile: RetrieveUserID. <%s>", ErrorMsg(rc));
      return rc;
    } else if (failedAt == CertificateStep::kOwner) {
      LogFormat("\nUser <%s> not certificate owner - export bypassed", id.c_str());
    } else if (failedAt == CertificateStep::kMapping) {
      LogFormat("\nExportCertificatesToFile: RetrieveMappingRecord. <%ld>", static_cast<long>(rc));
      return rc;
    } else if (rc == kNotFound || rc == kCertificateNotFound) {
      LogFormat("\nCertificate for <%s> could not be exported - not found", user.mapping.name.c_str());
    } else {
      LogFormat("\nExportCertificatesToFile: RetrieveCertificate(untrusted). <%ld>", static_cast<long>(rc));
      return rc;
    }
    skipped = true;
  }
  return kOk;
}

// Adds to `carried` the certificates above the administrator's: its path to
// a trust anchor of this system, or, without one, the chain of issuers the
// databases hold. So a system that trusts only their root validates the
// signer without importing the intermediate authorities by hand. The root
// stays out: the other system must trust it already.
int AddIssuerChain(CERTC_CTX ctx, CERT_OBJ cert, LIST_OBJ carried) {
  pki::ListObject path, assembled;
  int rc = pki::NewList(path);
  if (rc == kOk) rc = pki::NewList(assembled);
  if (rc == kOk)
    rc = ValidatePath(ctx, cert, nullptr, kTrustAnyTrusted, kVerifyAll, path.get(), nullptr, assembled.get());
  if (rc != kOk && rc != kPathNotFound) return rc;
  LIST_OBJ chain = rc == kOk ? path.get() : assembled.get();
  rc = kOk;
  for (unsigned int i = 0; rc == kOk && i < pki::CountOf(chain); ++i) {
    CERT_FIELDS fields{};
    rc = C_GetCertFields(pki::EntryOf(chain, i), &fields);
    if (rc == kOk && fields.selfIssued == 0) rc = C_AddUniqueCertToList(carried, pki::EntryOf(chain, i));
  }
  return rc;
}

}  // namespace

int UserCertificatesToFile(CERTC_CTX ctx, std::string_view userID, const char* pkcs7FileName,
                           const uint8_t databaseKey[kDatabaseKeySize]) {
  std::vector<IDText> uList;
  int rc = ChooseUsers(kActExportCertificates, userID, uList, databaseKey);
  if (rc != kOk) return rc;
  if (uList.empty()) {
    LogMsg("\nNo user certificates selected for export");
    return kOk;
  }
  LogFormat("\nExporting following user certificate(s) into <%s>:", pkcs7FileName);
  LogMsg("\n");
  return ExportCertificatesToFile(ctx, pkcs7FileName, uList);
}

int ExportCertificatesToFile(CERTC_CTX ctx, const char* pkcs7FileName, const std::vector<IDText>& userCertList) {
  std::vector<UserCertificate> found;
  bool skipped = false;
  int rc = CollectCertificates(ctx, userCertList, found, skipped);
  if (rc == kOk) {
    std::vector<TransferCertificate> entries;
    for (const UserCertificate& user : found)
      entries.push_back({user.der, 0, static_cast<uint32_t>(user.mapping.header.PelorineNameAVA)});
    const std::vector<uint8_t> block = WriteTransferBlock(userCertList.size(), entries);
    rc = WriteSignedPKCS7MessageToFile(ctx, block, pkcs7FileName);
    if (rc != kOk && rc != kPathNotFound)
      LogFormat("\nExportCertificatesToFile: WriteSignedPKCS7MessageToFile. <%ld>", static_cast<long>(rc));
  }
  if (rc != kOk || skipped) {
    LogMsg("\n\nUser certificate/CRL processing completed with error(s).");
    LogMsg("\nOne or more certificates were not exported - see message(s).\n");
  } else {
    LogMsg("\n\nUser certificate(s) and/or CRL(s) exported successfully.\n");
  }
  return rc;
}

int WriteSignedPKCS7MessageToFile(CERTC_CTX ctx, Bytes content, const char* pkcs7FileName) {
  crypto::SecureBuffer key(kPrivateKeySize);
  int keyLen = 0;
  UserCertificate admin;
  int rc = AdministratorKeyAndCertificate(ctx, key, keyLen, admin);
  pki::CertObject cert;
  pki::ListObject path, crls;
  if (rc == kOk) rc = pki::LoadCertificate(ctx, admin.der, cert);
  if (rc == kOk) rc = pki::NewList(path);
  if (rc == kOk) rc = pki::NewList(crls);
  if (rc != kOk) return rc;
  rc = ValidatePath(ctx, cert.get(), nullptr, kTrustItself, kVerifyAll, path.get(), crls.get(), nullptr);
  if (rc == kPathNotFound) return rc;
  if (rc == kOk) rc = AddIssuerChain(ctx, cert.get(), path.get());
  if (rc != kOk) {
    LogFormat("\nWriteSignedPKCS7MessageToFile: C_BuildCertPath Failed.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  const ITEM contentItem = pki::ItemOf(content);
  const ITEM keyItem{key.data(), static_cast<unsigned int>(keyLen)};
  unsigned char* der = nullptr;
  unsigned int len = 0;
  rc = C_WriteSignedDataMsg(ctx, &contentItem, &keyItem, cert.get(), path.get(), crls.get(), &der, &len);
  pki::ToolkitBuffer signedFile(der);
  if (rc != kOk) {
    LogFormat("\nWriteSignedPKCS7MessageToFile: C_WriteSignedDataMsg. <%ld>", static_cast<long>(rc));
    return rc;
  }
  rc = ExportToFile(pkcs7FileName, signedFile.get(), static_cast<long>(len));
  if (rc != kOk)
    LogFormat("\nWriteSignedPKCS7MessageToFile: write of PKCS#7 file <%s> failed. errno<%ld>", pkcs7FileName,
              static_cast<long>(rc - SystemError(0)));
  return rc;
}

}  // namespace guard::admin
