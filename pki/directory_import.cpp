#include "pki/directory_import.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/area_lookup.h"
#include "core/codepage.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "keystore/voucher.h"
#include "keystore/user_id.h"
#include "core/wiped.h"
#include "pki/area_view.h"
#include "pki/cert_context.h"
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

constexpr int kMinModulusBytes = 96;
constexpr int kMaxModulusBytes = 256;
constexpr directory::EntryRoom kEntryRoom{kPublicKeySize, directory::kCertificateRoom};

// A value too long for its room is refused with a line that says which:
// a public key longer than any key of at most 2048 bits is 1167.
int ReadEntry(std::string_view name, DirectoryEntry& entry) {
  directory::EntryRoom needed;
  const int rc = directory::ReadDirectoryEntry(name, kEntryRoom, entry, needed);
  if (rc != kOutputTooShort) return rc;
  const std::string id(name);
  if (needed.publicKey != 0) {
    LogFormat("ImportUserFromLDAP():Error: the public key of <%s> is %zu bytes, longer than any key of at most %d bits\n",
              id.c_str(), needed.publicKey, kMaxModulusBytes * 8);
    return kPublicKeyTooLong;
  }
  LogFormat("ImportUserFromLDAP():Error: the certificate of <%s> is longer than %zu bytes\n", id.c_str(),
            kEntryRoom.certificate);
  return rc;
}

