// The database converter run as a user runs it, on 2048-format files built
// here byte by byte from the file layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/records.h"
#include "protect/recordcipher.h"
#include "tests/admin/admin_system.h"
#include "tests/keystore/keyhost_process.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using testing::AdminSystem;
using testing::ChildResult;

using Key = std::array<uint8_t, 16>;

constexpr size_t kOldRec = kStoredRecSize2048;

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

CLN_REC Sealed(const uint8_t* plain, size_t length, const Key& key) {
  CLN_REC rec{};
  long sealed = sizeof rec.recBuf;
  EXPECT_EQ(Encrypt(plain, static_cast<long>(length), key.data(), rec.recBuf, &sealed, 128), 0);
  rec.recLen = static_cast<int16_t>(sealed);
  return rec;
}

// The master record of the 2048 format: its key scattered over the rows by
// the walk, from position 1 by the odd step.
CLN_REC OldMaster(const Key& key) {
  CLN_REC rec{};
  rec.recLen = static_cast<int16_t>(kOldRec);
  std::mt19937 rng(7);
  for (size_t i = 48; i < kOldRec; ++i) rec.recBuf[i] = static_cast<uint8_t>(rng());
  uint8_t* index = rec.recBuf + 72;
  uint8_t* rows = rec.recBuf + 584;
  index[16] = 7;
  unsigned position = 1;
  for (int row = 0; row < 16; ++row) {
    position = (position + index[16]) % 16;
    rows[row * 16 + index[position] % 16] = key[position];
  }
  return rec;
}

UREC_2048 OldUser(const std::string& id, const std::string& password, uint8_t type, uint8_t filler1) {
  UREC_2048 user{};
  std::strcpy(user.user_id, id.c_str());
  std::strcpy(user.password, password.c_str());
  user.publ_klen = 140;
  user.priv_klen = 600;
  for (int i = 0; i < 140; ++i) user.publ_key[i] = static_cast<uint8_t>(id[0] + i);
  for (int i = 0; i < 600; ++i) user.priv_key[i] = static_cast<uint8_t>(id.back() ^ i);
  user.createDate = 0x5F5E1000;
  user.expireDate = 0x61000000;
  user.chrSetID = 4;
  user.uType = type;
  user.status1 = 1;
  user.filler1 = filler1;
  user.ccsid = 819;
  user.rsaModulusSize = 1024;
  return user;
}

CLN_REC SealedOldUser(const UREC_2048& user, const Key& key) {
  uint8_t plain[kUserRecordSize2048];
  ByteWriter w(plain, sizeof plain);
  EXPECT_TRUE(WriteUser2048(w, user));
  return Sealed(plain, sizeof plain, key);
}

CLN_REC SealedOldControl(const Key& key) {
  uint8_t plain[kUserRecordSize2048] = {};
  CREC control{};
  const KEY controlKey = ControlRecordKey();
  std::memcpy(control.user_id, controlKey.keyBuf, sizeof control.user_id);
  std::strcpy(control.ldap_user_id, "cn=update");
  std::strcpy(control.ldap_password, "ldappw");
  ByteWriter w(plain, sizeof plain);
  EXPECT_TRUE(WriteControlRecord(w, control));
  return Sealed(plain, sizeof plain, key);
}

struct OldSlot {
  KEY key;
  CLN_REC rec;
};

// A database file of the 2048 format: the header, then one 2736-byte slot
// per record.
void WriteOldDatabase(const std::string& path, const std::vector<OldSlot>& slots) {
  std::vector<uint8_t> bytes(kHeaderSize + slots.size() * SlotSize(kOldRec));
  ByteWriter w(bytes);
  const auto n = static_cast<int32_t>(slots.size());
  ASSERT_TRUE(WriteHeader(w, HEADER{48, static_cast<int16_t>(kOldRec), n, n}));
  for (int32_t i = 0; i < n; ++i) {
    SRV_REC slot{};
    slot.sKey.aFlag = kSlotLive;
    slot.sKey.recNo = i;
    slot.sKey.key = slots[i].key;
    slot.sRec = slots[i].rec;
    ASSERT_TRUE(WriteSlot(w, slot, kOldRec));
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class Tvdconv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0xA0 + 5 * i);
  }
  std::vector<OldSlot> Records() {
    return {{MasterKey(), OldMaster(key_)},
            {ControlRecordKey(), SealedOldControl(key_)},
            {testing::KeyOf("admin"), SealedOldUser(OldUser("admin", "secret", kAdministrator, 0), key_)},
            {testing::KeyOf("alice"), SealedOldUser(OldUser("alice", "apw", kLocalUser, 0), key_)},
            {testing::KeyOf("bob"), SealedOldUser(OldUser("bob", "bpw", kLocalUser, 1), key_)}};
  }
  ChildResult Convert(const std::vector<std::string>& args, const std::string& input = {}) {
    return system_.Run(testing::BuildProgram("convert", "tvdconv"), args, input);
  }
  // Converts the database as it now is and expects a refusal that says
  // `said`, with the file left as it was and nothing beside it.
  void ExpectRefused(const char* said) {
    const std::string original = testing::FileContents(system_.DatabasePath());
    ChildResult result = Convert({"admin", "secret"});
    EXPECT_EQ(result.exit_code, 3) << result.output;
    EXPECT_THAT(result.output, HasSubstr(said));
    EXPECT_THAT(result.output, HasSubstr("\nUnable to convert database: Invalid record size. rc=1539\n"));
    EXPECT_EQ(testing::FileContents(system_.DatabasePath()), original);
    EXPECT_FALSE(Exists(system_.dir().File("PLRS.NEW")));
    EXPECT_FALSE(Exists(system_.dir().File("PLRS.OLD")));
  }

  AdminSystem system_;
  Key key_{};
};

