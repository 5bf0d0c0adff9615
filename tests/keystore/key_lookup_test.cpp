// Key lookups, the database key and the record cache, against the real server.
#include "keystore/key_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/record_cache.h"
#include "keystore/transport.h"
#include "protect/recordcipher.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyhostProcess;
using testing::KeyOf;
using testing::TempDir;

using DatabaseKey = std::array<uint8_t, 16>;

// A master record made the way the database key is scattered: for row i the
// walk moves the position by the step, and the key byte of that position goes
// into row i at the column named by the position's index byte.
CLN_REC MasterRecord(const DatabaseKey& key, uint8_t step) {
  CLN_REC rec{};
  rec.recLen = static_cast<int16_t>(kUserRecordSize);
  std::mt19937 rng(step);
  for (int i = 0; i < static_cast<int>(kUserRecordSize); ++i) rec.recBuf[i] = static_cast<uint8_t>(rng());
  std::memset(rec.recBuf, 0, 48);
  uint8_t* matrix = rec.recBuf + 72;
  uint8_t* rows = rec.recBuf + 584;
  matrix[16] = step;
  unsigned position = 1;
  for (int row = 0; row < 16; ++row) {
    position = (position + step) % 16;
    rows[row * 16 + matrix[position] % 16] = key[position];
  }
  return rec;
}

struct User {
  std::string id;
  std::string password;
  int publicLength;
  int privateLength;
  uint8_t type = kLocalUser;
  uint8_t pki = 0;
};

UREC MakeUser(const User& u) {
  UREC rec{};
  std::strncpy(rec.user_id, u.id.c_str(), sizeof rec.user_id - 1);
  std::strncpy(rec.password, u.password.c_str(), sizeof rec.password - 1);
  rec.publ_klen = static_cast<int16_t>(u.publicLength);
  rec.priv_klen = static_cast<int16_t>(u.privateLength);
  for (int i = 0; i < u.publicLength; ++i) rec.publ_key[i] = static_cast<uint8_t>(u.id[0] + i);
  for (int i = 0; i < u.privateLength; ++i) rec.priv_key[i] = static_cast<uint8_t>(u.id.back() ^ i);
  rec.uType = u.type;
  rec.pkiStatus = u.pki;
  rec.rsaModulusSize = 1024;
  rec.chrSetID = 4;
  return rec;
}

CLN_REC Sealed(const UREC& user, DatabaseKey key) {
  uint8_t plain[kUserRecordSize];
  ByteWriter w(plain, sizeof plain);
  WriteUser(w, user);
  CLN_REC rec{};
  long length = sizeof rec.recBuf;
  EXPECT_EQ(Encrypt(plain, sizeof plain, key.data(), rec.recBuf, &length, 128), 0);
  rec.recLen = static_cast<int16_t>(length);
  return rec;
}

class KeyLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PLRSDIR", dir_.path().c_str(), 1);
    ASSERT_TRUE(server_.Start(dir_.path(), {"DEBUG"}));
    ASSERT_EQ(OpenPLRSDB(handle_), 0);
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 0), 0);
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0x30 + 7 * i);
  }
  void TearDown() override {
    DeleteThreadStorage();
    isExit = 0;
  }

  void StoreMaster(uint8_t step = 5) { ASSERT_EQ(InsertRec(MasterRecord(key_, step), MasterKey(), handle_), 0); }
  void Store(const User& u) { ASSERT_EQ(InsertRec(Sealed(MakeUser(u), key_), KeyOf(u.id), handle_), 0); }

  // Requests the server has received so far (it logs each one in DEBUG).
  size_t Requests(const std::string& kind = "request received") const {
    std::string log = dir_.Read("keyhost.log");
    size_t n = 0;
    for (size_t at = log.find(kind); at != std::string::npos; at = log.find(kind, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  KeyhostProcess server_;
  CLN_HND handle_ = -1;
  DatabaseKey key_;
};

std::vector<std::string> Ids(PPUBLICKEYS keys) {
  std::vector<std::string> ids;
  for (int i = 0; keys != nullptr && i < keys->numkeys; ++i) ids.emplace_back(keys->keys[i].user_id);
  return ids;
}

TEST_F(KeyLookup, KeysComeThroughTheSocketOnceAndThenFromTheCache) {
  StoreMaster();
  Store({"ANN", "pw-ann", 140, 600});
  PPUBLICKEYS keys = nullptr;
  ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
  ASSERT_EQ(keys->numkeys, 1);
  EXPECT_EQ(keys->keys[0].publ_klen, 140);
  EXPECT_EQ(keys->keys[0].publ_k[139], static_cast<uint8_t>('A' + 139));
  EXPECT_EQ(keys->keys[0].modulusSize, 1024);
  free(keys);

  const size_t before = Requests();
  ASSERT_GT(before, 0u);
  ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
  EXPECT_EQ(Ids(keys), std::vector<std::string>{"ANN"});
  free(keys);
  unsigned char priv[2048];
  int length = 0;
  int16_t modulus = 0;
  ASSERT_EQ(GetPrivateKey("ANN", "pw-ann", priv, &length, &modulus), 0);
  EXPECT_EQ(length, 600);
  EXPECT_EQ(priv[599], static_cast<uint8_t>('N' ^ (599 & 0xFF)));
  EXPECT_EQ(modulus, 1024);
  EXPECT_EQ(GetPrivateKey("ANN", "pw-an", priv, &length, nullptr), kInvalidPassword);
  EXPECT_EQ(GetPrivateKey("ANN", "pw-ann2", priv, &length, nullptr), kInvalidPassword);
  EXPECT_EQ(Requests(), before) << "every second lookup was answered from the cache";
}

TEST_F(KeyLookup, PrefixLookupReturnsEveryMatchInFileOrder) {
  StoreMaster();
  for (const User& u : {User{"ABC", "", 100, 0}, User{"XAB", "", 100, 0}, User{"AB", "", 101, 0},
                        User{"ABK", "", 0, 50}, User{"ABD", "", 102, 0}}) {
    Store(u);
  }
  PPUBLICKEYS keys = nullptr;
  ASSERT_EQ(GetPublicKey("AB*", &keys), 0);
  EXPECT_EQ(Ids(keys), (std::vector<std::string>{"ABC", "AB", "ABD"})) << "ABK has no public key";
  free(keys);
  for (const char* none : {"*", "ZZ*"}) {
    keys = nullptr;
    EXPECT_EQ(GetPublicKey(none, &keys), kUserNotFound) << none;
    free(keys);
  }
}

TEST_F(KeyLookup, PrefixBlockGrowsKeepingTheOrder) {
  StoreMaster();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back("P" + std::to_string(100 + i));
    Store({expected.back(), "", 90, 0});
  }
  PPUBLICKEYS keys = nullptr;
  ASSERT_EQ(GetPublicKey("P*", &keys), 0);
  EXPECT_EQ(Ids(keys), expected);
  free(keys);
}

TEST_F(KeyLookup, RevokedUsers) {
  StoreMaster();
  Store({"R1", "pw", 100, 200});
  Store({"R2", "pw", 0, 0});
  unsigned char priv[2048];
  int length = 0;
  EXPECT_EQ(GetPrivateKey("R2", "pw", priv, &length, nullptr), kUserRevoked);
  PPUBLICKEYS keys = nullptr;
  EXPECT_EQ(GetPublicKey("R*", &keys), kUserRevoked) << "one revoked match fails the whole lookup";
  free(keys);
  keys = nullptr;
  EXPECT_EQ(GetPublicKey("R2", &keys), kUserNotFound);
  free(keys);
  // Revoked after this thread cached it: the thread keeps the cached record.
  keys = nullptr;
  ASSERT_EQ(GetPublicKey("R1", &keys), 0);
  free(keys);
  ASSERT_EQ(UpdateRec(Sealed(MakeUser({"R1", "pw", 0, 0}), key_), KeyOf("R1"), handle_), 0);
  EXPECT_EQ(GetPrivateKey("R1", "pw", priv, &length, nullptr), 0);
  EXPECT_EQ(length, 200);
}

TEST_F(KeyLookup, ExitsSkipThePasswordAndForeignUsersHaveNoPrivateKey) {
  StoreMaster();
  Store({"LOCAL", "secret", 100, 300});
  Store({"FOREIGN", "", 100, 0, kForeignUser});
  unsigned char priv[2048];
  int length = -1;
  EXPECT_EQ(GetPrivateKey("FOREIGN", "", priv, &length, nullptr), 0);
  EXPECT_EQ(length, 0);
  isExit = 1;
  EXPECT_EQ(GetPrivateKey("LOCAL", "anything", priv, &length, nullptr), 0);
  EXPECT_EQ(length, 300);
}

TEST_F(KeyLookup, DatabaseKeyIsRebuiltFromTheMasterRecordAndCached) {
  for (uint8_t step : {1, 5, 11}) {
    ASSERT_EQ(ResetDB(), 0);
    DropRecordCache();
    StoreMaster(step);
    Store({"ANN", "", 100, 0});
    DatabaseKey got{};
    ASSERT_EQ(GetRandomKeyIV(got.data()), 0);
    EXPECT_EQ(got, key_) << "step " << int{step};
    const size_t before = Requests();
    got.fill(0);
    ASSERT_EQ(GetRandomKeyIV(got.data()), 0);
    EXPECT_EQ(got, key_);
    EXPECT_EQ(Requests(), before) << "the second call is answered from the cache";
  }
  EXPECT_EQ(GetRandomKeyIV(nullptr), kKeySeedNull);
}

TEST_F(KeyLookup, DatabaseKeyWithoutMasterRecord) {
  DatabaseKey got{};
  EXPECT_EQ(GetRandomKeyIV(got.data()), kUserNotFound) << "an empty database";
  Store({"ANN", "", 100, 0});
  DatabaseKey fallback{};
  MakeKeyIV(fallback.data());
  for (int call = 0; call < 2; ++call) {
    const size_t before = Requests();
    ASSERT_EQ(GetRandomKeyIV(got.data()), 0);
    EXPECT_EQ(got, fallback);
    EXPECT_GT(Requests(), before) << "nothing is cached without a master record";
  }
  // A master record that cannot hold the key is an error, not a fallback.
  CLN_REC stub{};
  stub.recLen = 100;
  ASSERT_EQ(InsertRec(stub, MasterKey(), handle_), 0);
  EXPECT_EQ(GetRandomKeyIV(got.data()), kInvalidRecordSize);
  // Every handle the key code opened was closed again; only the test's own
  // handle is still open.
  EXPECT_EQ(Requests("Open request received"), Requests("Close request received") + 1);
}

TEST_F(KeyLookup, CachedRecordThatNoLongerDecryptsIsFetchedAgainOnce) {
  // ANN is cached while the database runs on the default key...
  DatabaseKey fallback{};
  MakeKeyIV(fallback.data());
  ASSERT_EQ(InsertRec(Sealed(MakeUser({"ANN", "", 100, 0}), fallback), KeyOf("ANN"), handle_), 0);
  PPUBLICKEYS keys = nullptr;
  ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
  EXPECT_EQ(keys->keys[0].publ_klen, 100);
  free(keys);
  // ...then the database gets a master record and ANN is encrypted anew.
  StoreMaster();
  ASSERT_EQ(UpdateRec(Sealed(MakeUser({"ANN", "", 120, 0}), key_), KeyOf("ANN"), handle_), 0);
  const size_t retrieves = Requests("Retrieve request received");
  keys = nullptr;
  ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
  EXPECT_EQ(keys->keys[0].publ_klen, 120) << "fetched again from the database";
  free(keys);
  // The master record (for the cached copy), then, with the cache dropped,
  // ANN and the master record again: fetched once, no more.
  EXPECT_EQ(Requests("Retrieve request received"), retrieves + 3);
}

// A thread keeps the private key it opened from a cached record; once the
// record is cached anew, or the database key changes, the kept key is never
// given out again: the new record's key and password hold.
TEST_F(KeyLookup, AKeptPrivateKeyFollowsItsRecordAndDatabaseKey) {
  DatabaseKey fallback{};
  MakeKeyIV(fallback.data());
  ASSERT_EQ(InsertRec(Sealed(MakeUser({"ANN", "pw-1", 100, 300}), fallback), KeyOf("ANN"), handle_), 0);
  unsigned char priv[2048];
  int length = 0;
  for (int call = 0; call < 2; ++call) {  // cached, then opened and kept
    ASSERT_EQ(GetPrivateKey("ANN", "pw-1", priv, &length, nullptr), 0);
    EXPECT_EQ(length, 300);
  }
  EXPECT_EQ(GetPrivateKey("ANN", "pw-2", priv, &length, nullptr), kInvalidPassword);

  // A new database key: the cached record no longer opens and is read again.
  StoreMaster();
  ASSERT_EQ(UpdateRec(Sealed(MakeUser({"ANN", "pw-2", 100, 400}), key_), KeyOf("ANN"), handle_), 0);
  EXPECT_EQ(GetPrivateKey("ANN", "pw-1", priv, &length, nullptr), kInvalidPassword);
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(GetPrivateKey("ANN", "pw-2", priv, &length, nullptr), 0);
    EXPECT_EQ(length, 400);
  }

  // The same database key, the record changed and cached anew.
  ASSERT_EQ(UpdateRec(Sealed(MakeUser({"ANN", "pw-3", 100, 500}), key_), KeyOf("ANN"), handle_), 0);
  DropRecordCache();
  for (int call = 0; call < 3; ++call) {
    ASSERT_EQ(GetPrivateKey("ANN", "pw-3", priv, &length, nullptr), 0);
    EXPECT_EQ(length, 500);
    EXPECT_EQ(GetPrivateKey("ANN", "pw-2", priv, &length, nullptr), kInvalidPassword);
  }
  isExit = 1;  // the exits check no password, from a kept key as from the record
  EXPECT_EQ(GetPrivateKey("ANN", "any", priv, &length, nullptr), 0);
  EXPECT_EQ(length, 500);
}