// The modulus size in bits of a key from the directory; 1167 outside 768
// to 2048 bits, also when its length cannot be determined.
int ModulusBits(Bytes publicKey, int& bits) {
  int bytes = 0;
  const int rc = GetPublicKeyModulusLen(publicKey.data(), static_cast<int>(publicKey.size()), &bytes);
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

std::string IssuerOf(const DirectoryEntry& entry) {
  return directory::LocalText(entry.attributes.IssuerName, entry.attributes);
}

int VerifyWith(const DirectoryEntry& entry, const UREC& admin) {
  return directory::VerifyEntrySignature(entry, Bytes(admin.publ_key, static_cast<size_t>(admin.publ_klen)),
                                         admin.rsaModulusSize);
}

bool SameKey(const UREC& user, Bytes key) {
  return static_cast<size_t>(user.publ_klen) == key.size() && std::memcmp(user.publ_key, key.data(), key.size()) == 0;
}

void TakeKey(UREC& user, Bytes key, int bits) {
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memcpy(user.publ_key, key.data(), key.size());
  user.publ_klen = static_cast<int16_t>(key.size());
  user.rsaModulusSize = static_cast<int16_t>(bits);
}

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

// Stores the new foreign user of an entry that passed its checks, with the
// administrator who vouched for it. Nothing read from the directory makes
// anyone an administrator here.
int StoreForeignUser(std::string_view id, const DirectoryEntry& entry, int bits, CLN_HND handle, UREC& user) {
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  KEY key;
  int rc = GetRandomKeyIV(*databaseKey);
  if (rc != kOk) return rc;
  if (!MakeUserKey(id, key)) return kUserNotFound;
  if (UniqueUserID(key, user, *databaseKey, handle) == kOk) return kDuplicateKey;
  if (rc = CheckNewUserId(id, handle); rc != kOk) return rc;
  std::memset(&user, 0, sizeof user);
  id.copy(user.user_id, id.size());
  user.uType = kForeignUser;
  SetLocalCharSetID(&user.chrSetID);
  user.ccsid = static_cast<int32_t>(getLocalCCSID());
  TakeKey(user, entry.publicKey, bits);
  user.status1 = kStatusFromDirectory;
  RecordVoucher(user, IssuerOf(entry));
  return Seal(user, false, handle);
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
  const int trust = directory::CoversFlags(entry.attributes) ? static_cast<int>(directory::NumberOf(entry.attributes.TrustFlag)) : 0;
  return RegisterCertificatesFrom(ctx, cert.get(), trust, kUserCertificate,
                                  static_cast<int>(directory::NumberOf(entry.attributes.AVAFlag)), CERT_ORIGIN_DIRECTORY);
}

int DefaultContext(CERTC_CTX& ctx) { return SetDefaultContext(&ctx) == kOk ? kOk : kInvalidCertContext; }

// What the directory says of a user already here: her entry, which the
// refresh takes; her entry gone, which revokes her; or an answer it cannot
// take, which leaves her as she is.
enum class Verdict { kHers, kGone, kRefused };

// A user's entry is the one of exactly her id (the reader makes sure of
// that) whose signer is the administrator who vouched for her: an entry
// naming anyone else is another's, and hers is gone. An entry that names
// her administrator but does not verify is refused. A user imported before
// vouchers were kept may be any known administrator's: an entry naming
// someone else is not hers; one of a known administrator counts only with
// the key she has, and gives no voucher (this system's administrator
// confirms one by importing her again).
Verdict Judge(const UREC& user, const DirectoryEntry& entry, CLN_HND issuerHandle) {
  const std::string id(UserIdOf(user));
  const std::string issuer = IssuerOf(entry);
  if (Vouched(user) && !VouchedBy(user, issuer)) {
    LogFormat("\nThe entry of <%s> names <%s>, who did not vouch for this user: not hers, her entry is gone\n",
              id.c_str(), issuer.c_str());
    return Verdict::kGone;
  }
  Wiped<UREC> admin;
  int rc = KnownAdministrator(issuer, issuerHandle, *admin);
  if (!Vouched(user) && (rc == kUserNotFound || rc == kNotSignedByUser)) {
    LogFormat("\nThe entry of <%s> names <%s>, no administrator known here: not hers, her entry is gone\n",
              id.c_str(), issuer.c_str());
    return Verdict::kGone;
  }
  if (rc == kOk) rc = VerifyWith(entry, *admin);
  if (rc == kUserRevoked) {
    LogFormat("\nIssuer <%s> has been revoked: the entry of <%s> is refused\n", issuer.c_str(), id.c_str());
    return Verdict::kRefused;
  }
  if (rc != kOk) {
    LogFormat("\nRefusing the entry of <%s>: its signature by <%s> does not verify (%d)\n", id.c_str(),
              issuer.c_str(), rc);
    return Verdict::kRefused;
  }
  if (!Vouched(user) && !SameKey(user, entry.publicKey)) {
    LogFormat("\nRefusing the changed key of <%s> from <%s>: nothing records who vouched for this user; delete the "
              "user and let a look-up import her again to confirm an administrator\n",
              id.c_str(), issuer.c_str());
    return Verdict::kRefused;
  }
  return Verdict::kHers;
}

// A changed key of her entry: 0 when it may be taken (`bits` its modulus
// size), else the refusal (logged).
int CheckNewKey(const UREC& user, const DirectoryEntry& entry, int& bits) {
  if (int rc = ModulusBits(entry.publicKey, bits); rc != kOk) {
    LogFormat("GetUserFromLDAP():Invalid user modulus size (%d-byte) from GetPublicKeyModulusLen rc(%d)\n", bits / 8,
              rc);
    return rc;
  }
  if (SameKey(user, entry.publicKey) || entry.certificate.empty()) return kOk;
  CERTC_CTX ctx = nullptr;
  pki::CertObject cert;
  int rc = DefaultContext(ctx);
  if (rc == kOk) rc = RegisterEntryCertificate(ctx, entry, "GetUserFromLDAP", cert);
  return rc;
}

void Revoke(UREC& user) {
  user.publ_klen = 0;
  user.priv_klen = 0;
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memset(user.priv_key, 0, sizeof user.priv_key);
  std::memset(user.password, 0, sizeof user.password);
  user.status1 = kStatusWithdrawn;
  user.rsaModulusSize = 0;
}

// Answers after which the rest of the scan would fare no better: the
// directory cannot be reached, did not answer in time, does not hold the
// users' container, or cannot be spoken to over TLS when TLS is asked for;
// or the refresh was stopped.
bool EndsTheScan(int rc) {
  return rc == kLdapOpenFailure || rc == kLdapContainerMissing || rc == kLdapTlsFailed ||
         directory::Unreachable(rc) || rc == directory::kDirectoryStopped;
}

// What the refresh did with the users it reached.
struct Tally {
  int checked = 0;  // her entry taken, or her entry gone
  int refused = 0;  // left as she is: an answer or entry it could not take
  int revoked = 0;  // of the checked, those whose entry is gone
};

// Brings one user up to date and counts her: only her own entry gone
// revokes her; an answer that cannot be taken is logged and changes
// nothing. Returns the read's status when it ends the scan, else 0. A
// stop asked before the user's record is written leaves it as it is.
int RefreshUser(UREC& user, CLN_HND writeHandle, CLN_HND issuerHandle, Tally& tally) {
  if (directory::StopAsked()) return directory::kDirectoryStopped;
  const std::string id(UserIdOf(user));
  DirectoryEntry entry;
  int rc = ReadEntry(id, entry);
  if (EndsTheScan(rc)) return rc;
  if (directory::StopAsked()) return directory::kDirectoryStopped;
  Verdict verdict = rc == kLdapNoSuchObject ? Verdict::kGone : Verdict::kRefused;
  if (rc == kOk) verdict = Judge(user, entry, issuerHandle);
  int bits = 0;
  if (verdict == Verdict::kHers && (rc = CheckNewKey(user, entry, bits)) != kOk) verdict = Verdict::kRefused;
  if (verdict == Verdict::kRefused) {
    if (rc != kOk) LogFormat("\nImport error = %ld", static_cast<long>(rc));
    LogFormat("\nError importing keys from LDAP <%s>: the user is left as she is\n", id.c_str());
    ++tally.refused;
    return kOk;
  }
  const bool gone = verdict == Verdict::kGone;
  if (gone) {
    LogFormat("\nRevoking user <%s> in local database\n", id.c_str());
    Revoke(user);
  } else if (!SameKey(user, entry.publicKey)) {
    LogFormat("\nUpdating public key for user <%s> in local database\n", id.c_str());
    TakeKey(user, entry.publicKey, bits);
  }
  if (rc = Seal(user, true, writeHandle); rc != kOk) {
    LogFormat("\nImport error = %ld", static_cast<long>(rc));
    LogFormat("\nError importing keys from LDAP <%s>", id.c_str());
    ++tally.refused;
    return kOk;
  }
  ++tally.checked;
  if (gone) ++tally.revoked;
  return kOk;
}

bool IsMasterRecord(const CLN_REC& rec) {
  for (size_t i = 0; i < kKeyBufSize; ++i) {
    if (rec.recBuf[i] != 0) return false;
  }
  return true;
}

}  // namespace

