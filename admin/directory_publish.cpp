// Publication of users' public keys in the directory and their withdrawal.
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/command_line.h"
#include "admin/directory.h"
#include "admin/exports.h"
#include "admin/record_io.h"
#include "core/codepage.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"
#include "pki/cert_context.h"
#include "pki/databases.h"
#include "pki/directory_reader.h"
#include "pki/directory_session.h"
#include "pki/directory_text.h"
#include "pki/toolkit.h"

namespace guard::admin {
namespace {

constexpr uint8_t kFromCertificate = 1;
constexpr unsigned int kCertificateStart = 16384;

std::string IdOf(const UREC& user) { return std::string(UserIdOf(user)); }

Bytes PublicKeyOf(const UREC& user) { return {user.publ_key, static_cast<size_t>(user.publ_klen)}; }

// The administrator's private key, for the entry's signatures.
int AdministratorKey(Wiped<uint8_t[kPrivateKeySize]>& key, int& keyLength, int16_t& modulusBits,
                     std::string& adminID) {
  Wiped<char[kUserIdSize]> id;
  Wiped<char[kPasswordSize]> password;
  int rc = GetAdminID(*id, *password, nullptr, nullptr);
  if (rc != kOk) {
    LogFormat("\nWritePublicKeyToLDAP:Control init failure (1) rc = <%i>\n", rc);
    return rc;
  }
  adminID = *id;
  rc = GetPrivateKey(*id, *password, *key, &keyLength, &modulusBits);
  if (rc != kOk) LogFormat("\nWritePublicKeytoLDAP:Control init failure (2) (%s)\n", ErrorMsg(rc));
  return rc;
}

int SignedAttributes(const directory::EntryContent& content, std::vector<directory::EntryAttribute>& attributes) {
  PLRPUBLICKEYATTRIBUTES record;
  int rc = directory::AttributeRecord(content, record);
  if (rc != kOk) return rc;
  Wiped<uint8_t[kPrivateKeySize]> key;
  int keyLength = 0;
  int16_t modulusBits = 0;
  std::string adminID;
  if (rc = AdministratorKey(key, keyLength, modulusBits, adminID); rc != kOk) return rc;
  directory::EntrySignatures signatures;
  rc = directory::SignEntry(record, Bytes(*key, static_cast<size_t>(keyLength)), modulusBits, signatures);
  if (rc != kOk) {
    LogFormat("\nWritePublicKeytoLDAP:Control init failure (3) (%s)\n", ErrorMsg(rc));
    return rc;
  }
  attributes = directory::EntryAttributes(content, record, signatures);
  return kOk;
}

// The certificate of a user whose key came with one, from the untrusted
// database.
int UserCertificate(std::string_view userID, std::vector<uint8_t>& der) {
  CERTC_CTX ctx = nullptr;
  if (int rc = SetDefaultContext(&ctx); rc != kOk) {
    LogFormat("\nExportToLDAP: SetDefaultContext.  Error code = %ld", static_cast<long>(rc));
    return kInvalidCertContext;
  }
  SERVICE bound = nullptr;
  int rc = RegisterDefaultDBs(&ctx, &bound, 0);
  pki::Binding db(bound);
  if (rc != kOk) {
    LogFormat("\nExportToLDAP: C_BindService(UntrustedDB).  Error code = %ld", static_cast<long>(rc));
    return kLdapWriteFailed;
  }
  const std::string id(userID);
  der.assign(kCertificateStart, 0);
  for (;;) {
    unsigned char* out = der.data();
    auto length = static_cast<unsigned int>(der.size());
    rc = RetrieveCertificate(ctx, id.c_str(), nullptr, 0, 0, db.get(), &out, &length);
    if (rc == kOutputTooShort && length > der.size()) {
      der.assign(length, 0);
      continue;
    }
    if (rc == kOk) der.resize(length);
    break;
  }
  if (rc != kOk) {
    LogFormat("\nExportToLDAP: RetrieveCertificate.  Error code = %ld", static_cast<long>(rc));
    return kLdapWriteFailed;
  }
  return kOk;
}

// The checks of a user to publish, in order, the last that applies winning.
int Publishable(const UREC& user) {
  int rc = kOk;
  if (user.uType == kAdministrator && user.pkiStatus != kFromCertificate) rc = kAdminExportViaA;
  // Foreign users are published by their own administrators.
  if (user.status1 == kStatusFromDirectory || user.uType == kForeignUser) rc = kForeignExportUnsupported;
  if (user.publ_klen == 0) rc = kUserRevoked;
  return rc;
}

int PublishOne(UREC& user, std::string_view adminID, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle) {
  const std::string id = IdOf(user);
  int rc = Publishable(user);
  if (rc != kOk) return rc;
  if (user.status1 == kStatusPublished) {
    rc = DeletePublicKeyFromLDAP(id);
    if (rc != kOk && rc != kLdapNoSuchObject) {
      LogFormat("Unable to delete existing user<%s> from LDAP\n", id.c_str());
      return rc;
    }
  }
  std::vector<uint8_t> certificate;
  const bool withCertificate = user.pkiStatus == kFromCertificate;
  if (withCertificate && (rc = UserCertificate(id, certificate)) != kOk) return rc;
  rc = WritePublicKeyToLDAP(id, adminID, PublicKeyOf(user), getLocalCCSID(), certificate, 0,
                            withCertificate ? user.uType : 0, withCertificate ? user.userNameAVA : 0);
  if (rc != kOk) return kLdapWriteFailed;
  user.status1 = kStatusPublished;
  Wiped<CLN_REC> rec;
  KEY key;
  rc = MakeUserKey(id, key) ? SealUserRecord(user, databaseKey, *rec) : kUserNotFound;
  if (rc == kOk) rc = UpdateRec(*rec, key, handle);
  if (rc == kUpdatedNotCached) rc = kOk;
  if (rc == kOk) LogFormat("   (LW)%s\n", id.c_str());
  return rc;
}

// The directory compares entry names without case and with blanks folded,
// and takes only UTF-8: the refusals an id meets for that, in words.
void ExplainRefusedId(std::string_view id, int rc) {
  const std::string text(id);
  if (rc == LDAP_ALREADY_EXISTS) {
    LogFormat("\nThe directory already holds an entry for <%s>, or for an id it takes for the same one: ids "
              "published to a shared directory must differ in more than case and blanks.\n",
              text.c_str());
  } else if (rc == LDAP_INVALID_DN_SYNTAX || rc == LDAP_INVALID_SYNTAX) {
    LogFormat("\nThe directory refused the id <%s>: ids published to a directory must be UTF-8.\n", text.c_str());
  }
}

}  // namespace

int DirectorySettings() {
  const char* address = nullptr;
  int port = 0;
  return directory::GetLDAPAddressAndPort(&address, &port, nullptr);
}

int CheckDirectoryConnection() {
  const char* address = nullptr;
  int port = 0;
  const int rc = directory::CheckLDAPConnection(&address, &port);
  if (rc == kOk) LogFormat("LDAP Repository Address = %s, Port Number = %ld\n", address, static_cast<long>(port));
  return rc;
}

int WritePublicKeyToLDAP(std::string_view subjectName, std::string_view issuerName, Bytes publicKey,
                         long localCodePage, Bytes certificate, uint32_t trustFlag, uint32_t adminFlag,
                         uint32_t avaFlag) {
  directory::Session session;
  int rc = directory::OpenAsWriter("WritePublicKeyToLDAP", true, session);
  if (rc != kOk) return rc;
  directory::EntryContent content;
  content.name = AsBytes(subjectName);
  content.issuer = issuerName;
  content.publicKey = publicKey;
  content.ccsid = static_cast<uint32_t>(localCodePage);
  content.certificate = certificate;
  content.trustFlag = trustFlag;
  content.adminFlag = adminFlag;
  content.avaFlag = avaFlag;
  std::vector<directory::EntryAttribute> attributes;
  std::string dn;
  rc = directory::FormatDN(directory::EntryNameOf(content), dn);
  if (rc == kOk) rc = SignedAttributes(content, attributes);
  if (rc != kOk) return rc;
  rc = directory::AddEntry(session.get(), dn, attributes);
  ExplainRefusedId(subjectName, rc);
  if (rc != kOk && rc != kLdapNoSuchObject && rc != LDAP_ALREADY_EXISTS) {
    LogFormat("\nWritePublicKeyToLDAP:LDAP add s returns <%i>\n", rc);
    directory::report_ldap_error("LDAP add s", rc);
  }
  return rc;
}

int DeletePublicKeyFromLDAP(std::string_view subjectName) {
  directory::Session session;
  int rc = directory::OpenAsWriter("DeletePublicKeyFromLDAP", false, session);
  std::string dn;
  if (rc == kOk) rc = directory::FormatDN(subjectName, dn);
  Wiped<char[kUserIdSize]> adminID;
  if (rc == kOk) rc = GetAdminID(*adminID, nullptr, nullptr, nullptr);
  if (rc != kOk) return rc;
  // The entry under that name may be another system's that the directory
  // takes for the same (DORA for dora): only an entry of exactly this id,
  // published by this system's administrator, is deleted.
  const std::string ours = "(&(pelorineSubjectName=" + directory::HexOf(AsBytes(subjectName)) +
                           ")(pelorineIssuerName=" + directory::HexOf(AsBytes(std::string_view(*adminID))) + "))";
  rc = directory::DeleteEntry(session.get(), dn, ours);
  if (rc == LDAP_ASSERTION_FAILED) {
    LogFormat("\nDeletePublicKeyFromLDAP: the entry <%s> is not this system's: it is left as it is\n", dn.c_str());
    return kLdapNoSuchObject;
  }
  if (rc != kOk) {
    LogFormat("\nDeletePublicKeyFromLDAP:LDAP delete s returned <%i>\n", rc);
    directory::report_ldap_error("LDAP delete s", rc);
  }
  return rc;
}

int PublishRegisteredUser(UREC& user, bool withdrawFirst, Bytes certificate, uint32_t trustFlag) {
  // Without a directory nothing is asked of the database.
  if (DirectorySettings() == kLdapNotConfigured) return kOk;
  const std::string id = IdOf(user);
  Wiped<char[kUserIdSize]> adminID;
  int rc = GetAdminID(*adminID, nullptr, nullptr, nullptr);
  if (rc != kOk) return rc;
  if (withdrawFirst) {
    rc = DeletePublicKeyFromLDAP(id);
    if (rc != kOk && rc != kLdapNoSuchObject && rc != kLdapNotConfigured) rc = kLdapDeleteFailed;
  }
  if (rc == kOk || rc == kLdapNoSuchObject) {
    const bool fromKeyBag = !certificate.empty();
    rc = WritePublicKeyToLDAP(id, *adminID, PublicKeyOf(user), getLocalCCSID(), certificate, trustFlag,
                              fromKeyBag ? user.uType : 0u, fromKeyBag ? static_cast<uint32_t>(user.userNameAVA) : 0u);
    if (rc == kOk) {
      LogFormat("\nUser public key <%s> exported to LDAP", id.c_str());
      user.status1 = kStatusPublished;
    }
  }
  if (rc == kOk || rc == kLdapNotConfigured) return kOk;
  LogFormat("\nUser public key <%s> not exported to LDAP. Return code=%ld.", id.c_str(), static_cast<long>(rc));
  LogFormat("\nUser <%s> not added to user key database", id.c_str());
  return kLdapWriteFailed;
}

int WithdrawUser(UREC& user) {
  const std::string id = IdOf(user);
  const int rc = DeletePublicKeyFromLDAP(id);
  if (rc == kLdapNotConfigured) return kOk;
  if (rc != kOk && rc != kLdapNoSuchObject) {
    LogFormat("User ID <%s> not deleted in LDAP repository. rc=%ld.\n", id.c_str(), static_cast<long>(rc));
    LogMsg("Please retry using plr_adm -d when LDAP connection available.\n");
    return rc;
  }
  if (rc == kOk) {
    LogFormat("User ID <%s> successfully deleted in LDAP repository\n", id.c_str());
  } else {
    LogFormat("User ID <%s> has no entry of this system in the LDAP repository: nothing deleted there\n", id.c_str());
  }
  user.status1 = kStatusWithdrawn;
  return kOk;
}

int ExportToLDAP(const std::vector<IDText>& uList, const uint8_t databaseKey[kDatabaseKeySize]) {
  DbHandle handle;
  Wiped<char[kUserIdSize]> adminID;
  int rc = handle.Open();
  if (rc == kOk) rc = GetAdminID(*adminID, nullptr, databaseKey, nullptr);
  if (rc != kOk) return rc;
  int published = 0;
  int last = kOk;
  Wiped<CLN_REC> rec;
  Wiped<UREC> user;
  for (const IDText& id : uList) {
    KEY key;
    rc = MakeUserKey(id.view(), key) ? RetrieveRec(*rec, key, handle.get()) : kUserNotFound;
    if (rc == kOk) {
      // A record that cannot be decrypted stops the publication.
      if (rc = OpenUserRecord(*rec, databaseKey, *user); rc != kOk) return rc;
      rc = PublishOne(*user, *adminID, databaseKey, handle.get());
    }
    if (rc == kOk) {
      ++published;
    } else {
      LogFormat("Could not export user %s - %s\n", id.c_str(), ErrorMsg(rc));
    }
    last = rc;
  }
  return published == 0 ? kNoEligibleUsers : last;
}

int UsersToLDAP(std::string_view userID, const uint8_t databaseKey[kDatabaseKeySize]) {
  std::vector<IDText> uList;
  int rc = ChooseUsers(kActPublish, userID, uList, databaseKey);
  if (rc != kOk || uList.empty()) return rc;
  LogMsg("\nExporting following user(s) to LDAP");
  LogMsg("\n");
  rc = ExportToLDAP(uList, databaseKey);
  if (rc == kOk) LogMsg("\nUser ID(s) exported to LDAP successfully.\n");
  return rc;
}

}  // namespace guard::admin