TEST_F(KeyLookup, CacheGrowsByTenEntries) {
  StoreMaster();
  for (int i = 0; i < 10; ++i) Store({"U" + std::to_string(i), "", 100, 0});
  PPLRDAT area = nullptr;
  ASSERT_EQ(SetStaticArea(&area, 1), 0);
  for (int i = 0; i < 10; ++i) {
    PPUBLICKEYS keys = nullptr;
    ASSERT_EQ(GetPublicKey(("U" + std::to_string(i)).c_str(), &keys), 0);
    free(keys);
    // The master record is the first entry.
    EXPECT_EQ(area->lcurrentCachedRecords, i + 2);
    EXPECT_EQ(area->lmaxCachedRecords, i + 2 <= 10 ? 10 : 20);
  }
}

TEST_F(KeyLookup, ThreadWithoutDataAreaWorksWithoutCache) {
  StoreMaster();
  Store({"ANN", "pw", 100, 10});
  std::thread worker([&] {
    for (int call = 0; call < 2; ++call) {
      const size_t before = Requests();
      PPUBLICKEYS keys = nullptr;
      EXPECT_EQ(GetPublicKey("ANN", &keys), 0);
      free(keys);
      EXPECT_GT(Requests(), before);
    }
    CLN_REC rec;
    EXPECT_EQ(GetUserFromCache("ANN", rec), kNoThreadStorage);
  });
  worker.join();
}

