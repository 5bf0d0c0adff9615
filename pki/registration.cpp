#include "pki/registration.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/key_lookup.h"
#include "keystore/user_id.h"
#include "core/wiped.h"
#include "pki/chain.h"
#include "pki/crl_issuer.h"
#include "pki/databases.h"
#include "pki/mapping.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_keys.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/rsa.h"
#include "protect/c_boundary.h"
#include "protect/keysource.h"
#include "protect/sign.h"

namespace guard {
namespace {

// A chain block is asked for in this much room first.
constexpr long kFirstChainRoom = 16384;

const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);

int Logged(const char* where, int rc) {
  if (rc != kOk) LogFormat("%s. Error code = %ld\n", where, static_cast<long>(rc));
  return rc;
}

// Whether a certificate is to be stored beside or in place of one stored
// of the same issuer and serial number, or not at all.
enum class Outcome { kStore, kReplace, kKeep };

Outcome Compare(const CERT_FIELDS& fresh, CERT_OBJ stored) {
  CERT_FIELDS old{};
  if (C_GetCertFields(stored, &old) != kOk) return Outcome::kReplace;
  if (fresh.notBefore > pki::Now() || fresh.notAfter < old.notAfter) return Outcome::kKeep;
  return Outcome::kReplace;
}

// Issuer certificates looked at to tell whether two certificates share
// their issuer's key: a name with more of them than this is not a real one.
constexpr unsigned int kMaxIssuerCandidates = 64;

// Whether one key verifies both certificates: a certificate of the issuer
// name stored here, or either certificate itself when it is self-issued.
// Two certificates whose issuer key cannot be found are not taken as the
// same issuer's.
bool SameIssuerKey(SERVICE db, CERT_OBJ a, CERT_OBJ b) {
  CERT_FIELDS fields{};
  pki::ListObject issuers;
  if (C_GetCertFields(a, &fields) != kOk || pki::NewList(issuers) != kOk) return false;
  C_SelectCertBySubject(db, &fields.issuerName, issuers.get());
  for (CERT_OBJ self : {a, b}) {
    CERT_FIELDS own{};
    if (C_GetCertFields(self, &own) == kOk && own.selfIssued) C_AddCertToList(issuers.get(), self);
  }
  const unsigned int count = std::min(pki::CountOf(issuers.get()), kMaxIssuerCandidates);
  for (unsigned int i = 0; i < count; ++i) {
    CERT_OBJ issuer = pki::EntryOf(issuers.get(), i);
    if (C_VerifyCertSignature(a, issuer) == kOk && C_VerifyCertSignature(b, issuer) == kOk) return true;
  }
  return false;
}

// Whether the administrator registered that certificate.
bool Administrators(SERVICE db, const CERT_FIELDS& fields, CERT_OBJ stored) {
  pki::ListObject theirs;
  if (pki::NewList(theirs) != kOk ||
      C_SelectCertByIssuerSerialFrom(db, &fields.issuerName, &fields.serialNumber, CERT_ORIGIN_ADMINISTRATOR,
                                     theirs.get()) != kOk)
    return false;
  for (unsigned int i = 0; i < pki::CountOf(theirs.get()); ++i) {
    if (std::ranges::equal(pki::DerOf(pki::EntryOf(theirs.get(), i)), pki::DerOf(stored))) return true;
  }
  return false;
}

// What to do with a new certificate given the stored ones of its issuer name
// and serial number: a certificate is the same one as a stored one only
// when the same issuer key signed both; one from a message or the directory
// never displaces one the administrator registered. `replaced` receives the
// stored certificates to delete.
Outcome Decide(SERVICE db, CERT_OBJ cert, int origin, LIST_OBJ stored, std::vector<CERT_OBJ>& replaced) {
  CERT_FIELDS fields{};
  if (C_GetCertFields(cert, &fields) != kOk) return Outcome::kKeep;
  for (unsigned int i = 0; i < pki::CountOf(stored); ++i) {
    CERT_OBJ old = pki::EntryOf(stored, i);
    // The same certificate again: stored once more where it is missing.
    if (std::ranges::equal(pki::DerOf(old), pki::DerOf(cert))) return Outcome::kStore;
    if (!SameIssuerKey(db, cert, old)) continue;
    if (origin != CERT_ORIGIN_ADMINISTRATOR && Administrators(db, fields, old)) return Outcome::kKeep;
    if (Compare(fields, old) == Outcome::kKeep) return Outcome::kKeep;
    replaced.push_back(old);
  }
  return replaced.empty() ? Outcome::kStore : Outcome::kReplace;
}

// Stores the certificate under the replacement rule, in one update of the
// bound databases. `kept` tells that a stored one stayed instead.
int StoreCertificate(SERVICE db, CERT_OBJ cert, int origin, bool& kept) {
  CERT_FIELDS fields{};
  if (int rc = C_GetCertFields(cert, &fields); rc != kOk) return rc;
  pki::Update update(db);
  if (update.status() != kOk) return Logged("RegisterCertificates: C_BeginUpdate", update.status());
  pki::ListObject stored;
  int rc = pki::NewList(stored);
  if (rc == kOk) rc = C_SelectCertByIssuerSerial(db, &fields.issuerName, &fields.serialNumber, stored.get());
  if (rc != kOk && rc != kNotFound) return Logged("RegisterCertificates: C_SelectCertByIssuerSerial", rc);
  std::vector<CERT_OBJ> replaced;
  kept = Decide(db, cert, origin, stored.get(), replaced) == Outcome::kKeep;
  if (kept) return kOk;
  for (CERT_OBJ old : replaced) {
    // Listed from each bound database: a second delete finds nothing left.
    if (rc = C_DeleteCert(db, old); rc != kOk && rc != kNotFound) return Logged("RegisterCertificates: C_DeleteCert", rc);
  }
  if (rc = C_InsertCertFrom(db, cert, origin); rc != kOk) return Logged("InsertCertificate: C_InsertCert", rc);
  return Logged("RegisterCertificates: C_EndUpdate", update.Commit());
}

// The user record a certificate makes: the public key and the names' digests.
int FillForeignUser(const DerivedName& derived, Bytes publicKey, UREC& user) {
  if (int rc = CheckUserKey(publicKey); rc != kOk) return rc;
  crypto::PKey key(nullptr, EVP_PKEY_free);
  if (int rc = crypto::ParsePublicKey(publicKey, key); rc != kOk) return rc;
  std::memcpy(user.user_id, derived.name.data(), std::min(derived.name.size(), sizeof user.user_id - 1));
  user.publ_klen = static_cast<int16_t>(publicKey.size());
  std::copy(publicKey.begin(), publicKey.end(), user.publ_key);
  user.rsaModulusSize = static_cast<int16_t>(crypto::ModulusBytes(key.get()) * 8);
  user.pkiStatus = 1;
  user.userNameAVA = derived.ava;
  int rc = crypto::Digest(crypto::EvpDigest::kSha1, AsBytes(derived.name), user.userIDHash);
  if (rc == kOk) rc = crypto::Digest(crypto::EvpDigest::kSha1, derived.subject, user.distinguishedNameHash);
  return rc;
}

// A user's certificate's fields and the user name it maps to.
int ReadOwner(CERTC_CTX ctx, CERT_OBJ cert, int ava, CERT_FIELDS& fields, DerivedName& derived) {
  const int rc = C_GetCertFields(cert, &fields);
  return rc != kOk ? rc : DeriveUserName(ctx, pki::DerOf(cert), ava, derived);
}

int RemoveOlderCrls(SERVICE db, const ITEM& issuerKey, LIST_OBJ stored) {
  std::vector<long long> removed;
  for (unsigned int i = 0; i < pki::CountOf(stored); ++i) {
    CRL_FIELDS fields{};
    if (int rc = C_GetCRLFields(pki::EntryOf(stored, i), &fields); rc != kOk) return rc;
    if (std::find(removed.begin(), removed.end(), fields.lastUpdate) != removed.end()) continue;
    // Listed from each bound database: a second delete finds nothing left.
    const int rc = C_DeleteCRL(db, &issuerKey, fields.lastUpdate);
    if (rc != kOk && rc != kNotFound) return rc;
    removed.push_back(fields.lastUpdate);
  }
  return kOk;
}

// Stores a CRL that `signer` signed, in place of the older ones of the same
// key; `stored` tells whether it went in.
int StoreCrl(SERVICE db, CRL_OBJ crl, CERT_OBJ signer, bool& stored) {
  stored = false;
  CRL_FIELDS fields{};
  CERT_FIELDS signerFields{};
  int rc = C_GetCRLFields(crl, &fields);
  if (rc == kOk) rc = C_GetCertFields(signer, &signerFields);
  if (rc != kOk) return Logged("RegisterCRL: C_GetCRLFields", rc);
  // A CRL from the future would hold off every genuine one of its issuer
  // until then.
  if (fields.lastUpdate > pki::Now() + kCrlClockAllowance) {
    LogMsg("\nCRL being registered was last updated in the future - registration refused\n");
    return kInvalidRequest;
  }
  pki::Update update(db);
  if (update.status() != kOk) return Logged("RegisterCRL: C_BeginUpdate", update.status());
  pki::ListObject older;
  if (rc = pki::NewList(older); rc != kOk) return rc;
  // Every stored CRL of the same key, newest first: an older CRL never wins.
  rc = C_SelectCRLByIssuerKey(db, &signerFields.publicKey, LLONG_MAX, older.get());
  if (rc != kOk && rc != kNotFound) return Logged("RegisterCRL: C_SelectCRLByIssuerKey", rc);
  if (rc == kOk) {
    CRL_FIELDS newest{};
    if (rc = C_GetCRLFields(pki::EntryOf(older.get(), 0), &newest); rc != kOk) return rc;
    if (fields.lastUpdate <= newest.lastUpdate) {
      LogMsg("\nCRL being registered was last updated at same time or prior to");
      LogMsg("\ncurrent CRL for this issuer - registration bypassed\n");
      return kOk;
    }
    if (rc = RemoveOlderCrls(db, signerFields.publicKey, older.get()); rc != kOk)
      return Logged("RegisterCRL: C_DeleteCRL", rc);
  }
  if (rc = C_InsertCRL(db, crl, signer); rc != kOk) return Logged("RegisterCRL: C_InsertCRL", rc);
  if (rc = update.Commit(); rc != kOk) return Logged("RegisterCRL: C_EndUpdate", rc);
  stored = true;
  return kOk;
}

// The user a certificate makes: a name that can be a user id, no look-alike
// of another user's, and a key that can be a user's.
int CheckOwner(CERTC_CTX ctx, CERT_OBJ cert, int ava, DerivedName& derived) {
  CERT_FIELDS fields{};
  int rc = C_GetCertFields(cert, &fields);
  if (rc == kOk) rc = DeriveUserName(ctx, pki::DerOf(cert), ava, derived);
  if (rc == kOk) rc = CheckUserKey(pki::BytesOf(fields.publicKey));
  DatabaseHandle handle;
  if (rc == kOk) rc = handle.Open();
  return rc == kOk ? CheckNewUserId(derived.name, handle.get()) : rc;
}

int Register(CERTC_CTX ctx, CERT_OBJ cert, int trustFlag, int userFlag, int ava, int origin) {
  SERVICE bound = nullptr;
  int rc = RegisterDefaultDBs(&ctx, &bound, trustFlag);
  pki::Binding db(bound);
  if (rc != kOk) return Logged("RegisterCertificates: RegisterDefaultDBs", rc);
  // A certificate whose owner cannot be a user is refused before anything
  // of it is stored.
  DerivedName derived;
  if (userFlag == kUserCertificate && (rc = CheckOwner(ctx, cert, ava, derived)) != kOk) return rc;
  bool kept = false;
  if (rc = StoreCertificate(db.get(), cert, origin, kept); rc != kOk || kept) return rc;
  if (userFlag != kUserCertificate) return kOk;
  // Under whichever key is still free: a renewed certificate whose subject
  // changed while its user name did not still gets its subject's copy.
  return InsertMappingRecord(derived.subject.data(), static_cast<unsigned int>(derived.subject.size()),
                             reinterpret_cast<const unsigned char*>(derived.name.data()),
                             static_cast<unsigned int>(derived.name.size()), derived.ava, trustFlag);
}

int SignWithChain(CERTC_CTX ctx, const char* user_id, const char* password, Bytes data, unsigned char* signature,
                  long* signatureLen, int trustLevel, int verifyLevel, unsigned char** certificates, long* certsLen,
                  unsigned char** certTable, int* numCerts) {
  long room = kFirstChainRoom;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(room)));
    if (block == nullptr) return kNoMemory;
    unsigned char* at = block;
    long size = room;
    const int rc = GetCertificateChain(ctx, user_id, nullptr, trustLevel, verifyLevel, &at, &size, certTable,
                                       numCerts);
    if (rc == kOk) {
      *certificates = at;
      *certsLen = size;
      break;
    }
    std::free(block);
    *certTable = nullptr;
    if (rc != kOutputTooShort || attempt > 0)
      return Logged("SignBufferAndBuildCertificateChain: GetCertificateChain", rc);
    room = size;
  }
  unsigned char algorithm = 0;
  int rc = SetSigningAlgorithm(&algorithm);
  UserPrivateKey key;
  if (rc == kOk) rc = FetchPrivateKey(user_id, password, key);
  if (rc == kOk)
    rc = SignIt(data.data(), static_cast<long>(data.size()), key.der.data(), key.length, signature, signatureLen,
                key.modulus_bits, algorithm);
  if (rc != kOk) {
    std::free(*certTable);
    *certTable = nullptr;
    *certificates = nullptr;
    return Logged("SignBufferAndBuildCertificateChain: signing", rc);
  }
  return kOk;
}

}  // namespace

