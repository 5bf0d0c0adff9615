#include "pki/directory_import.h"

#include <algorithm>
#include <array>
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
#include "core/wiped.h"
#include "pki/area_view.h"
#include "pki/cert_context.h"
#include "pki/chain.h"
#include "pki/directory_reader.h"
#include "pki/directory_session.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"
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

// Who vouched for a foreign user taken from the directory: the first bytes
// of the SHA-1 digest of that administrator's id, kept in the record's
// reserved bytes. All zero for a user imported before they were kept.
using Voucher = std::array<uint8_t, sizeof(UREC::filler)>;

Voucher VoucherOf(std::string_view issuer) {
  uint8_t digest[crypto::kSha1Size] = {};
  crypto::Digest(crypto::EvpDigest::kSha1, AsBytes(issuer), digest);
  Voucher voucher{};
  std::memcpy(voucher.data(), digest, voucher.size());
  return voucher;
}

bool Vouched(const UREC& user) {
  return std::any_of(std::begin(user.filler), std::end(user.filler), [](uint8_t b) { return b != 0; });
}

bool VouchedBy(const UREC& user, std::string_view issuer) {
  const Voucher voucher = VoucherOf(issuer);
  return std::equal(voucher.begin(), voucher.end(), std::begin(user.filler));
}

