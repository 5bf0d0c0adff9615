/*
 * Reads a PKCS #12 file and brings its contents in bag by bag, turning key pairs into users or the
 * administrator and registering certificates and CRLs. The two action entry points go through
 * ImportWithPasswords and WithFilePassword to InsertPKCS12Contents, which opens the file, sends
 * the bags through ImportBag to the handler of their kind and then sums up. Handlers share one
 * Counts, whose aborted flag stops the loop. A failing status from a handler counts as an error,
 * while a declined or unverifiable item returns kOk, so the status alone does not tell what went
 * in.
 */
#include "admin/pkcs12_import.h"

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "admin/crl_revocation.h"
#include "admin/exports.h"
#include "admin/import_dialogue.h"
#include "admin/users.h"
#include "admin/action_globals.h"
#include "core/codepage.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/database_key.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"
#include "pki/cert_context.h"
#include "pki/chain.h"
#include "pki/crl_entries.h"
#include "pki/databases.h"
#include "pki/mapping.h"
#include "pki/pkcs12_password.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/pkcs12.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/rsa.h"

namespace guard::admin {
namespace {

using Contents = std::unique_ptr<CertcPkcs12Contents, pki::ReleaseWith<PKCS12_CONTENTS, C_DestroyPKCS12Contents>>;

constexpr int kPkcs12OpenFailed = 1144;
constexpr int kPasswordAttempts = 5;
// These two statuses steer the flow: kPasswordRejected leads to another reading or another prompt,
// while kPathNotFound leaves a certificate or CRL out and lets the import go on with the next bag.
const int kPasswordRejected = certs::StatusOf(certs::Fault::kPkcs12Password);
const int kPathNotFound = certs::StatusOf(certs::Fault::kPathNotFound);

// Running totals of one file. The rejected counters hold refusals by the operator only; a
// certificate that does not verify, or a CRL already held in as new a version, adds to no counter.
// errors counts failed bags, plus one added by ShowSummary when the administrator's import did not
// succeed.
struct Counts {
  int keysImported = 0, keysRejected = 0;
  int certsImported = 0, certsRejected = 0;
  int crlsImported = 0, crlsRejected = 0;
  int errors = 0;
  bool aborted = false;
};

// Reads the file with the password as given, or in EBCDIC.
int ReadWith(CERTC_CTX ctx, Bytes file, std::string_view password, bool ebcdic, Contents& contents) {
  std::array<char, kPasswordSize> text{};
  password.substr(0, text.size() - 1).copy(text.data(), text.size() - 1);
  if (ebcdic) AsciiToEbc(text.data(), static_cast<int>(password.size()));
  Pkcs12Password form(text.data());
  SecureWipe(text.data(), text.size());
  if (form.status() != kOk) return form.status();
  PKCS12_CONTENTS read = nullptr;
  const int rc = C_ReadFromPKCS12(ctx, file.data(), static_cast<unsigned int>(file.size()), form.item(), &read);
  // Also done after a failed read, so that whatever the toolkit handed back is released, and a
  // second reading replaces the result of the first.
  contents.reset(read);
  return rc;
}

int ReadFile(CERTC_CTX ctx, const char* fileName, std::string_view password, Contents& contents) {
  std::vector<uint8_t> file;
  if (int rc = ReadWholeFile(fileName, file); rc != kOk) {
    LogFormat("\nInsertPKCS12Contents: C_OpenStream Failed.  Error code = %ld", static_cast<long>(rc));
    // The reader's own status is logged but replaced by this one, which is not the password
    // status, so the caller does not ask for another password when the file itself cannot be read.
    return kPkcs12OpenFailed;
  }
  int rc = ReadWith(ctx, file, password, false, contents);
  // Only a rejected password leads to the EBCDIC reading; after other failures the first status
  // stands and is logged below.
  if (rc == kPasswordRejected) rc = ReadWith(ctx, file, password, true, contents);
  if (rc == kPasswordRejected) {
    LogMsg("\nInvalid password used to read PKCS#12 file");
  } else if (rc != kOk) {
    LogFormat("\nInsertPKCS12Contents: C_ReadFromPKCS12 Failed.  Error code = %ld", static_cast<long>(rc));
  }
  return rc;
}

// The new user's product password: the one given in command-line mode, else
// entered twice, five times at most.
int ProductPassword(uint8_t userType, std::string_view given, PasswordText& password) {
  if (IsCommandLineMode(firstArgGlobal)) {
    password.Assign(given);
    return kOk;
  }
  const char* prompt = userType == kAdministrator ? "\tEnter Lumivar Secure Administrator password: "
                                                  : "\tEnter Lumivar Secure User password: ";
  int rc = kOk;
  for (int attempt = 0; attempt < kPasswordAttempts; ++attempt) {
    std::array<char, kPasswordSize> entry{};
    rc = GetPassword(prompt, entry.data(), static_cast<int>(entry.size()));
    if (rc == kOk) password.Assign(entry.data());
    SecureWipe(entry.data(), entry.size());
    if (rc == kPasswordsDontMatch) {
      LogMsg("\nConfirmation password and verification password don't match");
    } else if (rc == kPasswordBlank) {
      LogMsg("\nPassword and/or verification password blank");
    }
    // Only a mismatch or a blank entry asks again. Success, other failures and the end of input
    // leave with the status at hand, so a closed input does not run through the remaining
    // attempts.
    if ((rc != kPasswordsDontMatch && rc != kPasswordBlank) || InputEnded()) return rc;
  }
  LogFormat("\nMaximum of %ld password entry attempts exceeded", static_cast<long>(kPasswordAttempts));
  return rc;
}

// The user record's share of a key bag: its keys, within the sizes a user
// record holds, and the digests of the names.
int FillKeyBagInfo(const PKCS12_BAG& bag, const DerivedName& derived, PKCS12_INFO& info, int& modulusBits) {
  // Everything is measured before info is filled, so a pair that is too long leaves it as it came.
  // The parsed key serves only to measure the modulus; the record gets the bag's own encoding.
  CERT_FIELDS fields{};
  int rc = C_GetCertFields(bag.object, &fields);
  if (rc != kOk) {
    LogFormat("\nBuildUserRecordFromKeyBag: C_GetCertFields.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  crypto::PKey key(nullptr, EVP_PKEY_free);
  if (rc = crypto::ParsePrivateKey(pki::BytesOf(bag.privateKey), key); rc != kOk) {
    LogFormat("\nBuildUserRecordFromKeyBag: B_GetKeyInfo.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  // ModulusBytes counts bytes and the limit is in bits: a modulus of 256 bytes gives 2048. The two
  // encodings are held to their own byte limits as well, since a key may pass one test and not
  // another.
  modulusBits = static_cast<int>(crypto::ModulusBytes(key.get()) * 8);
  if (fields.publicKey.len > kPublicKeySize || bag.privateKey.len > kPrivateKeySize ||
      modulusBits > kMaxModulusSize) {
    LogFormat("\nBuildUserRecordFromKeyBag: key pair of %d bits is longer than supported", modulusBits);
    return kPublicKeyTooLong;
  }
  info.publicKey = pki::BytesOf(fields.publicKey);
  info.privateKey = pki::BytesOf(bag.privateKey);
  info.certificate = pki::DerOf(bag.object);
  info.userNameAVA = derived.ava;
  info.trustFlag = 0;
  rc = crypto::Digest(crypto::EvpDigest::kSha1, AsBytes(derived.name), info.userIDHash);
  if (rc == kOk) rc = crypto::Digest(crypto::EvpDigest::kSha1, derived.subject, info.distinguishedNameHash);
  if (rc != kOk) LogFormat("\nBuildUserRecordFromKeyBag: hashMessage(User ID)  Error code = %ld", static_cast<long>(rc));
  return rc;
}

// One administrator only: a set-up file with a second key pair cannot make
// it one as well.
int CheckNoAdministrator(const std::string& name) {
  Wiped<char[kUserIdSize]> adminID;
  // Success is the refusing case here: it means an administrator is already stored.
  if (GetAdminID(*adminID, nullptr, nullptr, nullptr) != kOk) return kOk;
  LogFormat("\nDuplicate administrator ID for %s", name.c_str());
  return kAdminAlreadyDefined;
}

// The user (or administrator) a key bag makes, named by its certificate.
int BuildUserRecordFromKeyBag(CERTC_CTX ctx, const PKCS12_BAG& bag, uint8_t userType, std::string_view userPassword) {
  DerivedName derived;
  int rc = DeriveUserName(ctx, pki::DerOf(bag.object), 0, derived);
  if (rc != kOk) {
    LogFormat("\nBuildUserRecordFromKeyBag: ExtractPelorineNameFromCertificate  Error code = %ld",
              static_cast<long>(rc));
    return rc;
  }
  const std::string userID = derived.name.substr(0, kUserIdSize - 1);
  PKCS12_INFO info{};
  int modulusBits = 0;
  if (rc = FillKeyBagInfo(bag, derived, info, modulusBits); rc != kOk) return rc;
  // The size limits and this check come before ProductPassword, so the operator is not asked for a
  // password for a key pair that is refused here.
  if (userType == kAdministrator && (rc = CheckNoAdministrator(userID)) != kOk) return rc;
  PasswordText password;
  if (rc = ProductPassword(userType, userPassword, password); rc != kOk) return rc;
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (rc = GetRandomKeyIV(*databaseKey); rc != kOk) {
    LogFormat("\nBuildUserRecordFromKeyBag:GetRandomKeyIV <%s>", ErrorMsg(rc));
    return rc;
  }
  rc = RegisterUser(userID, password.view(), *databaseKey, userType, static_cast<int16_t>(modulusBits), cmdFlagGlobal,
                    firstArgGlobal, &info);
  if (rc != kOk && rc != kUpdatedNotCached) {
    LogFormat("\nBuildUserRecordFromKeyBag: RegisterUser.  <%s>", ErrorMsg(rc));
    return rc;
  }
  LogFormat(userType == kAdministrator ? "\n\tLumivar Secure Administrator ID <%s> successfully created"
                                       : "\n\tLumivar Secure User ID <%s> successfully created",
            userID.c_str());
  return kOk;
}

// What one bag's question came to: go on with it (kOk), or a status to
// leave the bag with (0 when declined).
struct Offered {
  bool accepted = false;
  int status = kOk;
};

// Shows the item, asks, and counts a refusal. A failed question ends the
// file: every further one would fail the same way.
Offered Offer(int shown, const char* display, const ImportQuestion& question, const char* which, int& rejected,
              Counts& counts) {
  // shown is the result of the print call that the callers write as the argument, so the item is
  // on the screen before the question is asked. A failure to show it costs this bag only: aborted
  // stays unset and the next bag is still offered.
  if (shown != kOk) {
    LogFormat("\nInsertPKCS12Contents: %s.  Error code = %ld", display, static_cast<long>(shown));
    return {false, shown};
  }
  const int answer = ConfirmImportRequest(question);
  if (answer == kImportAccepted) return {true, kOk};
  if (answer == kImportDeclined) {
    ++rejected;
    return {false, kOk};
  }
  LogFormat("\nInsertPKCS12Contents: ConfirmImportRequest(%s).  Error code = %ld", which, static_cast<long>(answer));
  counts.aborted = true;
  return {false, answer};
}

// A certificate validated as its own trust anchor, and listed in no CRL
// that is registered for its issuer (an anchor's own revocation is not
// looked at by the validation): 0, or 1872 after `unverified` (the bag is
// then left without being counted), or a failure.
int Validate(CERTC_CTX ctx, CERT_OBJ cert, const char* unverified, const char* which) {
  int rc = VerifyCertificateOrCRL(ctx, cert, nullptr, nullptr, nullptr, kTrustItself, kVerifyAll, nullptr);
  bool revoked = false;
  // The stored CRLs are asked only about a certificate that validated, and only while CRL checking
  // is on. The assignment inside the condition keeps a failed lookup in rc, so it is reported
  // below as an error and not taken to mean that the certificate is unlisted.
  if (rc == kOk && !CrlCheckingOff() && (rc = ListedInStoredCrl(ctx, cert, revoked)) == kOk && revoked) {
    LogMsg("\nCertificate is revoked by a registered CRL");
    // Gives a revoked certificate the same end as an unverifiable one: the message in unverified
    // follows and OfferCertificate skips it with kOk.
    rc = kPathNotFound;
  }
  if (rc == kPathNotFound) {
    LogMsg(unverified);
  } else if (rc != kOk) {
    LogFormat("\nInsertPKCS12Contents: VerifyCertificateOrCRL(%s).  Error code = %ld", which, static_cast<long>(rc));
  }
  return rc;
}

// What tells a key bag's certificate from a certificate bag's.
struct CertificateKind {
  // A reference, so the question must outlive the kind; both kinds below are static constexpr and
  // need questions with static storage.
  const ImportQuestion& question;
  const char* which;
  const char* unverified;
  int userFlag;
};

// Shows the certificate, asks, validates it as its own trust anchor and
// registers it untrusted; `registered` tells whether it went in. One that
// does not validate is left out without counting as an error.
int OfferCertificate(CERTC_CTX ctx, CERT_OBJ cert, const CertificateKind& kind, int& rejected, Counts& counts,
                     bool& registered) {
  // Declined and unverified certificates end with kOk just as registered ones do, so callers must
  // read this flag before counting or going on. It is cleared first because several returns come
  // before it is set.
  registered = false;
  const Offered offered = Offer(PrintCertificateInformation(cert), "PrintCertificateInformation(1)", kind.question,
                                kind.which, rejected, counts);
  if (!offered.accepted) return offered.status;
  int rc = Validate(ctx, cert, kind.unverified, kind.which);
  if (rc == kPathNotFound) return kOk;
  if (rc != kOk) return rc;
  // Only the certificate of a key bag carries kUserCertificate and goes through this check; one
  // from a certificate bag is registered as an issuer's without it.
  if (kind.userFlag == kUserCertificate && (rc = RefuseAdministratorCertificate(ctx, cert, 0)) != kOk) return rc;
  if (rc = RegisterCertificates(ctx, cert, 0, kind.userFlag, 0); rc != kOk) {
    LogFormat("\nInsertPKCS12Contents: RegisterCertificate(%s).  Error code = %ld", kind.which, static_cast<long>(rc));
    return rc;
  }
  registered = true;
  return kOk;
}

int ImportKeyBag(CERTC_CTX ctx, const PKCS12_BAG& bag, uint8_t userType, std::string_view userPassword,
                 Counts& counts) {
  LogMsg("\nCertificate and Private Key to be imported for following user:\n");
  // The user's name and public key are taken from the certificate, so a key alone cannot make a
  // user. The bag counts as an error, yet the following bags are still imported.
  if (bag.object == nullptr) {
    LogMsg("\nPKCS#12 file holds a private key without its certificate - key not imported");
    return kCertificateNotFound;
  }
  static constexpr CertificateKind kKeyCertificate{kUserQuestion, "User",
                                                   "\nPrivate key certificate could not be verified", kUserCertificate};
  bool registered = false;
  int rc = OfferCertificate(ctx, bag.object, kKeyCertificate, counts.keysRejected, counts, registered);
  if (rc != kOk || !registered) return rc;
  // The certificate is registered by now, ahead of the user record. A failure here sets aborted,
  // unlike a failed validation or registration in OfferCertificate, so the bags that follow are
  // not looked at.
  if (rc = BuildUserRecordFromKeyBag(ctx, bag, userType, userPassword); rc != kOk) {
    LogFormat("\nInsertPKCS12Contents: BuildUserRecordFromKeyBag.  Error code = %ld", static_cast<long>(rc));
    counts.aborted = true;
    return rc;
  }
  ++counts.keysImported;
  return kOk;
}

int ImportCertBag(CERTC_CTX ctx, const PKCS12_BAG& bag, Counts& counts) {
  LogMsg("\nFollowing certificate to be imported:\n");
  static constexpr CertificateKind kBagCertificate{kCertificateQuestion, "Certificate",
                                                   "\nCertificate could not be verified", kIssuerCertificate};
  bool registered = false;
  const int rc = OfferCertificate(ctx, bag.object, kBagCertificate, counts.certsRejected, counts, registered);
  if (registered) ++counts.certsImported;
  return rc;
}

// A CRL goes to the untrusted database, once the authority whose key signed
// it is found (CheckCrlIssuer); the users whose certificates it revokes are
// named.
int ImportCrlBag(CERTC_CTX ctx, const PKCS12_BAG& bag, Counts& counts) {
  LogMsg("\nFollowing CRL to be imported:\n");
  const Offered offered = Offer(PrintCRLInformation(bag.object), "PrintCRLInformation", kCrlQuestion, "CRL",
                                counts.crlsRejected, counts);
  if (!offered.accepted) return offered.status;
  bool stored = false;
  pki::CertObject signer;
  const int rc = RegisterCrlOf(ctx, bag.object, 0, stored, signer);
  if (rc == kPathNotFound) {
    LogMsg("\nCRL Issuer certificate could not be verified");
    return kOk;
  }
  if (rc != kOk) {
    LogFormat("\nInsertPKCS12Contents: RegisterCRL.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  // One as new or newer is registered already: nothing was imported.
  if (!stored) return kOk;
  if (int revoked = ReportUsersListedIn(ctx, bag.object, signer.get()); revoked != kOk) return revoked;
  ++counts.crlsImported;
  return kOk;
}

// Bags of the secret and unknown kinds are named in the log and passed over with kOk, so they
// neither stop the import nor count as errors. An administrator's file still ends in a failure if
// no key bag was imported.
int ImportBag(CERTC_CTX ctx, const PKCS12_BAG& bag, uint8_t userType, std::string_view userPassword,
              Counts& counts) {
  switch (bag.kind) {
    case PKCS12_KEY_BAG: return ImportKeyBag(ctx, bag, userType, userPassword, counts);
    case PKCS12_CERT_BAG: return ImportCertBag(ctx, bag, counts);
    case PKCS12_CRL_BAG: return ImportCrlBag(ctx, bag, counts);
    case PKCS12_SECRET_BAG:
      LogMsg("\nPKCS#12 file contains secret content not applicable to Lumivar Secure environment");
      return kOk;
    default: LogFormat("\nPKCS#12 file contains content of unknown type <%i>", bag.kind); return kOk;
  }
}

void ShowSummary(const char* fileName, uint8_t userType, Counts& counts, int rc) {
  LogFormat(counts.aborted ? "\n\nPKCS#12 file %s import processing aborted with following partial results:"
                           : "\n\nPKCS#12 file %s import processing completed with following results:",
            fileName);
  if (userType == kAdministrator) {
    // The same test decides the result in InsertPKCS12Contents, so the two must be changed
    // together: one pair imported and a second one declined counts as not imported.
    if (counts.keysImported > 0 && counts.keysRejected == 0) {
      LogMsg("\n\n\tAdministrator ID and Password successfully imported\n");
    } else {
      LogMsg("\n\n\tAdministrator ID and Password not imported\n");
      ++counts.errors;
    }
  }
  if (counts.keysImported != 0 || counts.keysRejected != 0)
    LogFormat("\n\n\t%i key pair(s) imported, %i rejected by user request", counts.keysImported, counts.keysRejected);
  if (counts.certsImported != 0 || counts.certsRejected != 0)
    LogFormat("\n\n\t%i certificate(s) imported, %i rejected by user request", counts.certsImported,
              counts.certsRejected);
  if (counts.crlsImported != 0 || counts.crlsRejected != 0)
    LogFormat("\n\n\t%i CRL(s) imported, %i rejected by user request", counts.crlsImported, counts.crlsRejected);
  if (counts.errors != 0) LogFormat("\n\n\t%i error(s) encountered during processing\n", counts.errors);
  // Both are tested because a failure may leave errors at 0: an unreadable file or a bag that
  // cannot be fetched sets only the status.
  if (counts.errors == 0 && rc == kOk) LogMsg("\n\n\tContents of file processed without any errors");
}

// Runs an import with the file password: the one of the command line once,
// or interactively the one entered, again while it does not open the file.
// After the last attempt `exceeded` is shown and `exhausted` returned.
int WithFilePassword(const CmdArgs& args, const std::function<int(std::string_view)>& import, const char* exceeded,
                     int exhausted) {
  if (IsCommandLineMode(args.firstArg)) return import(args.pkcs12Password.view());
  for (int attempt = 0; attempt < kPasswordAttempts; ++attempt) {
    PasswordText password;
    int rc = EnterPkcs12Password("Enter PKCS#12 file password: ", password);
    if (rc == kOk) rc = import(password.view());
    // InsertPKCS12Contents returns a rejected password before it handles a bag, so trying again
    // repeats no import. Other results, good or bad, are final.
    if (rc != kPasswordRejected || InputEnded()) return rc;
  }
  LogFormat(exceeded, static_cast<long>(kPasswordAttempts));
  return exhausted;
}

int ImportWithPasswords(CERTC_CTX ctx, const CmdArgs& args, uint8_t userType, std::string_view commandLinePassword,
                        const char* exceeded, int exhausted) {
  if (IsCommandLineMode(args.firstArg) && commandLinePassword.empty()) {
    LogMsg("\nPassword is required.");
    return kInvalidParameters;
  }
  return WithFilePassword(
      args,
      [&](std::string_view password) {
        return InsertPKCS12Contents(ctx, args.fileName.c_str(), password, userType, commandLinePassword);
      },
      exceeded, exhausted);
}

}  // namespace

int InsertPKCS12Contents(CERTC_CTX ctx, const char* PKCS12FileName, std::string_view password, uint8_t userType,
                         std::string_view userPassword) {
  Contents contents;
  int rc = ReadFile(ctx, PKCS12FileName, password, contents);
  if (rc == kPasswordRejected) return rc;
  Counts counts;
  unsigned int count = 0;
  if (rc == kOk) rc = C_GetPKCS12BagCount(contents.get(), &count);
  int firstFailure = rc;
  // rc does not change inside the loop, so a failed bag does not end it; aborted does. With three
  // bags of which the second fails without aborting, the third is still offered, errors is 1 and
  // the second's status is returned.
  for (unsigned int i = 0; rc == kOk && i < count && !counts.aborted; ++i) {
    PKCS12_BAG bag{};
    if (int got = C_GetPKCS12Bag(contents.get(), i, &bag); got != kOk) {
      LogFormat("\nInsertPKCS12Contents: C_GetListObjectEntry.  Error code = %ld", static_cast<long>(got));
      firstFailure = got;
      break;
    }
    if (int status = ImportBag(ctx, bag, userType, userPassword, counts); status != kOk) {
      ++counts.errors;
      if (firstFailure == kOk) firstFailure = status;
    }
  }
  ShowSummary(PKCS12FileName, userType, counts, firstFailure);
  // An earlier failure takes precedence. Otherwise an administrator import needs at least one pair
  // imported and none declined: 1 imported and 1 declined gives kCancelledByUser, 0 and 0 gives
  // kUserNotFound.
  if (firstFailure == kOk && userType == kAdministrator && (counts.keysImported == 0 || counts.keysRejected != 0))
    firstFailure = counts.keysRejected != 0 ? kCancelledByUser : kUserNotFound;
  return firstFailure;
}

int AddUsersFromPkcs12(CERTC_CTX ctx, const CmdArgs& args) {
  return ImportWithPasswords(ctx, args, kLocalUser, args.userPassword.view(),
                             "\nMaximum password entry attempts exceeded", kPasswordRejected);
}

// Exhausted attempts return kInvalidPassword here, where AddUsersFromPkcs12 returns
// kPasswordRejected. A context that cannot be had is reported as kInvalidCertContext whatever the
// cause.
int AdministratorFromPkcs12(const CmdArgs& args) {
  CERTC_CTX ctx = nullptr;
  if (SetDefaultContext(&ctx) != kOk) return kInvalidCertContext;
  return ImportWithPasswords(ctx, args, kAdministrator, args.adminPassword.view(),
                             "\nMaximum of %ld password entry attempts exceeded", kInvalidPassword);
}

}  // namespace guard::admin