int CheckUserKey(Bytes publicKey) {
  crypto::PKey key(nullptr, EVP_PKEY_free);
  if (int rc = crypto::ParsePublicKey(publicKey, key); rc != kOk) {
    LogFormat("Certificate registration: the certificate's public key is no RSA key. Error code = %ld\n",
              static_cast<long>(rc));
    return rc;
  }
  const size_t bits = crypto::ModulusBytes(key.get()) * 8;
  if (publicKey.size() > kPublicKeySize || bits > kMaxUserKeyBits) {
    LogFormat("Certificate registration: a public key of %zu bits (%zu bytes) is longer than supported (%d bits)\n",
              bits, publicKey.size(), kMaxUserKeyBits);
    return kPublicKeyTooLong;
  }
  if (!certs::KeyWithinBounds(publicKey, kMaxUserKeyBits)) {
    LogFormat("Certificate registration: the public key's exponent is longer than supported (%d bits)\n",
              certs::kMaxExponentBits);
    return kPublicKeyTooLong;
  }
  return kOk;
}

int RegisterCertificatesFrom(CERTC_CTX ctx, CERT_OBJ certObj, int trustFlag, int userFlag, int AVAType, int origin) {
  if (ctx == nullptr) return kInvalidCertContext;
  if (certObj == nullptr) return kInvalidParameters;
  return protect::WithoutExceptions([&] { return Register(ctx, certObj, trustFlag, userFlag, AVAType, origin); });
}