// A cached record is opened only where the lookup's fields lie: every byte
// of what it returns must still be the record's.
TEST_F(KeyLookup, CachedLookupsReturnEveryByteOfTheirFields) {
  StoreMaster();
  const User longest{"LONGKEYS-" + std::string(38, 'x'), "pw-long", static_cast<int>(kPublicKeySize),
                     static_cast<int>(kPrivateKeySize)};
  Store(longest);
  const UREC expected = MakeUser(longest);
  unsigned char priv[2048];
  int length = 0;
  int16_t modulus = 0;
  ASSERT_EQ(GetPrivateKey(longest.id.c_str(), "pw-long", priv, &length, &modulus), 0);  // now cached
  for (int round = 0; round < 2; ++round) {
    std::memset(priv, 0, sizeof priv);
    ASSERT_EQ(GetPrivateKey(longest.id.c_str(), "pw-long", priv, &length, &modulus), 0);
    EXPECT_EQ(length, static_cast<int>(kPrivateKeySize));
    EXPECT_EQ(std::memcmp(priv, expected.priv_key, kPrivateKeySize), 0);
    EXPECT_EQ(modulus, 1024);
    EXPECT_EQ(GetPrivateKey(longest.id.c_str(), "pw-lon", priv, &length, nullptr), kInvalidPassword);
    PPUBLICKEYS keys = nullptr;
    ASSERT_EQ(GetPublicKey(longest.id.c_str(), &keys), 0);
    EXPECT_EQ(keys->keys[0].publ_klen, static_cast<int>(kPublicKeySize));
    EXPECT_EQ(std::memcmp(keys->keys[0].publ_k, expected.publ_key, kPublicKeySize), 0);
    EXPECT_STREQ(keys->keys[0].user_id, longest.id.c_str());
    EXPECT_EQ(keys->keys[0].modulusSize, 1024);
    free(keys);
  }
}