int KnownAdministrator(std::string_view issuer, CLN_HND handle, UREC& admin) {
  if (issuer.empty()) return kUserNotFound;
  int rc = RetrieveUserID(issuer, admin, handle);
  if (rc != kOk) return rc;
  bool known = admin.uType == kAdministrator;
  if (!known && admin.uType == kForeignUser && (rc = IsForeignAdmin(issuer, known)) != kOk) return rc;
  return known ? kOk : kNotSignedByUser;
}

int VerifyEntryIssuer(const DirectoryEntry& entry, CLN_HND handle) {
  Wiped<UREC> admin;
  const int rc = KnownAdministrator(IssuerOf(entry), handle, *admin);
  return rc != kOk ? rc : VerifyWith(entry, *admin);
}

int ImportUserFromLDAP(std::string_view userId, UREC* user, CLN_HND handle, CERT_OBJ certObject, int) {
  std::optional<CertificateArea> area;
  if (int rc = AreaLookup<CertificateArea>::Find(1, area); rc != kOk) return rc;
  // The record holds an id of at most 47 characters and its terminator.
  if (userId.size() >= kUserIdSize) {
    LogFormat("\nImportUserFromLDAP: the id <%.47s...> is longer than %zu characters: not imported\n",
              std::string(userId).c_str(), kUserIdSize - 1);
    return kInputTooLong;
  }
  DirectoryEntry entry;
  int rc = ReadEntry(userId, entry);
  int bits = 0;
  if (rc == kOk) rc = ImportedModulusBits(entry.publicKey, bits);
  if (rc == kOk && (rc = VerifyEntryIssuer(entry, handle)) != kOk) {
    LogFormat("\nImportUserFromLDAP: the entry of <%s> is not signed by an administrator known here (%d)\n",
              std::string(userId).c_str(), rc);
  }
  CERTC_CTX ctx = nullptr;
  pki::CertObject cert;
  if (rc == kOk && !entry.certificate.empty() && (rc = DefaultContext(ctx)) == kOk) {
    rc = RegisterEntryCertificate(ctx, entry, "GetPublicKey", cert);
  }
  if (rc == kOk && user != nullptr) rc = StoreForeignUser(userId, entry, bits, handle, *user);
  if (rc == kOk && certObject != nullptr && cert) rc = CopyCertObject(cert.get(), certObject);
  return rc;
}