int RegisterCertificateOwner(CERTC_CTX ctx, CERT_OBJ cert, int ava) {
  DerivedName derived;
  CERT_FIELDS fields{};
  int rc = ReadOwner(ctx, cert, ava, fields, derived);
  if (rc != kOk) return Logged("BuildUserRecordFromCertBag: user name not derived", rc);
  Wiped<UREC> user;
  if (rc = FillForeignUser(derived, pki::BytesOf(fields.publicKey), *user); rc != kOk) return rc;
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (rc = GetRandomKeyIV(*databaseKey); rc != kOk) return Logged("BuildUserRecordFromCertBag: GetRandomKeyIV", rc);
  DatabaseHandle handle;
  if (rc = handle.Open(); rc != kOk) return Logged("BuildUserRecordFromCertBag: OpenPLRSDB", rc);
  rc = RegisterForeignUser(*user, *databaseKey, handle.get());
  if (rc == kOk || rc == kUpdatedNotCached) {
    LogFormat("\n\tForeign Lumivar Secure User ID <%s> successfully created\n", user->user_id);
    return kOk;
  }
  if (rc == kInvalidUpdateRequest) {
    LogFormat("\nWarning: User <%s> already exists - update bypassed\n", user->user_id);
    return rc;
  }
  return Logged("BuildUserRecordFromCertBag: RegisterForeignUser", rc);
}