// A public key shorter than its field comes back as its own bytes followed by
// zeros, from the socket as from the cache, whatever the stored field holds
// after the key.
TEST_F(KeyLookup, PublicKeyEntryHoldsTheKeyAndZerosAfterIt) {
  StoreMaster();
  const User shortKey{"SHORT", "pw", 141, 300};
  UREC stored = MakeUser(shortKey);
  std::memset(stored.publ_key + shortKey.publicLength, 0xEE, kPublicKeySize - shortKey.publicLength);
  ASSERT_EQ(InsertRec(Sealed(stored, key_), KeyOf(shortKey.id), handle_), 0);
  std::vector<uint8_t> expected(kPublicKeySize, 0);
  std::copy_n(stored.publ_key, shortKey.publicLength, expected.begin());
  size_t afterSocket = 0;
  for (const char* source : {"socket", "cache"}) {
    PPUBLICKEYS keys = nullptr;
    ASSERT_EQ(GetPublicKey(shortKey.id.c_str(), &keys), 0) << source;
    EXPECT_EQ(keys->keys[0].publ_klen, shortKey.publicLength) << source;
    EXPECT_EQ(std::vector<uint8_t>(keys->keys[0].publ_k, keys->keys[0].publ_k + kPublicKeySize), expected) << source;
    EXPECT_EQ(keys->keys[0].modulusSize, 1024) << source;
    free(keys);
    if (afterSocket == 0) afterSocket = Requests();
  }
  EXPECT_EQ(Requests(), afterSocket) << "the second lookup was answered from the cache";
}

TEST_F(KeyLookup, ThreadWithoutDataAreaAsksForTheDatabaseKeyOnce) {
  StoreMaster();
  Store({"ANN", "pw", 100, 10});
  Store({"BOB", "pw", 110, 10});
  std::thread([&] {
    const size_t retrieves = Requests("Retrieve request received");
    const size_t requests = Requests();
    PPUBLICKEYS keys = nullptr;
    ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
    free(keys);
    // The master record and ANN.
    EXPECT_EQ(Requests("Retrieve request received"), retrieves + 2);
    ASSERT_EQ(GetPublicKey("BOB", &keys), 0);
    EXPECT_EQ(keys->keys[0].publ_klen, 110);
    free(keys);
    EXPECT_EQ(Requests("Retrieve request received"), retrieves + 3) << "BOB alone";
    unsigned char priv[2048];
    int length = 0;
    ASSERT_EQ(GetPrivateKey("ANN", "pw", priv, &length, nullptr), 0);
    EXPECT_EQ(Requests("Retrieve request received"), retrieves + 4) << "ANN alone";
    // Open, retrieve and close for the key (and a count, logged otherwise);
    // the thread's handle opened once, and one retrieve for each lookup.
    EXPECT_EQ(Requests(), requests + 3 + 1 + 3);
    EXPECT_EQ(Requests("Return number of records request receive"), 1u);
  }).join();
}