int RefreshForeignKeysFromLDAP() {
  const char* address = nullptr;
  int port = 0;
  int rc = directory::GetLDAPAddressAndPort(&address, &port, nullptr);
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
  Tally tally;
  for (rc = GetFirst(*rec, read.get()); rc == kOk; rc = GetNext(*rec, read.get())) {
    if (IsMasterRecord(*rec) || OpenUserRecord(*rec, *databaseKey, *user) != kOk) continue;
    const bool fromDirectory = user->status1 == kStatusFromDirectory || user->status1 == kStatusWithdrawn;
    if (user->user_id[0] == '\0' || user->uType != kForeignUser || !fromDirectory || user->publ_klen <= 0) continue;
    if (const int stopped = RefreshUser(*user, write.get(), issuer.get(), tally); stopped != kOk) {
      LogFormat("\nThe directory refresh stopped at <%s>: %s (%d); the other users are unchanged\n",
                std::string(UserIdOf(*user)).c_str(), ErrorMsg(stopped), stopped);
      rc = stopped;
      break;
    }
  }
  LogFormat("\nDirectory refresh: %d users checked, %d refused, %d revoked\n", tally.checked, tally.refused,
            tally.revoked);
  std::fflush(stdout);
  if (rc != kEndOfFile) return rc;
  // Every user reached was checked or refused: a refresh that refused any
  // (and so one that checked nobody it had to) says so.
  return tally.refused > 0 ? kRefreshIncomplete : kOk;
}

namespace {

// A directory that did not answer is not asked again for a while: each
// look-up of an id the database does not know would otherwise wait the
// whole time limit for it. One time for the process, whatever the id.
constexpr auto kUnansweredMemory = std::chrono::seconds(kUnansweredMemorySeconds);
std::atomic<std::chrono::steady_clock::rep> g_unansweredAt{0};

bool RecentlyUnanswered(std::chrono::steady_clock::time_point now) {
  const auto at = g_unansweredAt.load();
  return at != 0 && now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) <
                        kUnansweredMemory;
}

// The key store's lookups import a user they do not know from here.
int ImportMissingUser(std::string_view userId, UREC* user, CLN_HND handle) {
  const auto now = std::chrono::steady_clock::now();
  if (RecentlyUnanswered(now)) {
    LogFormat("\nImportUserFromLDAP: the directory did not answer less than %d seconds ago: <%s> is not looked for "
              "there\n",
              kUnansweredMemorySeconds, std::string(userId).c_str());
    return kLdapOpenFailure;
  }
  const int rc = ImportUserFromLDAP(userId, user, handle, nullptr, 0);
  const bool unanswered = rc == kLdapOpenFailure || directory::Unreachable(rc);
  g_unansweredAt.store(unanswered ? now.time_since_epoch().count() : 0);
  return rc;
}

[[maybe_unused]] const bool g_installed = (SetDirectoryImport(ImportMissingUser), true);

}  // namespace
}  // namespace guard