TEST_F(Tvdconv, ConvertsEveryRecordUnderTheSameKeyAndOrder) {
  const std::vector<OldSlot> records = Records();
  WriteOldDatabase(system_.DatabasePath(), records);
  const std::string original = testing::FileContents(system_.DatabasePath());

  ChildResult result = Convert({"admin", "secret"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("\nConverting master record.\n"));
  EXPECT_THAT(result.output, HasSubstr("Converting LDAP control record.\n"));
  EXPECT_THAT(result.output, HasSubstr("Converting alice.\n"));
  EXPECT_THAT(result.output, HasSubstr("\nDatabase successfully converted.\n"));
  EXPECT_EQ(testing::FileContents(system_.dir().File("PLRS.OLD")), original);
  EXPECT_FALSE(Exists(system_.dir().File("PLRS.NEW")));

  testing::FileImage image;
  ASSERT_TRUE(testing::ReadDatabaseFile(system_.DatabasePath(), image));
  EXPECT_EQ(image.header.recSize, 2716);
  EXPECT_EQ(image.header.nRecs, 5);
  ASSERT_EQ(image.slots.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(std::memcmp(&image.slots[i].sKey.key, &records[i].key, sizeof(KEY)), 0) << i;
  }
  Key rebuilt{};
  ASSERT_EQ(RebuildDatabaseKey(image.slots[0].sRec, rebuilt.data()), 0);
  EXPECT_EQ(rebuilt, key_);

  uint8_t plain[kStoredRecSize + 16];
  long length = sizeof plain;
  ASSERT_EQ(Decrypt(image.slots[1].sRec.recBuf, image.slots[1].sRec.recLen, key_.data(), plain, &length, 128), 0);
  ASSERT_EQ(length, static_cast<long>(kUserRecordSize));
  CREC control{};
  ByteReader cr(plain, kControlRecordSize);
  ASSERT_TRUE(ReadControlRecord(cr, control));
  EXPECT_STREQ(control.ldap_user_id, "cn=update");
  EXPECT_STREQ(control.ldap_password, "ldappw");

  for (size_t i = 3; i < 5; ++i) {
    length = sizeof plain;
    ASSERT_EQ(Decrypt(image.slots[i].sRec.recBuf, image.slots[i].sRec.recLen, key_.data(), plain, &length, 128), 0);
    ASSERT_EQ(length, static_cast<long>(kUserRecordSize));
    UREC user{};
    ByteReader ur(plain, kUserRecordSize);
    ASSERT_TRUE(ReadUser(ur, user));
    const std::string id = i == 3 ? "alice" : "bob";
    const UREC_2048 old = OldUser(id, i == 3 ? "apw" : "bpw", kLocalUser, i == 3 ? 0 : 1);
    EXPECT_STREQ(user.user_id, id.c_str());
    EXPECT_STREQ(user.password, old.password);
    EXPECT_EQ(user.publ_klen, 140);
    EXPECT_EQ(std::memcmp(user.priv_key, old.priv_key, sizeof old.priv_key), 0);
    EXPECT_EQ(user.createDate, old.createDate);
    EXPECT_EQ(user.expireDate, old.expireDate);
    EXPECT_EQ(user.ccsid, 819);
    EXPECT_EQ(user.rsaModulusSize, 1024);
    EXPECT_EQ(user.pkiStatus, old.filler1);
    EXPECT_EQ(user.userNameAVA, 0);
    EXPECT_EQ(user.userIDHash[0] | user.userIDHash[19] | user.distinguishedNameHash[0], 0);
  }

  // The converted database serves the administration program, and a second
  // conversion finds nothing to do.
  EXPECT_THAT(system_.Adm({"admin", "secret", "-u"}).output, HasSubstr("(LP)alice"));
  system_.StopServer();
  ChildResult again = Convert({"admin", "secret"});
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_THAT(again.output, HasSubstr("Unable to convert database: Input database already converted. rc=1547"));
}

TEST_F(Tvdconv, RecordThatDoesNotDecryptLeavesTheDatabaseAlone) {
  std::vector<OldSlot> records = Records();
  records[3].rec.recBuf[100] ^= 0xFF;
  records[3].rec.recBuf[records[3].rec.recLen - 1] ^= 0x5A;
  WriteOldDatabase(system_.DatabasePath(), records);
  const std::string original = testing::FileContents(system_.DatabasePath());

  ChildResult result = Convert({"admin", "secret"});
  EXPECT_NE(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Converting alice.\n"));
  EXPECT_THAT(result.output, HasSubstr("\nUnable to convert database: "));
  EXPECT_EQ(testing::FileContents(system_.DatabasePath()), original);
  EXPECT_FALSE(Exists(system_.dir().File("PLRS.NEW")));
  EXPECT_FALSE(Exists(system_.dir().File("PLRS.OLD")));
}

// A file cut inside a record stops the conversion, which names the record
// and leaves the database as it was.
TEST_F(Tvdconv, FileCutInsideARecordIsNotConverted) {
  const struct {
    size_t kept;  // bytes of bob's slot, the fifth, left in the file
    const char* said;
  } cases[] = {
      {2644, "\nRecord <bob> in slot 5 is incomplete: the file ends 2644 bytes into it. The database is left as it "
             "was.\n"},
      {20, "\nThe record in slot 5 is incomplete, its key cut: the file ends 20 bytes into it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    const std::string path = system_.DatabasePath();
    WriteOldDatabase(path, Records());
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kHeaderSize + 4 * SlotSize(kOldRec) + c.kept)), 0);
    ExpectRefused(c.said);
  }
}