// A thread keeps its handle from one lookup to the next, so that a lookup
// is one request; the handle is closed when the thread ends, and after a
// restart of the server the thread opens a new one before it asks again,
// never sending the old number to the new server.
TEST_F(KeyLookup, AThreadKeepsItsHandleUntilItEndsOrTheServerIsRestarted) {
  StoreMaster();
  Store({"ANN", "pw", 100, 10});
  Store({"BOB", "pw", 110, 10});
  auto lookup = [](const char* id) {
    PPUBLICKEYS keys = nullptr;
    const int status = GetPublicKey(id, &keys);
    free(keys);
    return status;
  };
  size_t closes = 0;
  std::thread([&] {
    ASSERT_EQ(lookup("ANN"), 0);  // and the database key
    closes = Requests("Close request received");
    const size_t opens = Requests("Open request received");
    const size_t requests = Requests();
    for (const char* id : {"BOB", "ANN", "BOB"}) ASSERT_EQ(lookup(id), 0) << id;
    unsigned char priv[2048];
    int length = 0;
    ASSERT_EQ(GetPrivateKey("ANN", "pw", priv, &length, nullptr), 0);
    EXPECT_EQ(Requests(), requests + 4) << "one request per lookup";
    EXPECT_EQ(Requests("Open request received"), opens);

    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_TRUE(server_.Start(dir_.path(), {"DEBUG"}));
    // Another client takes the first numbers of the new server.
    CLN_HND other[3];
    for (CLN_HND& h : other) ASSERT_EQ(OpenPLRSDB(h), 0);
    const size_t retrieves = Requests("Retrieve request received");
    const size_t opensBefore = Requests("Open request received");
    ASSERT_EQ(lookup("BOB"), 0);
    EXPECT_EQ(Requests("Open request received"), opensBefore + 1) << "a new handle for the new server";
    EXPECT_EQ(Requests("Retrieve request received"), retrieves + 1) << "no retrieve on the old handle";
    EXPECT_EQ(Requests("Close request received"), closes);
  }).join();
  EXPECT_EQ(Requests("Close request received"), closes + 1) << "the ended thread closed its handle";
}

TEST_F(KeyLookup, ThreadWithoutDataAreaReadsANewDatabaseKeyOnce) {
  StoreMaster();
  Store({"ANN", "pw", 100, 10});
  std::thread([&] {
    PPUBLICKEYS keys = nullptr;
    ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
    free(keys);
    // The database is encrypted anew under another key.
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0x90 + 3 * i);
    ASSERT_EQ(UpdateRec(MasterRecord(key_, 7), MasterKey(), handle_), 0);
    ASSERT_EQ(UpdateRec(Sealed(MakeUser({"ANN", "pw", 130, 10}), key_), KeyOf("ANN"), handle_), 0);
    const size_t retrieves = Requests("Retrieve request received");
    ASSERT_EQ(GetPublicKey("ANN", &keys), 0);
    EXPECT_EQ(keys->keys[0].publ_klen, 130);
    free(keys);
    // ANN, which the kept key does not open, then the master record.
    EXPECT_EQ(Requests("Retrieve request received"), retrieves + 2);
  }).join();
}

TEST_F(KeyLookup, AdministratorIsTheFirstUserOfTypeFour) {
  StoreMaster();
  Store({"ANN", "pw", 100, 10});
  char id[48];
  char password[20];
  int cert = -1;
  EXPECT_EQ(GetAdminID(id, password, nullptr, &cert), kUserNotFound);
  Store({"ADMIN", "adminpw", 100, 10, kAdministrator, 1});
  Store({"ADMIN2", "other", 100, 10, kAdministrator, 0});
  ASSERT_EQ(GetAdminID(id, password, nullptr, &cert), 0);
  EXPECT_STREQ(id, "ADMIN");
  EXPECT_STREQ(password, "adminpw");
  EXPECT_EQ(cert, 1);
  ASSERT_EQ(GetAdminID(id, nullptr, key_.data(), nullptr), 0);
  EXPECT_STREQ(id, "ADMIN");
}

// Passes every request to the server, restarting the server once just
// before the first request for the next record of a scan.
struct RestartBeforeNext {
  static inline KeyhostProcess* server = nullptr;
  static inline std::string dataDir;
  static inline bool restarted = false;

