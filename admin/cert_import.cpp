#include "admin/cert_import.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "admin/crl_revocation.h"
#include "admin/exports.h"
#include "admin/import_dialogue.h"
#include "admin/record_io.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"
#include "pki/cert_transfer.h"
#include "pki/chain.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/pkcs7.h"

namespace guard::admin {
namespace {

using SignedData = std::unique_ptr<CertcSignedData, pki::ReleaseWith<SIGNED_DATA_OBJ, C_DestroySignedDataObject>>;

constexpr int kImportFileEmpty = 1165;

struct Counts {
  int certsImported = 0;
  int certsRejected = 0;
  int crlsImported = 0;
  int crlsRejected = 0;
  int errors = 0;
  int firstFailure = kOk;

  void Failed(int rc) {
    ++errors;
    if (firstFailure == kOk) firstFailure = rc;
  }
};

// Shows a certificate and asks whether to import it: 1, 2 (counted as
// rejected) or the failure, which ends the caller's pass.
int Offer(CERT_OBJ cert, bool trusted, Counts& counts) {
  int rc = PrintCertificateInformation(cert);
  if (rc == kOk && trusted) rc = PrintFingerprint(cert);
  if (rc != kOk) {
    LogFormat("\nImportCertificates: PrintCertificateInformation rc<%i>", rc);
    return rc;
  }
  rc = ConfirmImportRequest(trusted ? kTrustedCertificateQuestion : kCertificateQuestion);
  if (rc == kImportAccepted) ++counts.certsImported;
  if (rc == kImportDeclined) ++counts.certsRejected;
  if (rc != kImportAccepted && rc != kImportDeclined) LogFormat("\nImportCertificates: ConfirmImportRequest rc<%i>", rc);
  return rc;
}

// A certificate of no user: registered without mapping, as a trust anchor
// when `trusted`. 0 unless the pass is to end.
int ImportCertificate(CERTC_CTX ctx, CERT_OBJ cert, bool trusted, Counts& counts) {
  LogMsg("\nCertificate to be imported for following user:\n");
  const int answer = Offer(cert, trusted, counts);
  if (answer == kImportDeclined) return kOk;
  if (answer != kImportAccepted) return answer;
  if (int rc = RegisterCertificates(ctx, cert, trusted ? 1 : 0, kIssuerCertificate, 0); rc != kOk) {
    LogFormat("\nImportCertificates: RegisterCertificates rc<%i>", rc);
    counts.Failed(rc);
  }
  return kOk;
}

// A CRL, registered once the authority whose key signed it is found
// (CheckCrlIssuer): into both databases when `trusted`; the users whose
// certificates it revokes are named. 0 unless the pass is to end.
int ImportCrl(CERTC_CTX ctx, CRL_OBJ crl, bool trusted, const char* heading, Counts& counts) {
  LogMsg(heading);
  if (int rc = PrintCRLInformation(crl); rc != kOk) return rc;
  const int answer = ConfirmImportRequest(kCrlQuestion);
  if (answer == kImportDeclined) ++counts.crlsRejected;
  if (answer == kImportDeclined) return kOk;
  if (answer != kImportAccepted) {
    LogFormat("\nImportCertificates: ConfirmImportRequest rc<%i>", answer);
    return answer;
  }
  bool stored = false;
  pki::CertObject signer;
  int rc = RegisterCrlOf(ctx, crl, trusted ? 1 : 0, stored, signer);
  if (rc == certs::StatusOf(certs::Fault::kPathNotFound)) {
    LogMsg("\nCRL not imported: no certificate of its issuer that reaches a trust anchor and may sign CRLs "
           "verifies it");
  } else if (rc != kOk) {
    LogFormat("\nImportCertificates: RegisterCRL rc<%i>", rc);
  } else if (stored) {
    rc = ReportUsersListedIn(ctx, crl, signer.get());
  }
  if (rc != kOk) {
    counts.Failed(rc);
    return kOk;
  }
  // One as new or newer is registered already: nothing was imported.
  if (!stored) return kOk;
  LogMsg("\nCRL imported successfully");
  ++counts.crlsImported;
  return kOk;
}

// One entry of a transfer block: a certificate user's certificate is
// registered with its mapping, and the user as a user of another system. An
// entry marked trusted becomes a trust anchor with `trusted` (the file's
// signer is an administrator, or it would not be read); any other entry
// must reach an anchor first, through the databases and the certificates
// the file carries, or it is refused as an error.
int ImportTransferEntry(CERTC_CTX ctx, const TransferCertificate& entry, LIST_OBJ carried, bool trusted,
                        Counts& counts) {
  pki::CertObject cert;
  if (int rc = pki::LoadCertificate(ctx, entry.der, cert); rc != kOk) {
    LogFormat("\nImportCertificates: PrintCertificateInformation rc<%i>", rc);
    counts.Failed(rc);
    return rc;
  }
  const bool trustedEntry = entry.trustFlag == 1 && trusted;
  if (int rc = ValidatePath(ctx, cert.get(), carried, trustedEntry ? kTrustItself : kTrustAnyTrusted, kVerifyAll,
                            nullptr, nullptr, nullptr);
      rc != kOk) {
    LogMsg("\nImportEmbeddedCertificates: certificate does not reach a trust anchor - not imported");
    counts.Failed(rc);
    return kOk;
  }
  const int ava = static_cast<int>(entry.AVAFlag);
  if (int rc = ava != 0 ? RefuseAdministratorCertificate(ctx, cert.get(), ava) : kOk; rc != kOk) {
    LogMsg("\nImportEmbeddedCertificates: certificate names an administrator - not imported");
    counts.Failed(rc);
    return kOk;
  }
  const int answer = Offer(cert.get(), trustedEntry, counts);
  if (answer == kImportDeclined) return kOk;
  if (answer != kImportAccepted) return answer;
  const int userFlag = ava != 0 ? kUserCertificate : kIssuerCertificate;
  int rc = RegisterCertificates(ctx, cert.get(), trustedEntry ? 1 : 0, userFlag, ava);
  if (rc != kOk) {
    LogFormat("\nImportEmbeddedCertificates: RegisterCertificates failed. Error code = %ld", static_cast<long>(rc));
  } else if (ava != 0 && (rc = BuildUserRecordFromCertBag(ctx, cert.get(), ava)) != kOk) {
    LogFormat("\nImportEmbeddedCertificates: RegisterUserFromCertBag failed. Error code = %ld", static_cast<long>(rc));
  }
  if (rc != kOk) counts.Failed(rc);
  return rc;
}

// The certificate users a signed file carries in its data content.
void ImportEmbeddedCertificates(CERTC_CTX ctx, const SIGNED_DATA_FIELDS& fields, bool trusted, Counts& counts) {
  if (fields.contentType != PKCS7_DATA) return;
  std::vector<TransferCertificate> entries;
  switch (ReadTransferBlock(pki::BytesOf(fields.content), entries)) {
    case TransferBlock::kEmpty: return;
    case TransferBlock::kForeign:
      LogMsg("\nPKCS#7 data embedded is not Lumivar Secure format - contents ignored");
      return;
    case TransferBlock::kNoCertificates: LogMsg("\nNo user certificates embedded in message"); return;
    case TransferBlock::kCertificates: break;
  }
  for (const TransferCertificate& entry : entries) {
    if (ImportTransferEntry(ctx, entry, fields.certs, trusted, counts) != kOk) return;
  }
}

bool IsSigner(const SIGNED_DATA_FIELDS& fields, CERT_OBJ cert) {
  const Bytes der = pki::DerOf(cert);
  for (unsigned int i = 0; i < pki::CountOf(fields.signers); ++i) {
    if (std::ranges::equal(pki::DerOf(pki::EntryOf(fields.signers, i)), der)) return true;
  }
  return false;
}

// Whether a key is the key of an administrator whose word counts here:
// this system's own, or another system's whose key the administrator
// imported (the list beside the database).
int IsAdministratorKey(Bytes publicKey, bool& administrator) {
  administrator = false;
  std::vector<std::string> foreign;
  if (int rc = ListForeignAdmins(foreign); rc != kOk) return rc;
  Wiped<char[kUserIdSize]> ownID;
  const bool hasOwn = GetAdminID(*ownID, nullptr, nullptr, nullptr) == kOk;
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  auto holds = [&](std::string_view id, uint8_t type) {
    Wiped<UREC> user;
    if (RetrieveUserID(id, *user, handle.get()) != kOk || user->uType != type) return false;
    const Bytes key(user->publ_key, static_cast<size_t>(std::clamp<int>(user->publ_klen, 0, sizeof user->publ_key)));
    return !key.empty() && std::ranges::equal(key, publicKey);
  };
  administrator = hasOwn && holds(*ownID, kAdministrator);
  for (const std::string& id : foreign) administrator = administrator || holds(id, kForeignUser);
  return kOk;
}

// Only an administrator vouches for the users and anchors of a file: every
// signer's key must be one. 1026 when one is not.
int CheckSignersAreAdministrators(const SIGNED_DATA_FIELDS& fields) {
  for (unsigned int i = 0; i < pki::CountOf(fields.signers); ++i) {
    CERT_FIELDS signer{};
    bool administrator = false;
    int rc = C_GetCertFields(pki::EntryOf(fields.signers, i), &signer);
    if (rc == kOk) rc = IsAdministratorKey(pki::BytesOf(signer.publicKey), administrator);
    if (rc != kOk) return rc;
    if (!administrator) {
      LogMsg("\nImportCertificates: the file is not signed by this system's administrator or by an administrator "
             "of another system whose key was imported");
      return kNotSignedByUser;
    }
  }
  return kOk;
}

// A signed file whose signers reach a trust anchor through the databases
// and the certificates it carries, and are administrators.
int ImportSigned(CERTC_CTX ctx, Bytes message, bool trusted, Counts& counts) {
  SIGNED_DATA_OBJ read = nullptr;
  int rc = C_ReadSignedDataMsg(ctx, message.data(), static_cast<unsigned int>(message.size()), &read);
  SignedData msg(read);
  SIGNED_DATA_FIELDS fields{};
  if (rc == kOk) rc = C_GetSignedDataFields(msg.get(), &fields);
  for (unsigned int i = 0; rc == kOk && i < pki::CountOf(fields.signers); ++i) {
    rc = ValidatePath(ctx, pki::EntryOf(fields.signers, i), fields.certs, kTrustAnyTrusted, kVerifyAll, nullptr,
                      nullptr, nullptr);
  }
  if (rc != kOk) {
    LogFormat("\nImportCertificates: C_ReadSignedDataMsg rc<%i>", rc);
    return rc;
  }
  if (rc = CheckSignersAreAdministrators(fields); rc != kOk) return rc;
  for (unsigned int i = 0; i < pki::CountOf(fields.certs); ++i) {
    CERT_OBJ cert = pki::EntryOf(fields.certs, i);
    if (!IsSigner(fields, cert) && ImportCertificate(ctx, cert, false, counts) != kOk) break;
  }
  for (unsigned int i = 0; i < pki::CountOf(fields.crls); ++i) {
    if (ImportCrl(ctx, pki::EntryOf(fields.crls, i), false, "\nThe following CRL is to be imported:\n", counts) != kOk)
      break;
  }
  ImportEmbeddedCertificates(ctx, fields, trusted, counts);
  return kOk;
}

// A single DER certificate or CRL; 1795 when it is neither.
int ImportSingle(CERTC_CTX ctx, Bytes message, bool trusted, Counts& counts) {
  pki::CertObject object;
  if (pki::LoadCertificate(ctx, message, object) == kOk) return ImportCertificate(ctx, object.get(), trusted, counts);
  int rc = pki::NewCertObject(ctx, object);
  if (rc == kOk) rc = C_SetCRLBER(object.get(), message.data(), static_cast<unsigned int>(message.size()));
  if (rc != kOk) {
    LogMsg("\nImport file is not supported PKCS#7 file type, DER-encoded Certificate, or DER-encoded CRL");
    return rc;
  }
  return ImportCrl(ctx, object.get(), trusted, "\n\nThe following CRL is about to be imported:", counts);
}

void ShowSummary(const Counts& counts, int rc) {
  LogMsg("\n\nContents of file imported with following results:");
  if (counts.certsImported != 0 || counts.certsRejected != 0)
    LogFormat("\n\n\t%i certificates imported, %i rejected by user request", counts.certsImported,
              counts.certsRejected);
  if (counts.crlsImported != 0 || counts.crlsRejected != 0)
    LogFormat("\n\n\t%i CRLs imported, %i rejected by user request", counts.crlsImported, counts.crlsRejected);
  const int errors = counts.errors + (rc != kOk ? 1 : 0);
  if (errors == 0) {
    LogMsg("\n\n\tContents of file processed successfully without errors");
  } else {
    LogFormat("\n\n\t%i errors encountered processing contents of file", errors);
  }
}

}  // namespace

int ImportCertsFromFile(CERTC_CTX ctx, const char* fName, bool trusted) {
  std::vector<uint8_t> bytes;
  int rc = ReadWholeFile(fName, bytes);
  if (rc == SystemError(ENODATA)) return kImportFileEmpty;
  if (rc == kOk) rc = ImportCertificates(ctx, bytes, trusted);
  SecureWipe(bytes.data(), bytes.size());
  return rc;
}

int ImportCertificates(CERTC_CTX ctx, Bytes message, bool trusted) {
  Counts counts;
  int type = PKCS7_OTHER_TYPE;
  int rc = kOk;
  if (C_ReadMessageType(message.data(), static_cast<unsigned int>(message.size()), &type) != kOk) {
    rc = ImportSingle(ctx, message, trusted, counts);
  } else if (type == PKCS7_SIGNED_DATA) {
    rc = ImportSigned(ctx, message, trusted, counts);
  } else {
    LogMsg("\nImport of certificates from this type of PKCS#7 message not yet supported");
    rc = kInvalidRequest;
  }
  ShowSummary(counts, rc);
  return rc != kOk ? rc : counts.firstFailure;
}

}  // namespace guard::admin
