// Envelopes for one user and for a prefix pattern, opened through the
// receiver's analysis; message-key reuse on both sides.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/keywrap.h"
#include "tests/protect/protect_fixture.h"

namespace guard {
namespace {

using testing::ProtectTest;
using testing::Text;

class EnvelopeTest : public ProtectTest {
 protected:
  std::vector<uint8_t> Envelope(const std::string& to, const std::vector<uint8_t>& payload, long* reason = nullptr,
                                int* status = nullptr) {
    std::vector<uint8_t> out(payload.size() + 4096);
    long outLen = static_cast<long>(out.size());
    const int rc = EnvelopeMsg(kAnchorAppl, to.c_str(), payload.data(), static_cast<long>(payload.size()),
                               out.data(), &outLen, 4, nullptr, reason);
    if (status) *status = rc;
    if (rc != kOk) return {};
    out.resize(static_cast<size_t>(outLen));
    return out;
  }

  int Open(const std::string& as, const std::string& password, const std::vector<uint8_t>& msg,
           std::vector<uint8_t>& payload) {
    payload.assign(msg.size(), 0);
    long len = static_cast<long>(payload.size());
    const int rc = AnalyzeMsg(kAnchorAppl, as.c_str(), password.c_str(), msg.data(), static_cast<long>(msg.size()),
                              payload.data(), &len, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    payload.resize(rc == kOk ? static_cast<size_t>(len) : 0);
    return rc;
  }

  static std::vector<uint8_t> WrappedKey(const std::vector<uint8_t>& msg) {
    const TRAILER tr = TrailerOf(msg);
    if (tr.blob_length == 0) return {tr.u.rsa_encr_tr.u_encr.key, tr.u.rsa_encr_tr.u_encr.key + 100};
    return {msg.begin() + tr.blob_offset, msg.begin() + tr.blob_offset + tr.blob_length};
  }

  void AllowReuse(long max) {
    ASSERT_EQ(AllocateKeyReuseAreas(&area_->KeyReuseData), kOk);
    area_->KeyReuseData.nKeyReusesMax = area_->KeyReuseData.nKeyReusesLeft = max;
  }
};

class EnvelopeSizes : public EnvelopeTest, public ::testing::WithParamInterface<int> {};

TEST_P(EnvelopeSizes, OneRecipientOpensItAndNobodyElse) {
  const int bits = GetParam();
  keys_.AddUser("BOB", "bobpw", bits);
  keys_.AddUser("EVE", "evepw", bits, 1);
  const auto payload = Text("meet me at the usual place");
  const auto msg = Envelope("BOB", payload);
  ASSERT_FALSE(msg.empty());
  const TRAILER tr = TrailerOf(msg);
  EXPECT_EQ(tr.type, kTypeEnveloped);
  EXPECT_STREQ(tr.u.rsa_encr_tr.user_id, "BOB");
  EXPECT_EQ(tr.msgSymEncrypt, 2);
  EXPECT_EQ(tr.u.rsa_encr_tr.keyLen, bits == 800 ? 100 : 0);
  EXPECT_EQ(tr.blob_length, bits == 800 ? 0 : bits / 8);

  std::vector<uint8_t> out;
  ASSERT_EQ(Open("BOB", "bobpw", msg, out), kOk);
  EXPECT_EQ(out, payload);
  EXPECT_EQ(Open("BOB", "wrong", msg, out), kInvalidPassword);
  // The trailer names Bob: Eve gets nowhere with her own password, and is
  // told the message is not sealed with her key.
  EXPECT_EQ(Open("EVE", "evepw", msg, out), kRecipientKeyNotCurrent);
}

INSTANTIATE_TEST_SUITE_P(Bits, EnvelopeSizes, ::testing::Values(768, 800, 1024));

TEST_F(EnvelopeTest, PatternReachesEveryMatchingUserAndOnlyThem) {
  keys_.AddUser("ABCONE", "p1", 1024);
  keys_.AddUser("ABCTWO", "p2", 800, 1);
  keys_.AddUser("ABCTHREE", "p3", 768, 2);
  keys_.AddUser("ABXFOUR", "p4", 1024, 3);
  const auto payload = Text("to the whole team");
  long reason = -1;
  const auto msg = Envelope("ABC*", payload, &reason);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(reason, 1);
  const TRAILER tr = TrailerOf(msg);
  EXPECT_EQ(tr.type, kTypeRecipients);
  EXPECT_EQ(tr.u.clus_tr.nDestinationIDs, 3);
  EXPECT_STREQ(tr.u.clus_tr.user_id, "ABC*");
  // Sections in list order, each naming its user.
  const size_t sections = msg.size() - kTrailerSize - 3 * kSectionSize;
  for (int i = 0; i < 3; ++i) {
    const char* id = reinterpret_cast<const char*>(msg.data() + sections + static_cast<size_t>(i) * kSectionSize);
    EXPECT_STREQ(id, (std::vector<std::string>{"ABCONE", "ABCTWO", "ABCTHREE"})[static_cast<size_t>(i)].c_str());
  }

  std::vector<uint8_t> out;
  for (const auto& [id, pw] : {std::pair{"ABCONE", "p1"}, {"ABCTWO", "p2"}, {"ABCTHREE", "p3"}}) {
    ASSERT_EQ(Open(id, pw, msg, out), kOk) << id;
    EXPECT_EQ(out, payload);
  }
  EXPECT_EQ(Open("ABXFOUR", "p4", msg, out), kUserNotFound);
}

TEST_F(EnvelopeTest, UnknownRecipientIsNotFound) {
  int rc = kOk;
  EXPECT_TRUE(Envelope("NOBODY", Text("x"), nullptr, &rc).empty());
  EXPECT_EQ(rc, kUserNotFound);
}

TEST_F(EnvelopeTest, WithinTheLimitsOneWrapServesSeveralMessages) {
  keys_.AddUser("BOB", "pw", 1024);
  AllowReuse(3);
  long reason = -1;
  const auto first = Envelope("BOB", Text("m1"), &reason);
  EXPECT_EQ(reason, 1);
  std::vector<uint8_t> out;
  ASSERT_EQ(Open("BOB", "pw", first, out), kOk);

  const long before = RsaOperationsMade();
  for (int i = 2; i <= 4; ++i) {
    const auto msg = Envelope("BOB", Text("m" + std::to_string(i)), &reason);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(WrappedKey(msg), WrappedKey(first));
    // The receiver opens it from its cache.
    ASSERT_EQ(Open("BOB", "pw", msg, out), kOk);
    EXPECT_EQ(out, Text("m" + std::to_string(i)));
  }
  EXPECT_EQ(RsaOperationsMade(), before);

  const auto fifth = Envelope("BOB", Text("m5"), &reason);
  EXPECT_EQ(reason, 1);
  EXPECT_NE(WrappedKey(fifth), WrappedKey(first));
  EXPECT_EQ(RsaOperationsMade(), before + 1);
  ASSERT_EQ(Open("BOB", "pw", fifth, out), kOk);
  EXPECT_EQ(RsaOperationsMade(), before + 2);
}

// A kept message key opens further messages without the private key, yet
// every call still checks its password: a wrong one fails each time, the
// right one needs no fetch, and another thread proves the password afresh.
TEST_F(EnvelopeTest, AKeptKeyOpensWithoutTheFetchButNotWithAWrongPassword) {
  keys_.AddUser("BOB", "pw", 1024);
  AllowReuse(10);
  std::vector<uint8_t> out;
  ASSERT_EQ(Open("BOB", "pw", Envelope("BOB", Text("m1")), out), kOk);
  const int fetched = keys_.PrivateKeyFetches();
  int wrong = 0;
  for (int i = 2; i <= 4; ++i) {
    const auto msg = Envelope("BOB", Text("m" + std::to_string(i)));
    for (const char* bad : {"px", "", "pw "}) {
      EXPECT_EQ(Open("BOB", bad, msg, out), kInvalidPassword) << "message " << i << " with \"" << bad << '"';
      ++wrong;
    }
    ASSERT_EQ(Open("BOB", "pw", msg, out), kOk);
    EXPECT_EQ(out, Text("m" + std::to_string(i)));
  }
  EXPECT_EQ(keys_.PrivateKeyFetches(), fetched + wrong) << "only the wrong passwords fetched the key";

  // A null password is refused like a wrong one.
  const auto fifth = Envelope("BOB", Text("m5"));
  long len = static_cast<long>(out.size());
  EXPECT_EQ(AnalyzeMsg(kAnchorAppl, "BOB", nullptr, fifth.data(), static_cast<long>(fifth.size()), out.data(), &len,
                       nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            kInvalidPassword);

  // The record travels to another thread: the password there is proved by a
  // fetch once, and a wrong one still fails.
  KEYREUSE& record = area_->KeyReuseData;
  int elsewhere = -1, elsewhereWrong = -1;
  std::thread([&] {
    PPLRDAT other = nullptr;
    SetStaticArea(&other, 0);
    std::vector<uint8_t> payload(fifth.size());
    long n = static_cast<long>(payload.size());
    elsewhereWrong = AnalyzeMsg(kAnchorAppl, "BOB", "px", fifth.data(), static_cast<long>(fifth.size()),
                                payload.data(), &n, &record, nullptr, nullptr, 0, nullptr, nullptr);
    n = static_cast<long>(payload.size());
    const int before = keys_.PrivateKeyFetches();
    elsewhere = AnalyzeMsg(kAnchorAppl, "BOB", "pw", fifth.data(), static_cast<long>(fifth.size()), payload.data(),
                           &n, &record, nullptr, nullptr, 0, nullptr, nullptr);
    if (keys_.PrivateKeyFetches() != before + 1) elsewhere = -2;
    DeleteThreadStorage();
  }).join();
  EXPECT_EQ(elsewhereWrong, kInvalidPassword);
  EXPECT_EQ(elsewhere, kOk) << "-2: the other thread took this thread's proof";
}

time_t g_clock = 5000;
time_t Clock() { return g_clock; }

TEST_F(EnvelopeTest, AfterTheIntervalANewKeyIsMade) {
  keys_.AddUser("BOB", "pw", 768);
  SetKeyReuseClock(Clock);
  ASSERT_EQ(AllocateKeyReuseAreas(&area_->KeyReuseData), kOk);
  const std::string data = "T60";
  SetKeyReuse(data.data(), 3, &area_->KeyReuseData, 'K', 'T');
  long reason = -1;
  const auto first = Envelope("BOB", Text("a"), &reason);
  EXPECT_EQ(reason, 1);
  g_clock += 59;
  EXPECT_EQ(WrappedKey(Envelope("BOB", Text("b"), &reason)), WrappedKey(first));
  EXPECT_EQ(reason, 0);
  g_clock += 1;
  EXPECT_NE(WrappedKey(Envelope("BOB", Text("c"), &reason)), WrappedKey(first));
  EXPECT_EQ(reason, 1);
  SetKeyReuseClock(nullptr);
}

TEST_F(EnvelopeTest, ACachedKeyServesOnlyItsRecipient) {
  keys_.AddUser("BOB", "pw", 1024);
  keys_.AddUser("CAROL", "pw", 1024, 1);
  keys_.AddUser("CAT", "pw", 1024, 2);
  AllowReuse(10);
  long reason = -1;
  Envelope("BOB", Text("b"), &reason);
  EXPECT_EQ(reason, 1);
  const auto carol = Envelope("CAROL", Text("c"), &reason);
  EXPECT_EQ(reason, 1);
  std::vector<uint8_t> out;
  ASSERT_EQ(Open("CAROL", "pw", carol, out), kOk);
  // A pattern always gets a key of its own, and leaves nothing to reuse.
  Envelope("CA*", Text("both"), &reason);
  EXPECT_EQ(reason, 1);
  Envelope("CAROL", Text("c2"), &reason);
  EXPECT_EQ(reason, 1);
  const auto carol3 = Envelope("CAROL", Text("c3"), &reason);
  EXPECT_EQ(reason, 0);
  ASSERT_EQ(Open("CAROL", "pw", carol3, out), kOk);
  EXPECT_EQ(out, Text("c3"));
}

TEST_F(EnvelopeTest, ReceiverCacheIsReplacedByADifferentKeyAndKeptOnAFailedUnwrap) {
  keys_.AddUser("BOB", "pw", 1024);
  ASSERT_EQ(AllocateKeyReuseAreas(&area_->KeyReuseData), kOk);
  const auto first = Envelope("BOB", Text("1"), nullptr);
  const auto second = Envelope("BOB", Text("2"), nullptr);
  std::vector<uint8_t> out;
  ASSERT_EQ(Open("BOB", "pw", first, out), kOk);
  const std::vector<uint8_t> cachedFirst(area_->KeyReuseData.pWrappedSymmetricKeyR,
                                         area_->KeyReuseData.pWrappedSymmetricKeyR + 128);
  EXPECT_EQ(cachedFirst, WrappedKey(first));
  const long before = RsaOperationsMade();
  ASSERT_EQ(Open("BOB", "pw", second, out), kOk);
  EXPECT_EQ(RsaOperationsMade(), before + 1);
  const std::vector<uint8_t> cachedSecond(area_->KeyReuseData.pWrappedSymmetricKeyR,
                                          area_->KeyReuseData.pWrappedSymmetricKeyR + 128);
  EXPECT_EQ(cachedSecond, WrappedKey(second));

  // A wrapped key that does not unwrap leaves the cache as it was.
  auto broken = first;
  const TRAILER tr = TrailerOf(first);
  broken[static_cast<size_t>(tr.blob_offset) + 5] ^= 0xFF;
  EXPECT_NE(Open("BOB", "pw", broken, out), kOk);
  EXPECT_EQ(std::vector<uint8_t>(area_->KeyReuseData.pWrappedSymmetricKeyR,
                                 area_->KeyReuseData.pWrappedSymmetricKeyR + 128),
            WrappedKey(second));
}

TEST_F(EnvelopeTest, WithoutADataAreaBothSidesAreRefused) {
  keys_.AddUser("BOB", "pw", 768);
  const auto msg = Envelope("BOB", Text("x"));
  int sealed = 0, opened = 0;
  std::thread([&] {
    std::vector<uint8_t> out(1024);
    long len = 1024;
    sealed = EnvelopeMsg(kAnchorAppl, "BOB", msg.data(), 1, out.data(), &len, 4, nullptr, nullptr);
    len = 1024;
    opened = AnalyzeMsg(kAnchorAppl, "BOB", "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len,
                        nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  }).join();
  EXPECT_EQ(sealed, kNoThreadStorage);
  EXPECT_EQ(opened, kNoThreadStorage);
}

TEST_F(EnvelopeTest, ShortOutputGivesTheWholeLengthNeeded) {
  keys_.AddUser("BOB", "pw", 1024);
  const auto payload = Text("sixteen bytes!!!");
  const auto msg = Envelope("BOB", payload);
  std::vector<uint8_t> out(msg.size());
  long len = static_cast<long>(msg.size()) - 1;
  EXPECT_EQ(EnvelopeMsg(kAnchorAppl, "BOB", payload.data(), 16, out.data(), &len, 4, nullptr, nullptr),
            kOutputTooShort);
  EXPECT_EQ(len, static_cast<long>(msg.size()));
  len = static_cast<long>(msg.size());
  EXPECT_EQ(EnvelopeMsg(kAnchorAppl, "BOB", payload.data(), 16, out.data(), &len, 4, nullptr, nullptr), kOk);

  // Opening into too little room reports the payload's length.
  std::vector<uint8_t> clear(4);
  long clearLen = 4;
  EXPECT_EQ(AnalyzeMsg(kAnchorAppl, "BOB", "pw", msg.data(), static_cast<long>(msg.size()), clear.data(), &clearLen,
                       nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            kOutputTooShort);
  EXPECT_EQ(clearLen, 16);
}

}  // namespace
}  // namespace guard