// A record that decrypts, but to what no record holds (a byte of its
// ciphertext changed), stops the conversion as one that does not decrypt.
TEST_F(Tvdconv, RecordThatDecryptsToAnImpossibleLayoutIsNotConverted) {
  const struct {
    size_t record;  // index in Records()
    size_t flipped;  // ciphertext byte: its block and the next decrypt changed
    const char* said;
  } cases[] = {
      {3, 3, "\nRecord <alice> decrypts to an impossible user id: the database is left as it was.\n"},
      {3, 66, "\nRecord <alice> decrypts to an impossible key length: the database is left as it was.\n"},
      {1, 3, "\nThe LDAP control record decrypts to an impossible layout: the database is left as it was.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<OldSlot> records = Records();
    records[c.record].rec.recBuf[c.flipped] ^= 0x01;
    WriteOldDatabase(system_.DatabasePath(), records);
    ExpectRefused(c.said);
  }
}

TEST_F(Tvdconv, WrongAdministratorPasswordConvertsNothing) {
  const std::string path = system_.DatabasePath();
  WriteOldDatabase(path, Records());
  // What an interrupted write of an older server could leave: a header that
  // overstates the records and part of a slot at the end. The converter only
  // reads this file, and a session that only reads puts nothing right.
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out).seekp(7).put(9);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100, 'x');
  const std::string original = testing::FileContents(path);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ChildResult result = Convert({"admin", "wrong"});
  EXPECT_EQ(result.exit_code, 2) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Invalid password. rc=1029"));
  EXPECT_TRUE(testing::FileContents(path) == original) << "the file was written";
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(Exists(path + ".journal")) << "nothing is created beside it either";
}

TEST_F(Tvdconv, AsksForWhatTheCommandLineLacks) {
  WriteOldDatabase(system_.DatabasePath(), Records());
  ChildResult result = Convert({"admin"}, "secret\n");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("\nPassword: "));
}

TEST_F(Tvdconv, EmptyDatabaseAndUsage) {
  WriteOldDatabase(system_.DatabasePath(), {});
  ChildResult empty = Convert({"admin", "secret"});
  EXPECT_EQ(empty.exit_code, 2) << empty.output;
  EXPECT_THAT(empty.output, HasSubstr("rc=1537"));

  ChildResult usage = Convert({"a", "b", "c"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_THAT(usage.output, HasSubstr("\nUsage is: tvdconv [admin_id] [admin_password]\n"));
}

TEST_F(Tvdconv, RefusesAFileADatabaseServerServes) {
  testing::KeyhostProcess server;
  ASSERT_TRUE(server.Start(system_.dir().path()));
  ChildResult result = Convert({"admin", "secret"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.output, HasSubstr("A database server runs on"));
}

}  // namespace
}  // namespace guard
