#include "tests/keystore/export_systems.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "admin/database_key.h"
#include "area/data_area.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/record_cache.h"
#include "protect/cert_options.h"
#include "protect/rsa.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "tests/admin/standard_input.h"

namespace guard::testing {
namespace {

constexpr CERT_OPTIONS kNoCertificates = {0, 3, 0};
constexpr unsigned char kExportEncoding = 16;

}  // namespace

void ExportSystem::Use() const {
  setenv("PLRSDIR", dir.path().c_str(), 1);
  DropRecordCache();
}

void ExportSystem::Start() {
  Use();
  ASSERT_TRUE(server.Start(dir.path()));
  ASSERT_EQ(admin::CreateEncryptKey(key.data(), nullptr), 0);
}

void ExportSystem::Store(const UREC& user) const {
  Use();
  CLN_HND handle = 0;
  ASSERT_EQ(OpenPLRSDB(handle), 0);
  CLN_REC rec{};
  ASSERT_EQ(SealUserRecord(user, key.data(), rec), 0);
  ASSERT_EQ(InsertRec(rec, KeyOf(user.user_id), handle), 0);
  ClosePLRSDB(handle);
}

int ExportSystem::Stored(const std::string& id, UREC& user) const {
  Use();
  CLN_HND handle = 0;
  EXPECT_EQ(OpenPLRSDB(handle), 0);
  int rc = UniqueUserID(KeyOf(id), user, key.data(), handle);
  ClosePLRSDB(handle);
  return rc;
}

int ExportSystem::Records() const {
  Use();
  CLN_HND handle = 0;
  EXPECT_EQ(OpenPLRSDB(handle), 0);
  int count = EmptyPLRSDB(handle);
  ClosePLRSDB(handle);
  return count;
}

UREC NewUser(const std::string& id, uint8_t type) {
  UREC user{};
  std::strcpy(user.user_id, id.c_str());
  std::strcpy(user.password, "pw");
  user.uType = type;
  user.status1 = 1;
  user.chrSetID = 4;
  int publicLength = 0, privateLength = 0;
  unsigned short modulus = 768;
  EXPECT_EQ(MakeKeys(user.user_id, user.publ_key, &publicLength, user.priv_key, &privateLength, &modulus), 0);
  user.publ_klen = static_cast<int16_t>(publicLength);
  user.priv_klen = static_cast<int16_t>(privateLength);
  user.rsaModulusSize = static_cast<int16_t>(modulus);
  return user;
}

ByteString Strings(const std::vector<UREC>& users) {
  ByteString out(4000 * users.size());
  size_t used = 0;
  for (const UREC& user : users) {
    size_t length = 0;
    EXPECT_EQ(ConvUrecToStr(user, MutableBytes(out).subspan(used), length), 0);
    used += length;
  }
  out.resize(used);
  return out;
}

ByteString Signed(const ExportSystem& from, int32_t anchor, const std::string& signer, const ByteString& payload) {
  from.Use();
  ByteString out(payload.size() + 4096);
  long length = static_cast<long>(out.size());
  EXPECT_EQ(SignMessage(anchor, signer.c_str(), "pw", payload.data(), static_cast<long>(payload.size()), out.data(),
                        &length, kExportEncoding, &kNoCertificates, nullptr, 0),
            0);
  out.resize(static_cast<size_t>(length));
  return out;
}

ByteString Unsigned(const std::string& id, const ByteString& payload) {
  ByteString out(payload.size() + kTrailerSize);
  long length = static_cast<long>(out.size());
  EXPECT_EQ(NoSignature(kAnchorAppl, id.c_str(), payload.data(), static_cast<long>(payload.size()), out.data(),
                        &length, kExportEncoding),
            0);
  out.resize(static_cast<size_t>(length));
  return out;
}

void TwoSystemsTest::SetUp() {
  PPLRDAT area = nullptr;
  ASSERT_EQ(SetStaticArea(&area, 0), 0);
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  adminA_ = NewUser("adminA", kAdministrator);
  alice_ = NewUser("alice", kLocalUser);
  carol_ = NewUser("carol", kLocalUser);
  dave_ = NewUser("dave", kLocalUser);
  for (const UREC* user : {&adminA_, &alice_, &carol_, &dave_}) a_.Store(*user);
  b_.Store(NewUser("adminB", kAdministrator));
  b_.Store(NewUser("bob", kLocalUser));
}

void TwoSystemsTest::TearDown() {
  DeleteThreadStorage();
}

void TwoSystemsTest::ImportAdministratorKeyOnB() {
  b_.Use();
  ByteString message = Unsigned("adminA", Strings({adminA_}));
  ASSERT_TRUE(FeedStandardInput("y\n"));  // the question before an administrator is added
  ASSERT_EQ(RegisterFromMsg(kAnchorAppl, message.data(), static_cast<long>(message.size()), Registration::kImportAction),
            kOk);
}

bool TwoSystemsTest::KnownOnB(const std::string& id) const {
  UREC user{};
  return b_.Stored(id, user) == kOk;
}

ByteString TwoSystemsTest::FromAdminA(const std::vector<UREC>& users) const {
  return Signed(a_, kAnchorNode, "adminA", Strings(users));
}

}  // namespace guard::testing