int RefuseAdministratorCertificate(CERTC_CTX ctx, CERT_OBJ cert, int ava) {
  DerivedName derived;
  CERT_FIELDS fields{};
  int rc = ReadOwner(ctx, cert, ava, fields, derived);
  if (rc != kOk) return Logged("RegisterCertificates: user name not derived", rc);
  // The user ID the certificate's user would be stored under.
  const std::string id = derived.name.substr(0, kUserIdSize - 1);
  DatabaseHandle handle;
  if (rc = handle.Open(); rc != kOk) return Logged("RegisterCertificates: OpenPLRSDB", rc);
  Wiped<UREC> user;
  rc = RetrieveUserID(id, *user, handle.get());
  if (rc != kOk && rc != kUserRevoked && rc != kUserNotFound) return Logged("RegisterCertificates: RetrieveUserID", rc);
  const Bytes stored(user->publ_key, static_cast<size_t>(std::clamp<int>(user->publ_klen, 0, sizeof user->publ_key)));
  // An administrator's own certificate changes no key.
  if (rc == kOk && std::ranges::equal(stored, pki::BytesOf(fields.publicKey))) return kOk;
  if (rc != kUserNotFound && user->uType == kAdministrator) {
    LogFormat("\n\nID <%s> is this system's administrator: no certificate replaces its key.", id.c_str());
    return kInvalidUpdateRequest;
  }
  return RefuseAdministratorKey(id);
}

