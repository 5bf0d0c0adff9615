/*
 * Brings users' public keys from the directory into the local user database. A single import reads
 * the entry, checks its key size and its issuer's signature, fetching the issuing administrator
 * first where that helps, then registers the certificate and stores the user last, so a failed
 * check leaves no new record for that user. The refresh walks the database and runs a similar
 * check for each user that came from the directory, then rewrites the record with the new key or
 * with its keys cleared. Both ways share the issuer check, the key replacement and the sealing of
 * the record, and both hand a status from step to step, where a non-zero one skips the rest.
 */
#include "keystore/directory_import.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/cert_context.h"
#include "core/codepage.h"
#include "core/data_area.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "keystore/wiped.h"
#include "pki/chain.h"
#include "pki/directory_reader.h"
#include "pki/directory_session.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "protect/rsa.h"

namespace guard {
namespace {

using directory::DirectoryEntry;

// Both limits are in bytes and both are accepted: 96 * 8 = 768 bits and 256 * 8 = 2048 bits.
constexpr int kMinModulusBytes = 96;
constexpr int kMaxModulusBytes = 256;
constexpr directory::EntryRoom kEntryRoom{kPublicKeySize, directory::kCertificateRoom};

// Counted per thread, so that imports running side by side do not use up each other's depth.
thread_local int t_importDepth = 0;

// Holds one level of nesting for the life of an import, so that each of its many returns gives the
// level back. A copy would lower the count without having raised it, hence none can be made.
class ImportDepth {
 public:
  ImportDepth() { ++t_importDepth; }
  ~ImportDepth() { --t_importDepth; }
  ImportDepth(const ImportDepth&) = delete;
  ImportDepth& operator=(const ImportDepth&) = delete;
};

int ReadEntry(std::string_view name, DirectoryEntry& entry) {
  directory::EntryRoom needed;
  return directory::ReadDirectoryEntry(name, kEntryRoom, entry, needed);
}

// The modulus size in bits of a key from the directory; 1167 outside 768
// to 2048 bits, also when its length cannot be determined.
int ModulusBits(Bytes publicKey, int& bits) {
  int bytes = 0;
  const int rc = GetPublicKeyModulusLen(publicKey.data(), static_cast<int>(publicKey.size()), &bytes);
  // Set on failure too, because the callers print it: a 64-byte modulus reports 512 bits along
  // with the error, and a length that was not filled in reports 0.
  bits = bytes * 8;
  return rc == kOk && bytes >= kMinModulusBytes && bytes <= kMaxModulusBytes ? kOk : kPublicKeyTooLong;
}

int ImportedModulusBits(Bytes publicKey, int& bits) {
  const int rc = ModulusBits(publicKey, bits);
  if (rc != kOk) {
    LogFormat("ImportUserFromLDAP():Error: Public key imported is %d bits, supported modulus lengths are %d to %d bits\n",
              bits, kMinModulusBytes * 8, kMaxModulusBytes * 8);
  }
  return rc;
}

// The name is converted to local text because it serves as a user id, both for the database lookup
// and for reading the issuer's own entry.
std::string IssuerOf(const DirectoryEntry& entry) {
  return directory::LocalText(entry.attributes.IssuerName, entry.attributes);
}

bool IsAdministratorEntry(const DirectoryEntry& entry) {
  return directory::NumberOf(entry.attributes.AdminFlag) == kAdministratorEntry;
}

// The statuses after which the entry's administrator is imported (or its
// key refreshed) before the entry is checked again.
bool NeedsAdministratorFirst(int rc) {
  return rc == kNotSignedByUser || rc == kMessageModified || rc == kUserNotFound || rc == kUserRevoked;
}

// The lengths are compared first, so memcmp runs over equal sizes only. A negative stored length
// turns into a huge size_t and matches no key.
bool SameKey(const UREC& user, Bytes key) {
  return static_cast<size_t>(user.publ_klen) == key.size() && std::memcmp(user.publ_key, key.data(), key.size()) == 0;
}

// The whole field is cleared before the copy, so that a short key leaves no tail of a longer one
// behind it. The key must fit publ_key.
void TakeKey(UREC& user, Bytes key, int bits) {
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memcpy(user.publ_key, key.data(), key.size());
  user.publ_klen = static_cast<int16_t>(key.size());
  user.rsaModulusSize = static_cast<int16_t>(bits);
}

// Writes the user under the key made from its id. `exists` has to match the database, as an insert
// of a present key and an update of a missing one are both refused. kUpdatedNotCached counts as
// success.
int Seal(const UREC& user, bool exists, CLN_HND handle) {
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  KEY key;
  int rc = GetRandomKeyIV(*databaseKey);
  if (rc == kOk && !MakeUserKey(UserIdOf(user), key)) rc = kUserNotFound;
  Wiped<CLN_REC> rec;
  if (rc == kOk) rc = SealUserRecord(user, *databaseKey, *rec);
  if (rc != kOk) return rc;
  rc = exists ? UpdateRec(*rec, key, handle) : InsertRec(*rec, key, handle);
  return rc == kUpdatedNotCached ? kOk : rc;
}

// Stores the foreign user of an entry that passed its checks: a new record,
// or with `mayUpdate` the key of an existing foreign user. An entry marked
// as an administrator's makes its user a known administrator.
int StoreForeignUser(std::string_view id, const DirectoryEntry& entry, int bits, bool mayUpdate, CLN_HND handle,
                     UREC& user) {
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  KEY key;
  int rc = GetRandomKeyIV(*databaseKey);
  if (rc != kOk) return rc;
  if (!MakeUserKey(id, key)) return kUserNotFound;
  // Status 0 means that `user` now holds the stored record, which the type check and the key
  // replacement below work on.
  const bool exists = UniqueUserID(key, user, *databaseKey, handle) == kOk;
  if (exists && !mayUpdate) return kDuplicateKey;
  if (exists && user.uType != kForeignUser) {
    LogFormat("\nImportUserFromLDAP: <%s> is no foreign user and is not changed\n", std::string(id).c_str());
    return kInvalidUpdateRequest;
  }
  if (!exists) {
    // Starting from zeros leaves the private key, the password and all fields not set here empty.
    std::memset(&user, 0, sizeof user);
    id.copy(user.user_id, id.size());
    user.uType = kForeignUser;
    SetLocalCharSetID(&user.chrSetID);
    user.ccsid = static_cast<int32_t>(getLocalCCSID());
  }
  TakeKey(user, entry.publicKey, bits);
  // This mark is what the refresh selects records by. It also brings a withdrawn administrator
  // back into use when its key is imported again.
  user.status1 = kStatusFromDirectory;
  if (rc = Seal(user, exists, handle); rc != kOk) return rc;
  // The administrator is made known only after its record is written, so a failed write adds none.
  return IsAdministratorEntry(entry) ? AddForeignAdmin(id) : kOk;
}

// Imports, or refreshes the key of, the administrator `id`: its own entry
// must be marked as an administrator's and be vouched for by an
// administrator known already (no deeper: that one is never imported here).
int ImportAdministrator(const std::string& id, CLN_HND handle) {
  DirectoryEntry entry;
  int rc = ReadEntry(id, entry);
  if (rc != kOk) return rc;
  if (!IsAdministratorEntry(entry)) {
    LogFormat("\nImportUserFromLDAP: the entry of <%s> is no administrator's\n", id.c_str());
    return kNotSignedByUser;
  }
  int bits = 0;
  // Calling VerifyEntryIssuer directly is what ends the chain: if A signed B, B signed the user
  // and neither is known here, the import of B stops with kUserNotFound for A.
  if (rc = VerifyEntryIssuer(entry, handle); rc == kOk) rc = ImportedModulusBits(entry.publicKey, bits);
  Wiped<UREC> admin;
  return rc == kOk ? StoreForeignUser(id, entry, bits, true, handle, *admin) : rc;
}

// Checks the entry's signature, importing its administrator first when the
// administrator is missing here or its stored key does not verify it.
int VerifyWithAdministrator(const DirectoryEntry& entry, CLN_HND handle) {
  int rc = VerifyEntryIssuer(entry, handle);
  if (!NeedsAdministratorFirst(rc)) return rc;
  if (rc = ImportAdministrator(IssuerOf(entry), handle); rc != kOk) return rc;
  // The second check decides. A freshly imported administrator may still not have made this
  // signature, and that status then goes to the caller without another try.
  return VerifyEntryIssuer(entry, handle);
}

// The entry's certificate, validated as a user's certificate and registered
// with the entry's trust flag, which its signature covers.
int RegisterEntryCertificate(CERTC_CTX ctx, const DirectoryEntry& entry, const char* who, pki::CertObject& cert) {
  int rc = pki::LoadCertificate(ctx, entry.certificate, cert);
  if (rc == kOk) {
    rc = VerifyCertificateOrCRL(ctx, cert.get(), nullptr, nullptr, nullptr, kTrustAnyTrusted, kVerifyAll, nullptr);
  }
  if (rc == certs::StatusOf(certs::Fault::kPathNotFound)) {
    LogMsg("\nUser certificate could not be verified");
    return rc;
  }
  if (rc != kOk) {
    LogFormat("\n%s: VerifyCertificateOrCRL(user).  Error code = %ld", who, static_cast<long>(rc));
    return rc;
  }
  // Flags that the signature does not cover count for nothing, and the certificate is then
  // registered with trust 0.
  const int trust = directory::CoversFlags(entry.attributes) ? static_cast<int>(directory::NumberOf(entry.attributes.TrustFlag)) : 0;
  return RegisterCertificatesFrom(ctx, cert.get(), trust, kUserCertificate,
                                  static_cast<int>(directory::NumberOf(entry.attributes.AVAFlag)), CERT_ORIGIN_DIRECTORY);
}

int DefaultContext(CERTC_CTX& ctx) { return SetDefaultContext(&ctx) == kOk ? kOk : kInvalidCertContext; }

// The refresh's check of one user: 0 when the directory's key is the
// stored one, or verifies (`entry` then holds it).
int GetUserFromLDAP(const UREC& user, DirectoryEntry& entry, CLN_HND issuerHandle, int& bits) {
  int rc = ReadEntry(UserIdOf(user), entry);
  if (rc != kOk) return rc;
  if (rc = ModulusBits(entry.publicKey, bits); rc != kOk) {
    LogFormat("GetUserFromLDAP():Invalid user modulus size (%d-byte) from GetPublicKeyModulusLen rc(%d)\n", bits / 8,
              rc);
    return rc;
  }
  // An unchanged key needs no signature check, since nothing is taken over from the entry.
  if (SameKey(user, entry.publicKey)) return kOk;
  rc = VerifyEntryIssuer(entry, issuerHandle);
  // Reported as kUserNotFound, a status for which RefreshUser neither imports the administrator
  // nor revokes the user.
  if (rc == kUserRevoked) {
    LogFormat("\nIssuer <%s> has been revoked", IssuerOf(entry).c_str());
    return kUserNotFound;
  }
  if (rc != kOk || entry.certificate.empty()) return rc;
  CERTC_CTX ctx = nullptr;
  pki::CertObject cert;
  if (rc = DefaultContext(ctx); rc == kOk) rc = RegisterEntryCertificate(ctx, entry, "GetUserFromLDAP", cert);
  return rc;
}

// The zero key length has a second effect: later refreshes pass over the record, because they want
// a positive one.
void Revoke(UREC& user) {
  user.publ_klen = 0;
  user.priv_klen = 0;
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memset(user.priv_key, 0, sizeof user.priv_key);
  std::memset(user.password, 0, sizeof user.password);
  user.status1 = kStatusWithdrawn;
  user.rsaModulusSize = 0;
}

void RefreshUser(UREC& user, CLN_HND writeHandle, CLN_HND issuerHandle) {
  const std::string id(UserIdOf(user));
  DirectoryEntry entry;
  int bits = 0;
  int rc = GetUserFromLDAP(user, entry, issuerHandle, bits);
  if (rc == kNotSignedByUser || rc == kMessageModified) {
    // The first check has already filled `entry`, so its issuer can be read here. The check that
    // follows reads the entry again.
    rc = ImportAdministrator(IssuerOf(entry), issuerHandle);
    if (rc == kOk) rc = GetUserFromLDAP(user, entry, issuerHandle, bits);
  }
  // With status 0 and an unchanged key neither branch applies, and the record is written back as
  // it was. A failure other than kLdapNoSuchObject skips the write and leaves the stored record
  // alone.
  if (rc == kOk && !SameKey(user, entry.publicKey)) {
    LogFormat("\nUpdating public key for user <%s> in local database\n", id.c_str());
    TakeKey(user, entry.publicKey, bits);
  } else if (rc == kLdapNoSuchObject) {
    LogFormat("\nRevoking user <%s> in local database\n", id.c_str());
    Revoke(user);
    rc = kOk;
  }
  if (rc == kOk) rc = Seal(user, true, writeHandle);
  if (rc == kOk) return;
  if (rc != kUpdatedNotCached) LogFormat("\nImport error = %ld", static_cast<long>(rc));
  LogFormat("\nError importing keys from LDAP <%s>", id.c_str());
}

// One non-zero byte among the first kKeyBufSize makes it an ordinary record, which the refresh
// then tries to open.
bool IsMasterRecord(const CLN_REC& rec) {
  for (size_t i = 0; i < kKeyBufSize; ++i) {
    if (rec.recBuf[i] != 0) return false;
  }
  return true;
}

}  // namespace

int VerifyEntryIssuer(const DirectoryEntry& entry, CLN_HND handle) {
  const std::string issuer = IssuerOf(entry);
  if (issuer.empty()) return kUserNotFound;
  Wiped<UREC> admin;
  int rc = RetrieveUserID(issuer, *admin, handle);
  if (rc != kOk) return rc;
  // The local administrator is accepted by its type alone, a foreign user only when it is listed
  // as a foreign administrator, and a user of another type never.
  bool known = admin->uType == kAdministrator;
  if (!known && admin->uType == kForeignUser && (rc = IsForeignAdmin(issuer, known)) != kOk) return rc;
  if (!known) return kNotSignedByUser;
  return directory::VerifyEntrySignature(entry, Bytes(admin->publ_key, static_cast<size_t>(admin->publ_klen)),
                                         admin->rsaModulusSize);
}

int ImportUserFromLDAP(std::string_view userId, UREC* user, CLN_HND handle, CERT_OBJ certObject, int) {
  // Tested before this import is counted: with a limit of 3, depths 0, 1 and 2 go ahead and a
  // fourth nested import is refused.
  if (t_importDepth >= kMaxImportDepth) {
    LogFormat("\nImportUserFromLDAP: imports nested too deep for <%s>\n", std::string(userId).c_str());
    return kUserNotFound;
  }
  ImportDepth depth;
  PPLRDAT area = nullptr;
  if (int rc = SetStaticArea(&area, 1); rc != kOk) return rc;
  DirectoryEntry entry;
  int rc = ReadEntry(userId, entry);
  int bits = 0;
  if (rc == kOk) rc = ImportedModulusBits(entry.publicKey, bits);
  if (rc == kOk) rc = VerifyWithAdministrator(entry, handle);
  CERTC_CTX ctx = nullptr;
  pki::CertObject cert;
  // The assignment inside the condition keeps a failed context in rc, so that the steps below are
  // skipped as well.
  if (rc == kOk && !entry.certificate.empty() && (rc = DefaultContext(ctx)) == kOk) {
    rc = RegisterEntryCertificate(ctx, entry, "GetPublicKey", cert);
  }
  if (rc == kOk && user != nullptr) rc = StoreForeignUser(userId, entry, bits, false, handle, *user);
  // An entry without a certificate still gives status 0, and certObject is then left as the caller
  // passed it.
  if (rc == kOk && certObject != nullptr && cert) rc = CopyCertObject(cert.get(), certObject);
  return rc;
}

int RefreshForeignKeysFromLDAP() {
  const char* address = nullptr;
  int port = 0;
  int rc = directory::GetLDAPAddressAndPort(&address, &port, nullptr);
  if (rc == kLdapNotConfigured) return kOk;
  if (rc != kOk) return rc;
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  rc = GetRandomKeyIV(*databaseKey);
  if (rc == kUserNotFound) return kOk;
  // The scan and the writes go through different handles, so that writing
  // does not move the scan.
  DatabaseHandle read, write, issuer;
  if (rc == kOk) rc = read.Open();
  if (rc == kOk) rc = write.Open();
  if (rc == kOk) rc = issuer.Open();
  if (rc != kOk) return rc;
  Wiped<CLN_REC> rec;
  Wiped<UREC> user;
  // A lookup or write changes the last request of its handle, after which DBGetNext would start
  // again at slot 0. The reading handle is therefore used for nothing but this scan.
  for (rc = GetFirst(*rec, read.get()); rc == kOk; rc = GetNext(*rec, read.get())) {
    // A record that does not open is passed over, so that it cannot stop the refresh of the
    // others.
    if (IsMasterRecord(*rec) || OpenUserRecord(*rec, *databaseKey, *user) != kOk) continue;
    const bool fromDirectory = user->status1 == kStatusFromDirectory || user->status1 == kStatusWithdrawn;
    if (user->user_id[0] == '\0' || user->uType != kForeignUser || !fromDirectory || user->publ_klen <= 0) continue;
    RefreshUser(*user, write.get(), issuer.get());
  }
  std::fflush(stdout);
  return rc == kEndOfFile ? kOk : rc;
}

}  // namespace guard