  static int Forward(Bytes request, MutableBytes reply, size_t& length) {
    SetKeyHostRequestHandler(nullptr);
    if (RequestCodeOf(request) == REQID_GETNEXT && !restarted) {
      restarted = true;
      server->Stop();
      EXPECT_TRUE(server->Start(dataDir));
    }
    const int status = KeyHostRequest(request, reply, length);
    SetKeyHostRequestHandler(&Forward);
    return status;
  }
};

// A server restarted under the scan no longer knows its handle: that is the
// answer, with its own text, not "no administrator".
TEST_F(KeyLookup, AdministratorScanCutByAServerRestartReportsWhy) {
  StoreMaster();
  Store({"ANN", "pw", 100, 10});
  Store({"ADMIN", "adminpw", 100, 10, kAdministrator});
  RestartBeforeNext::server = &server_;
  RestartBeforeNext::dataDir = dir_.path();
  SetKeyHostRequestHandler(&RestartBeforeNext::Forward);
  char id[48];
  const int status = GetAdminID(id, nullptr, key_.data(), nullptr);
  SetKeyHostRequestHandler(nullptr);
  EXPECT_TRUE(RestartBeforeNext::restarted);
  EXPECT_EQ(status, kUnknownClient);
  EXPECT_THAT(ErrorMsg(status), Not(HasSubstr("Unknown error")));
  // The restarted server finds the administrator.
  ASSERT_EQ(GetAdminID(id, nullptr, key_.data(), nullptr), 0);
  EXPECT_STREQ(id, "ADMIN");
}

// Inside the server the key code reaches the engine only through the
// installed handler (there, the dispatcher that owns the engine), keeps no
// key, and releases every handle it opened.
TEST(DatabaseKeyInServer, AsksThroughTheHandlerAndReleasesItsHandles) {
  TempDir dir;
  auto result = testing::RunInChild([&] {
    StorageEngine& engine = dbHnd();
    std::string path = dir.File("PLRS.USR");
    if (StorageEngine::CreateDBFile(path) != 0 || engine.OpenDBFile(path) != 0) return 1;
    static std::vector<int16_t> asked;
    KeyHostFlag = 1;
    SetKeyHostRequestHandler([](Bytes request, MutableBytes reply, size_t& length) {
      DB_REQ req{};
      if (!ReadRequest(request.first(kDbReqSize), req)) return 1;
      asked.push_back(req.req_id);
      OPEN_RPLY head{req.req_id, kOk, 0};
      CLN_REC rec{};
      switch (req.req_id) {
        case REQID_OPEN: head.rcode = dbHnd().NewClient(head.cHnd); break;
        case REQID_CLOSE: head.rcode = dbHnd().RemoveClient(req.cHnd); break;
        case REQID_NRECORDS: head.rcode = dbHnd().header().nRecs; break;
        case REQID_RETRIEVE:
          head.rcode = dbHnd().DBRetrieveRec(&rec, req.key, req.cHnd);
          if (head.rcode == kOk) {
            length = WriteRecordReply(reply, DB_RPLY{head, rec});
            return 0;
          }
          break;
        default: head.rcode = kInvalidRequest;
      }
      length = WriteOpenReply(reply, head);
      return 0;
    });
    DatabaseKey key{};
    if (GetRandomKeyIV(key.data()) != kUserNotFound) return 2;
    DatabaseKey expected;
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i * 3);
    CLN_HND h;
    engine.NewClient(h);
    if (engine.DBInsertRec(MasterRecord(expected, 3), MasterKey(), h) != 0) return 3;
    engine.RemoveClient(h);
    for (int call = 0; call < 2; ++call) {
      if (GetRandomKeyIV(key.data()) != 0 || key != expected) return 4;
    }
    const std::vector<int16_t> each{REQID_OPEN, REQID_NRECORDS, REQID_RETRIEVE, REQID_CLOSE};
    std::vector<int16_t> wanted{REQID_OPEN, REQID_NRECORDS, REQID_CLOSE};
    for (int call = 0; call < 2; ++call) wanted.insert(wanted.end(), each.begin(), each.end());
    if (asked != wanted) return 5;
    // Handles 0, 2 and 3 were the key code's: all are released.
    for (CLN_HND released : {0, 2, 3}) {
      if (engine.FindClient(released) != -1) return 6;
    }
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
}  // namespace guard