int RegisterCrlOf(CERTC_CTX ctx, CRL_OBJ crl, int trustFlag, bool& stored, pki::CertObject& signer) {
  stored = false;
  if (ctx == nullptr) return kInvalidCertContext;
  if (crl == nullptr) return kInvalidParameters;
  return protect::WithoutExceptions([&] {
    if (int rc = CheckCrlIssuer(ctx, crl, signer); rc != kOk) return rc;
    SERVICE bound = nullptr;
    const int rc = RegisterDefaultDBs(&ctx, &bound, trustFlag);
    pki::Binding db(bound);
    return rc != kOk ? Logged("RegisterCRL: RegisterDefaultDBs", rc) : StoreCrl(db.get(), crl, signer.get(), stored);
  });
}

}  // namespace guard

using namespace guard;

extern "C" int RegisterCertificates(CERTC_CTX ctx, CERT_OBJ certObj, int trustFlag, int userFlag, int AVAType) {
  return RegisterCertificatesFrom(ctx, certObj, trustFlag, userFlag, AVAType, CERT_ORIGIN_ADMINISTRATOR);
}

extern "C" int RegisterCRL(CERTC_CTX ctx, CRL_OBJ newCRLObj, int trustFlag) {
  bool stored = false;
  pki::CertObject signer;
  return RegisterCrlOf(ctx, newCRLObj, trustFlag, stored, signer);
}

extern "C" int InsertCertificate(CERTC_CTX ctx, const unsigned char* certDER, unsigned int certDERLen, SERVICE* db,
                                 int) {
  if (ctx == nullptr || certDER == nullptr || certDERLen == 0 || db == nullptr) return kInvalidParameters;
  pki::CertObject cert;
  int rc = pki::LoadCertificate(ctx, Bytes(certDER, certDERLen), cert);
  if (rc == kOk) rc = C_InsertCert(*db, cert.get());
  return Logged("InsertCertificate: C_InsertCert", rc);
}

extern "C" int BuildUserRecordFromCertBag(CERTC_CTX ctx, CERT_OBJ pkcs12CertBag, int PelorineNameInAVA) {
  if (ctx == nullptr || pkcs12CertBag == nullptr) return kInvalidParameters;
  return protect::WithoutExceptions([&] {
    const int rc = RegisterCertificateOwner(ctx, pkcs12CertBag, PelorineNameInAVA);
    return rc == kInvalidUpdateRequest ? kOk : rc;
  });
}

extern "C" int SignBufferAndBuildCertificateChain(CERTC_CTX ctx, const char* user_id, const char* password,
                                                  const unsigned char* dataBuffer, long dataBufferLen,
                                                  unsigned char* signature, long* signatureLen, int trustLevel,
                                                  int verifyLevel, unsigned char** certificates, long* certsLen,
                                                  unsigned char** certTable, int* numCerts) {
  if (ctx == nullptr || user_id == nullptr || dataBuffer == nullptr || dataBufferLen < 0 || signature == nullptr ||
      signatureLen == nullptr || certificates == nullptr || certsLen == nullptr || certTable == nullptr ||
      numCerts == nullptr)
    return kInvalidParameters;
  return protect::WithoutExceptions([&] {
    return SignWithChain(ctx, user_id, password, Bytes(dataBuffer, static_cast<size_t>(dataBufferLen)), signature,
                         signatureLen, trustLevel, verifyLevel, certificates, certsLen, certTable, numCerts);
  });
}
