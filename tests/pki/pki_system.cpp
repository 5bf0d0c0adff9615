/*
 * Gives a test a database server process on a directory of its own and the calling thread's
 * certificate context on that directory, and reads back what registration stored. The constructor
 * starts the server, binds the thread with Use and then stores the administrator, which needs
 * both. PLRSDIR and the thread's data area are shared by all systems of a process, so a test with
 * two of them calls Use before it turns to the other; SignCarrying and Open do that themselves.
 * The free functions build messages and expected record areas to compare with.
 */
#include "tests/pki/pki_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "area/data_area.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "pki/cert_context.h"
#include "pki/databases.h"
#include "pki/mapping.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "protect/analyze.h"
#include "protect/certembed.h"
#include "protect/recordcipher.h"
#include "protect/sign.h"

namespace guard::testing {

PkiSystem::PkiSystem() {
  AdoptOrphans();
  EXPECT_TRUE(server_.Start(dir_.path()));
  Use();
  // A database with records but no master record uses the default key
  // material: the administrator is its first record.
  AddUser("ADMIN", KeyPairFor(1024, 9), kAdministrator);
}

// Works on the thread's present data area and on PLRSDIR, not on anything this object remembers.
// Where two systems overlap, destroying one also unsets the variable for the other, which needs
// Use again.
PkiSystem::~PkiSystem() {
  PPLRDAT area = nullptr;
  if (SetStaticArea(&area, 1) == kOk && area != nullptr) DeleteThreadStorage();
  unsetenv("PLRSDIR");
}

// The variable is set before the context is made, and the thread's old area goes first, so that
// the new context starts on this directory. ctx_ is set anew, so callers fetch ctx() again
// afterwards instead of keeping an earlier copy.
void PkiSystem::Use() {
  setenv("PLRSDIR", dir_.path().c_str(), 1);
  PPLRDAT area = nullptr;
  if (SetStaticArea(&area, 1) == kOk && area != nullptr) DeleteThreadStorage();
  ctx_ = nullptr;
  EXPECT_EQ(SetDefaultContext(&ctx_), kOk);
}

// Only the server process changes: the directory, the thread's data area and ctx_ stay as they
// are.
void PkiSystem::Restart() {
  StopServer(SIGTERM);
  StartServer();
}

int PkiSystem::StopServer(int signo) { return server_.running() ? server_.Stop(signo) : 0; }

void PkiSystem::StartServer() { EXPECT_TRUE(server_.Start(dir_.path())); }

// A certificate that does not load gives the loader's status and nothing is registered. As the
// registration tests show, trust flag 1 puts a certificate into both databases and 0 into the
// untrusted one alone.
int PkiSystem::Register(const Der& cert, int trustFlag, int userFlag, int ava) {
  pki::CertObject object;
  const int rc = pki::LoadCertificate(ctx_, cert, object);
  return rc != kOk ? rc : RegisterCertificates(ctx_, object.get(), trustFlag, userFlag, ava);
}

// A CRL travels in the same kind of object as a certificate, filled from its encoding instead of
// loaded as a certificate.
int PkiSystem::RegisterCrl(const Der& crl, int trustFlag) {
  pki::CertObject object;
  int rc = pki::NewCertObject(ctx_, object);
  if (rc == kOk) rc = C_SetCRLBER(object.get(), crl.data(), static_cast<unsigned int>(crl.size()));
  return rc != kOk ? rc : RegisterCRL(ctx_, object.get(), trustFlag);
}

namespace {

// The DER of every certificate or CRL a selection finds in one database.
std::vector<Der> Select(CERTC_CTX ctx, bool trusted, const std::function<void(SERVICE, LIST_OBJ)>& select) {
  // `ctx` is this function's own copy, so whatever the binding calls write through &ctx leaves the
  // caller's handle alone.
  SERVICE bound = nullptr;
  EXPECT_EQ(trusted ? BindTrustedDatabase(&ctx, &bound) : RegisterDefaultDBs(&ctx, &bound, 0), kOk);
  pki::Binding db(bound);
  pki::ListObject list;
  EXPECT_EQ(pki::NewList(list), kOk);
  // The outcome is read from the list: a selection that finds nothing gives an empty vector.
  select(db.get(), list.get());
  std::vector<Der> stored;
  for (unsigned int i = 0; i < pki::CountOf(list.get()); ++i) {
    CERT_OBJ entry = pki::EntryOf(list.get(), i);
    unsigned char* der = nullptr;
    unsigned int len = 0;
    // An entry may be either kind, so it is asked for a certificate first and for a CRL when that
    // fails. The bytes are then copied into a vector of their own and do not depend on the list.
    if (C_GetCertDER(entry, &der, &len) != kOk) C_GetCRLDER(entry, &der, &len);
    stored.emplace_back(der, der + len);
  }
  return stored;
}

// Big-endian, highest byte first: 52 becomes 00 00 00 34.
void Put32(Der& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::vector<Der> PkiSystem::Stored(bool trusted) {
  return Select(ctx_, trusted, [](SERVICE db, LIST_OBJ list) { C_SelectAllCerts(db, list); });
}

// Asks once per stored certificate, so a CRL whose issuer's certificate is absent is not seen. Two
// certificates with one key would find the same CRL twice, hence the search before each is added.
std::vector<Der> PkiSystem::StoredCrls(bool trusted) {
  std::vector<Der> crls;
  // Every CRL is of one of the issuers whose certificates are stored: it is
  // kept by its key.
  for (const Der& cert : Stored(trusted)) {
    pki::CertObject object;
    CERT_FIELDS fields{};
    EXPECT_EQ(pki::LoadCertificate(ctx_, cert, object), kOk);
    EXPECT_EQ(C_GetCertFields(object.get(), &fields), kOk);
    for (Der& crl : Select(ctx_, trusted, [&](SERVICE db, LIST_OBJ list) {
           C_SelectCRLByIssuerKey(db, &fields.publicKey, LLONG_MAX, list);
         }))
      if (std::find(crls.begin(), crls.end(), crl) == crls.end()) crls.push_back(std::move(crl));
  }
  return crls;
}

std::optional<Der> PkiSystem::StoredMapping(const Der& digest) {
  DatabaseHandle handle;
  EXPECT_EQ(handle.Open(), kOk);
  CLN_REC rec{};
  if (RetrieveRec(rec, MappingKey(digest), handle.get()) != kOk) return std::nullopt;
  uint8_t key[kDatabaseKeySize];
  EXPECT_EQ(GetRandomKeyIV(key), kOk);
  // The buffer is larger than the record; len goes in as its capacity, comes back as the decrypted
  // length, and the result is cut to that.
  Der plain(kStoredRecSize + 16);
  long len = static_cast<long>(plain.size());
  EXPECT_EQ(Decrypt(rec.recBuf, rec.recLen, key, plain.data(), &len, 128), kOk);
  plain.resize(static_cast<size_t>(len));
  return plain;
}

namespace {

// Signs with a certificate area of the test's choosing.
class CarriedArea final : public CertificateEmbedding {
 public:
  explicit CarriedArea(const std::vector<Der>& chain) : chain_(chain) {}
  // Lays out one 16-byte entry per certificate, then the certificates back to back. An entry holds
  // the offset counted from the first certificate, the size, 0 and 1. Certificates of 500 and 600
  // bytes give entries (0, 500, 0, 1) and (500, 600, 0, 1), a table length of 32 and a total of
  // 1132.
  int EmbedCerts(CERTC_CTX, const CERT_OPTIONS*, const char*, unsigned char* buffer, long* bufLen,
                 long* tableLen) override {
    Der table, ders;
    for (const Der& cert : chain_) {
      for (uint32_t v : {static_cast<uint32_t>(ders.size()), static_cast<uint32_t>(cert.size()), 0u, 1u}) Put32(table, v);
      ders.insert(ders.end(), cert.begin(), cert.end());
    }
    // *bufLen is the capacity on entry and the length used on return; when the area does not fit,
    // nothing is written.
    if (static_cast<long>(table.size() + ders.size()) > *bufLen) return kOutputTooShort;
    std::copy(table.begin(), table.end(), buffer);
    std::copy(ders.begin(), ders.end(), buffer + table.size());
    *bufLen = static_cast<long>(table.size() + ders.size());
    *tableLen = static_cast<long>(table.size());
    return kOk;
  }
  // SignCarrying installs this object for signing alone and takes it out again before returning,
  // so a fixed refusal is enough here.
  int VerifySignatureUsingEmbeddedCerts(CERTC_CTX, const char*, Bytes, Bytes, int, int, int, Bytes, size_t,
                                        Bytes) override {
    return kEmbeddedCertsUnverified;
  }

 private:
  // Held by reference: the chain has to outlive this object.
  const std::vector<Der>& chain_;
};

}  // namespace

Der SignCarrying(PkiSystem& system, const char* signer, const std::vector<Der>& chain, const std::string& text) {
  system.Use();
  CarriedArea carried(chain);
  Der msg(65536);
  long len = static_cast<long>(msg.size());
  // The hook points at a local object, so it is cleared right after signing, before the status is
  // checked and before `carried` goes out of scope.
  SetCertificateEmbedding(&carried);
  const int rc = SignMessage(kAnchorAppl, signer, "pw", reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<long>(text.size()), msg.data(), &len, 4, nullptr, system.ctx(), kSignRsaSha1);
  SetCertificateEmbedding(nullptr);
  EXPECT_EQ(rc, kOk);
  // A failed signing gives an empty message, which callers can assert on.
  msg.resize(rc == kOk ? static_cast<size_t>(len) : 0);
  return msg;
}

int Open(PkiSystem& system, const Der& msg) {
  system.Use();
  Der out(msg.size());
  long len = static_cast<long>(out.size());
  return AnalyzeMsg(kAnchorAppl, "ANYONE", "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len, nullptr,
                    nullptr, nullptr, 0, nullptr, system.ctx());
}

Der Sha1(const Der& data) {
  Der digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

// 28 zero bytes and the 20-byte digest come first, then a header of 52 bytes: total length, 1, the
// 20-byte subject hash and six numbers. Offsets count from the header's start. For the name CAROL,
// the name is at 52 with length 5, the subject at 57, and the total is 57 plus the subject's size.
Der MappingArea(const Der& digest, const Der& subject, const std::string& name, uint32_t ava, uint32_t trust) {
  Der area(28, 0);
  // Room for the whole record up front (which also keeps an optimised
  // build's bounds warning about the growing copies quiet).
  area.reserve(kUserRecordSize);
  area.insert(area.end(), digest.begin(), digest.end());
  Put32(area, static_cast<uint32_t>(52 + name.size() + subject.size()));
  Put32(area, 1);
  const Der subjectHash = Sha1(subject);
  area.insert(area.end(), subjectHash.begin(), subjectHash.end());
  for (uint32_t v : {52u, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(52 + name.size()),
                     static_cast<uint32_t>(subject.size()), ava, trust})
    Put32(area, v);
  area.insert(area.end(), name.begin(), name.end());
  area.insert(area.end(), subject.begin(), subject.end());
  // Pads with zeros to the fixed record size; name and subject must fit, since a longer area would
  // be cut.
  area.resize(kUserRecordSize, 0);
  return area;
}

// The assertions leave only this function, so after a failure the calling test is marked failed
// but runs on without the user.
void PkiSystem::AddUser(const std::string& id, const KeyPair& pair, uint8_t type, uint8_t status1) {
  UREC user = LocalUserRecord(id, pair, 1024);
  user.uType = type;
  user.status1 = status1;
  uint8_t databaseKey[kDatabaseKeySize];
  MakeKeyIV(databaseKey);
  DatabaseHandle handle;
  ASSERT_EQ(handle.Open(), kOk);
  ASSERT_EQ(StoreUserRecord(user, databaseKey, handle.get()), kOk);
}

// A failed open is returned like a failed lookup, so tests can compare the status; `user` counts
// only when it is 0.
int PkiSystem::User(const std::string& id, UREC& user) {
  DatabaseHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  return RetrieveUserID(id, user, handle.get());
}

}  // namespace guard::testing