void RecordVoucher(UREC& user, std::string_view issuer) {
  const Voucher voucher = VoucherOf(issuer);
  std::copy(voucher.begin(), voucher.end(), std::begin(user.filler));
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

// What the directory says of a user already here. A changed key is taken
// only from an entry of the administrator who vouched for the user; a user
// imported before vouchers were kept takes the voucher of an entry that
// verifies with the key it has, and no changed key before that.
int CheckChange(UREC& user, const DirectoryEntry& entry, CLN_HND issuerHandle) {
  const std::string id(UserIdOf(user));
  const std::string issuer = IssuerOf(entry);
  const bool same = SameKey(user, entry.publicKey);
  if (Vouched(user) && !VouchedBy(user, issuer)) {
    LogFormat("\nRefusing the entry of <%s>: it names <%s>, who did not vouch for this user\n", id.c_str(),
              issuer.c_str());
    return kNotSignedByUser;
  }
  int rc = VerifyEntryIssuer(entry, issuerHandle);
  if (rc == kUserRevoked) {
    LogFormat("\nIssuer <%s> has been revoked", issuer.c_str());
    return kUserNotFound;
  }
  if (rc != kOk) {
    LogFormat("\nRefusing the entry of <%s>: its signature by <%s> does not verify (%d)\n", id.c_str(),
              issuer.c_str(), rc);
    return rc;
  }
  if (!Vouched(user) && !same) {
    LogFormat("\nRefusing the changed key of <%s>: nothing records who vouched for it; import it again\n", id.c_str());
    return kNotSignedByUser;
  }
  RecordVoucher(user, issuer);
  return kOk;
}

// The refresh's check of one user: 0 when the directory's key is the
// stored one, or verifies (`entry` then holds it). `gone` tells that the
// user's own entry is not in the directory, and nothing else does.
int GetUserFromLDAP(UREC& user, DirectoryEntry& entry, CLN_HND issuerHandle, int& bits, bool& gone) {
  int rc = ReadEntry(UserIdOf(user), entry);
  gone = rc == kLdapNoSuchObject;
  if (rc != kOk) return rc;
  if (rc = ModulusBits(entry.publicKey, bits); rc != kOk) {
    LogFormat("GetUserFromLDAP():Invalid user modulus size (%d-byte) from GetPublicKeyModulusLen rc(%d)\n", bits / 8,
              rc);
    return rc;
  }
  if (SameKey(user, entry.publicKey) && Vouched(user)) return kOk;
  if (rc = CheckChange(user, entry, issuerHandle); rc != kOk || SameKey(user, entry.publicKey)) return rc;
  if (entry.certificate.empty()) return kOk;
  CERTC_CTX ctx = nullptr;
  pki::CertObject cert;
  if (rc = DefaultContext(ctx); rc == kOk) rc = RegisterEntryCertificate(ctx, entry, "GetUserFromLDAP", cert);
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

// Brings one user up to date: only its own entry gone revokes it; any
// other failure is logged and changes nothing. Returns the check's status.
// A stop asked before the user's record is written leaves it as it is.
int RefreshUser(UREC& user, CLN_HND writeHandle, CLN_HND issuerHandle) {
  if (directory::StopAsked()) return directory::kDirectoryStopped;
  const std::string id(UserIdOf(user));
  DirectoryEntry entry;
  int bits = 0;
  bool gone = false;
  const int checked = GetUserFromLDAP(user, entry, issuerHandle, bits, gone);
  if (checked == directory::kDirectoryStopped || directory::StopAsked()) return directory::kDirectoryStopped;
  int rc = checked;
  if (rc == kOk && !SameKey(user, entry.publicKey)) {
    LogFormat("\nUpdating public key for user <%s> in local database\n", id.c_str());
    TakeKey(user, entry.publicKey, bits);
  } else if (gone) {
    LogFormat("\nRevoking user <%s> in local database\n", id.c_str());
    Revoke(user);
    rc = kOk;
  }
  if (rc == kOk) rc = Seal(user, true, writeHandle);
  if (rc == kOk) return checked;
  if (rc != kUpdatedNotCached) LogFormat("\nImport error = %ld", static_cast<long>(rc));
  LogFormat("\nError importing keys from LDAP <%s>", id.c_str());
  return checked;
}

// Answers after which the rest of the scan would fare no better: the
// directory cannot be reached, did not answer in time, or does not hold
// the users' container; or the refresh was stopped.
bool EndsTheScan(int rc) {
  return rc == kLdapOpenFailure || rc == directory::kLdapContainerMissing || directory::Unreachable(rc) ||
         rc == directory::kDirectoryStopped;
}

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
  bool known = admin->uType == kAdministrator;
  if (!known && admin->uType == kForeignUser && (rc = IsForeignAdmin(issuer, known)) != kOk) return rc;
  if (!known) return kNotSignedByUser;
  return directory::VerifyEntrySignature(entry, Bytes(admin->publ_key, static_cast<size_t>(admin->publ_klen)),
                                         admin->rsaModulusSize);
}

int ImportUserFromLDAP(std::string_view userId, UREC* user, CLN_HND handle, CERT_OBJ certObject, int) {
  std::optional<CertificateArea> area;
  if (int rc = AreaLookup<CertificateArea>::Find(1, area); rc != kOk) return rc;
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
  for (rc = GetFirst(*rec, read.get()); rc == kOk; rc = GetNext(*rec, read.get())) {
    if (IsMasterRecord(*rec) || OpenUserRecord(*rec, *databaseKey, *user) != kOk) continue;
    const bool fromDirectory = user->status1 == kStatusFromDirectory || user->status1 == kStatusWithdrawn;
    if (user->user_id[0] == '\0' || user->uType != kForeignUser || !fromDirectory || user->publ_klen <= 0) continue;
    if (const int checked = RefreshUser(*user, write.get(), issuer.get()); EndsTheScan(checked)) {
      LogFormat("\nThe directory refresh stopped at <%s>: %s (%d); the other users are unchanged\n",
                std::string(UserIdOf(*user)).c_str(), ErrorMsg(checked), checked);
      return checked;
    }
  }
  std::fflush(stdout);
  return rc == kEndOfFile ? kOk : rc;
}

namespace {

// The key store's lookups import a user they do not know from here.
int ImportMissingUser(std::string_view userId, UREC* user, CLN_HND handle) {
  return ImportUserFromLDAP(userId, user, handle, nullptr, 0);
}

[[maybe_unused]] const bool g_installed = (SetDirectoryImport(ImportMissingUser), true);

}  // namespace
}  // namespace guard
