// Messages protected through the interface and analysed back through it,
// with every key taken from a real database server in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "guard_api.h"
#include "tests/api/api_users.h"

namespace guard {
namespace {

using testing::kGroupOne;
using testing::kGroupPattern;
using testing::kGroupTwo;
using testing::kRecipient;
using testing::kSigner;

const std::string kText = "Order <first secret> placed and <second secret> confirmed.";
constexpr PLRLONG kTrailer = 208;
constexpr size_t kSigningAlgorithmAt = 190;
constexpr char kFormat[] = "APPFMT  ";
constexpr char kBlanks[] = "        ";

using Message = std::vector<unsigned char>;
using Protect = std::function<int(const Message& in, unsigned char* out, PLRLONG* len)>;

// The message a protection call makes, or empty with its status.
Message Made(const Protect& protect, const Message& in, int* status = nullptr) {
  Message out(in.size() + 8192);
  PLRLONG len = static_cast<PLRLONG>(out.size());
  const int rc = protect(in, out.data(), &len);
  if (status) *status = rc;
  out.resize(rc == kOk ? static_cast<size_t>(len) : 0);
  return out;
}

Message Plain() { return Message(kText.begin(), kText.end()); }

TRAILER_INFO InfoOf(const Message& msg) {
  TRAILER_INFO info;
  std::memset(&info, 0x5A, sizeof info);
  PLR_GetTrailerInfo(msg.data(), static_cast<PLRLONG>(msg.size()), &info);
  return info;
}

class ApiRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::StartApiUsers(); }
  static void TearDownTestSuite() { testing::StopApiUsers(); }
  void SetUp() override { ASSERT_EQ(PLR_CreateAPIContext(&context_), kOk); }
  void TearDown() override { EXPECT_EQ(PLR_DestroyAPIContext(&context_), kOk); }

  // The delimited ranges of the plain text, as offsets.
  static std::vector<RANGE> TextRanges() {
    std::vector<RANGE> ranges;
    for (size_t at = kText.find('<'); at != std::string::npos; at = kText.find('<', at + 1)) {
      ranges.push_back({static_cast<int32_t>(at), static_cast<int16_t>(kText.find('>', at) - at + 1), 0});
    }
    return ranges;
  }

  PLR_APICONTEXT context_{};
};

// How a case opens its message: the call and the number of trailers.
enum class Open { kAnalyze, kMultiple, kAll, kAtOffsets };

struct Case {
  const char* name;
  std::function<int(const Message&, unsigned char*, PLRLONG*, RANGE* rangesOut)> protect;
  Open open;
  PLRLONG trailers;
  int outerType;
  const char* outerUser;
  const char* receiver;
  const char* password;
};

TEST_F(ApiRoundTrip, EveryProtectionCallAnalysedBack) {
  const std::vector<RANGE> ranges = TextRanges();
  ASSERT_EQ(ranges.size(), 2u);
  const short n = static_cast<short>(ranges.size());
  const auto len = [](const Message& m) { return static_cast<PLRLONG>(m.size()); };
  const Case cases[] = {
      {"sign",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE*) {
         return PLR_Sign(kSigner.id, kSigner.password, in.data(), len(in), out, l);
       },
       Open::kAnalyze, 1, PLR_TRAILER_SIGNED, kSigner.id, kRecipient.id, "any"},
      {"envelope",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE*) {
         return PLR_Encrypt(kRecipient.id, in.data(), len(in), out, l, "<", nullptr);
       },
       Open::kAnalyze, 1, PLR_TRAILER_ENVELOPE, kRecipient.id, kRecipient.id, kRecipient.password},
      {"delimited",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE*) {
         return PLR_Encrypt(kRecipient.id, in.data(), len(in), out, l, "<", ">");
       },
       Open::kMultiple, 1, PLR_TRAILER_RANGES, kRecipient.id, kRecipient.id, kRecipient.password},
      {"group envelope",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE*) {
         return PLR_Encrypt(kGroupPattern, in.data(), len(in), out, l, nullptr, nullptr);
       },
       Open::kMultiple, 1, PLR_TRAILER_RECIPIENTS, kGroupPattern, kGroupTwo.id, kGroupTwo.password},
      {"at offsets",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE* rangesOut) {
         return PLR_EncryptAtOffsets(kRecipient.id, in.data(), len(in), out, l, ranges.data(), n, rangesOut);
       },
       Open::kAtOffsets, 1, PLR_TRAILER_RANGES, kRecipient.id, kRecipient.id, kRecipient.password},
      {"sign then encrypt",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE*) {
         return PLR_SignThenEncrypt(kSigner.id, kSigner.password, kRecipient.id, in.data(), len(in), out, l,
                                    nullptr, nullptr, kFormat);
       },
       Open::kAll, 2, PLR_TRAILER_ENVELOPE, kRecipient.id, kRecipient.id, kRecipient.password},
      {"encrypt delimited then sign",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE*) {
         return PLR_EncryptThenSign(kSigner.id, kSigner.password, kRecipient.id, in.data(), len(in), out, l, "<",
                                    ">", kFormat);
       },
       Open::kAll, 2, PLR_TRAILER_SIGNED, kSigner.id, kRecipient.id, kRecipient.password},
      {"encrypt at offsets then sign",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE* rangesOut) {
         return PLR_EncryptAtOffsetsThenSign(kSigner.id, kSigner.password, kRecipient.id, in.data(), len(in), out,
                                             l, ranges.data(), n, rangesOut, kFormat);
       },
       Open::kAtOffsets, 2, PLR_TRAILER_SIGNED, kSigner.id, kRecipient.id, kRecipient.password},
      {"sign then encrypt at offsets",
       [&](const Message& in, unsigned char* out, PLRLONG* l, RANGE* rangesOut) {
         return PLR_SignThenEncryptAtOffsets(kSigner.id, kSigner.password, kRecipient.id, in.data(), len(in), out,
                                             l, ranges.data(), n, rangesOut, kFormat);
       },
       Open::kAtOffsets, 2, PLR_TRAILER_RANGES, kRecipient.id, kRecipient.id, kRecipient.password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RANGE> rangesOut(ranges.size());
    const Message msg = Made([&](const Message& in, unsigned char* out,
                                 PLRLONG* l) { return c.protect(in, out, l, rangesOut.data()); },
                             Plain());
    ASSERT_FALSE(msg.empty());

    const TRAILER_INFO info = InfoOf(msg);
    EXPECT_EQ(info.type, c.outerType);
    EXPECT_STREQ(info.user_id, c.outerUser);
    // A combined call leaves the outer format blank.
    if (c.trailers == 2) {
      EXPECT_EQ(std::string(info.mdFormat, 8), kBlanks);
    }

    Message out(msg.size());
    PLRLONG outLen = len(out);
    PLRLONG count = c.trailers;
    std::vector<RANGE> opened(ranges.size());
    int rc = kOk;
    switch (c.open) {
      case Open::kAnalyze: rc = PLR_Analyze(c.password, msg.data(), len(msg), out.data(), &outLen); break;
      case Open::kMultiple:
        rc = PLR_AnalyzeMultiple(c.receiver, c.password, msg.data(), len(msg), out.data(), &outLen);
        break;
      case Open::kAll:
        rc = PLR_AnalyzeAll(c.receiver, c.password, msg.data(), len(msg), out.data(), &outLen, &count);
        break;
      case Open::kAtOffsets:
        rc = PLR_AnalyzeAtOffsets(c.receiver, c.password, msg.data(), len(msg), out.data(), &outLen, &count,
                                  rangesOut.data(), n, opened.data());
        break;
    }
    ASSERT_EQ(rc, kOk) << PLR_ErrorMsg(rc);
    EXPECT_EQ(count, c.trailers);
    EXPECT_EQ(std::string(out.begin(), out.begin() + outLen), kText);
    if (c.open == Open::kAtOffsets) {
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(opened[i].offset, ranges[i].offset);
        EXPECT_EQ(opened[i].length, ranges[i].length);
      }
    }
    if (c.trailers == 2) {
      // One trailer off: the inner trailer carries the application's format.
      Message inner(msg.size());
      PLRLONG innerLen = len(inner);
      PLRLONG one = 1;
      ASSERT_EQ(PLR_AnalyzeAll(c.receiver, c.password, msg.data(), len(msg), inner.data(), &innerLen, &one), kOk);
      inner.resize(static_cast<size_t>(innerLen));
      EXPECT_EQ(std::string(InfoOf(inner).mdFormat, 8), kFormat);
    }
  }
}

TEST_F(ApiRoundTrip, AnalyzeAllStopsAtTheFirstMissingTrailer) {
  const Message msg = Made(
      [](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_SignThenEncrypt(kSigner.id, kSigner.password, kRecipient.id, in.data(),
                                   static_cast<PLRLONG>(in.size()), out, l, nullptr, nullptr, nullptr);
      },
      Plain());
  ASSERT_FALSE(msg.empty());
  Message out(msg.size());
  PLRLONG outLen = static_cast<PLRLONG>(out.size());
  PLRLONG count = 3;
  EXPECT_EQ(PLR_AnalyzeAll(kRecipient.id, kRecipient.password, msg.data(), static_cast<PLRLONG>(msg.size()),
                           out.data(), &outLen, &count),
            kInvalidTrailer);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(out.begin(), out.begin() + outLen), kText);
  count = 0;
  EXPECT_EQ(PLR_AnalyzeAll(kRecipient.id, kRecipient.password, msg.data(), static_cast<PLRLONG>(msg.size()),
                           out.data(), &outLen, &count),
            kTrailerCountInvalid);
  EXPECT_EQ(PLR_AnalyzeAll(kRecipient.id, kRecipient.password, msg.data(), static_cast<PLRLONG>(msg.size()),
                           out.data(), &outLen, nullptr),
            kTrailerCountMissing);
}

TEST_F(ApiRoundTrip, SignUsesHmacOnlyWhenTheContextSetsHmacLimits) {
  const auto algorithmOf = [](const Message& msg) { return msg[msg.size() - kTrailer + kSigningAlgorithmAt]; };
  const auto sign = [](const Message& in, unsigned char* out, PLRLONG* l) {
    return PLR_Sign(kSigner.id, kSigner.password, in.data(), static_cast<PLRLONG>(in.size()), out, l);
  };
  const Message rsa = Made(sign, Plain());
  ASSERT_FALSE(rsa.empty());
  EXPECT_NE(algorithmOf(rsa), 3);

  for (const auto& limits : {std::pair{5, 0}, std::pair{0, 60}}) {
    PLR_APICONTEXT hmac{};
    hmac.nHMACKeyReusesMax = limits.first;
    hmac.HMACKeyGenerationInterval = limits.second;
    ASSERT_EQ(PLR_CreateAPIContext(&hmac), kOk);
    const Message msg = Made(sign, Plain());
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(algorithmOf(msg), 3);
    Message out(msg.size());
    PLRLONG outLen = static_cast<PLRLONG>(out.size());
    ASSERT_EQ(PLR_Analyze("any", msg.data(), static_cast<PLRLONG>(msg.size()), out.data(), &outLen), kOk);
    EXPECT_EQ(std::string(out.begin(), out.begin() + outLen), kText);
  }
}

TEST_F(ApiRoundTrip, AThreadWithoutItsOwnContextIsRefused) {
  const Message plain = Plain();
  int sign = 0, encrypt = 0, analyze = 0, destroy = -1;
  std::thread other([&] {
    Message out(plain.size() + 4096);
    PLRLONG len = static_cast<PLRLONG>(out.size());
    sign = PLR_Sign(kSigner.id, kSigner.password, plain.data(), static_cast<PLRLONG>(plain.size()), out.data(), &len);
    len = static_cast<PLRLONG>(out.size());
    encrypt = PLR_Encrypt(kRecipient.id, plain.data(), static_cast<PLRLONG>(plain.size()), out.data(), &len,
                          nullptr, nullptr);
    len = static_cast<PLRLONG>(out.size());
    analyze = PLR_Analyze("pw", plain.data(), static_cast<PLRLONG>(plain.size()), out.data(), &len);
    destroy = PLR_DestroyAPIContext(nullptr);
  });
  other.join();
  EXPECT_EQ(sign, kNoThreadStorage);
  EXPECT_EQ(encrypt, kNoThreadStorage);
  EXPECT_EQ(analyze, kNoThreadStorage);
  EXPECT_EQ(destroy, 0);
}

TEST_F(ApiRoundTrip, CombinedCallTooShortForItsFirstStepReportsTheWholeLength) {
  const Message plain = Plain();
  Message out(plain.size() + 10);
  PLRLONG len = static_cast<PLRLONG>(out.size());
  const auto call = [&] {
    return PLR_SignThenEncrypt(kSigner.id, kSigner.password, kRecipient.id, plain.data(),
                               static_cast<PLRLONG>(plain.size()), out.data(), &len, nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(call(), kOutputTooShort);
  EXPECT_GT(len, static_cast<PLRLONG>(plain.size()) + 2 * kTrailer);
  out.resize(static_cast<size_t>(len));
  EXPECT_EQ(call(), kOk);
}

TEST_F(ApiRoundTrip, EveryProtectionCallAnswersAShortCapacityWithTheLengthItNeeds) {
  const Message plain = Plain();
  const PLRLONG n = static_cast<PLRLONG>(plain.size());
  const std::vector<RANGE> ranges = TextRanges();
  const short count = static_cast<short>(ranges.size());
  std::vector<RANGE> placed(ranges.size());
  using Call = std::function<int(void* out, PLRLONG* len)>;
  const std::pair<const char*, Call> calls[] = {
      {"sign", [&](void* out, PLRLONG* l) { return PLR_Sign(kSigner.id, kSigner.password, plain.data(), n, out, l); }},
      {"envelope",
       [&](void* out, PLRLONG* l) { return PLR_Encrypt(kRecipient.id, plain.data(), n, out, l, nullptr, nullptr); }},
      {"delimited", [&](void* out, PLRLONG* l) { return PLR_Encrypt(kRecipient.id, plain.data(), n, out, l, "<", ">"); }},
      {"at offsets",
       [&](void* out, PLRLONG* l) {
         return PLR_EncryptAtOffsets(kRecipient.id, plain.data(), n, out, l, ranges.data(), count, placed.data());
       }},
      {"sign then encrypt",
       [&](void* out, PLRLONG* l) {
         return PLR_SignThenEncrypt(kSigner.id, kSigner.password, kRecipient.id, plain.data(), n, out, l, nullptr,
                                    nullptr, kFormat);
       }},
      {"sign then encrypt at offsets",
       [&](void* out, PLRLONG* l) {
         return PLR_SignThenEncryptAtOffsets(kSigner.id, kSigner.password, kRecipient.id, plain.data(), n, out, l,
                                             ranges.data(), count, placed.data(), kFormat);
       }},
      {"encrypt then sign",
       [&](void* out, PLRLONG* l) {
         return PLR_EncryptThenSign(kSigner.id, kSigner.password, kRecipient.id, plain.data(), n, out, l, "<", ">",
                                    kFormat);
       }},
      {"encrypt at offsets then sign",
       [&](void* out, PLRLONG* l) {
         return PLR_EncryptAtOffsetsThenSign(kSigner.id, kSigner.password, kRecipient.id, plain.data(), n, out, l,
                                             ranges.data(), count, placed.data(), kFormat);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // A size probe: no buffer at all.
    PLRLONG needed = 0;
    const int probe = call(nullptr, &needed);
    EXPECT_EQ(probe, kOutputTooShort);
    EXPECT_GT(needed, n + kTrailer);
    if (probe != kOutputTooShort || needed <= 0) continue;
    Message out(static_cast<size_t>(needed));
    for (const PLRLONG capacity : {PLRLONG{1}, needed - 1}) {
      PLRLONG len = capacity;
      EXPECT_EQ(call(out.data(), &len), kOutputTooShort) << capacity;
      EXPECT_EQ(len, needed) << capacity;
    }
    PLRLONG len = needed;
    EXPECT_EQ(call(out.data(), &len), kOk);
    EXPECT_EQ(len, needed);
  }
}

TEST_F(ApiRoundTrip, AnEmptySignedBodyComesBackEmptyFromEveryAnalysis) {
  const Message empty;
  const Message msg = Made(
      [](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_Sign(kSigner.id, kSigner.password, in.data(), 0, out, l);
      },
      empty);
  ASSERT_FALSE(msg.empty());
  const PLRLONG n = static_cast<PLRLONG>(msg.size());
  using Analysis = std::function<int(void* out, PLRLONG* len, PLRLONG* count)>;
  struct Case {
    const char* name;
    Analysis analyse;
    PLRLONG requested;
    int status;
    PLRLONG removed;  // as stored by the calls that count
  } cases[] = {
      {"analyze", [&](void* out, PLRLONG* l, PLRLONG*) { return PLR_Analyze("any", msg.data(), n, out, l); }, 1, kOk,
       1},
      {"multiple",
       [&](void* out, PLRLONG* l, PLRLONG*) { return PLR_AnalyzeMultiple(kSigner.id, "any", msg.data(), n, out, l); },
       1, kOk, 1},
      {"all", [&](void* out, PLRLONG* l, PLRLONG* c) { return PLR_AnalyzeAll(kSigner.id, "any", msg.data(), n, out, l, c); },
       1, kOk, 1},
      {"all, more than there are",
       [&](void* out, PLRLONG* l, PLRLONG* c) { return PLR_AnalyzeAll(kSigner.id, "any", msg.data(), n, out, l, c); },
       2, kInvalidTrailer, 1},
      {"at offsets",
       [&](void* out, PLRLONG* l, PLRLONG* c) {
         return PLR_AnalyzeAtOffsets(kSigner.id, "any", msg.data(), n, out, l, c, nullptr, 0, nullptr);
       },
       1, kOk, 1},
      {"at offsets, more than there are",
       [&](void* out, PLRLONG* l, PLRLONG* c) {
         return PLR_AnalyzeAtOffsets(kSigner.id, "any", msg.data(), n, out, l, c, nullptr, 0, nullptr);
       },
       2, kInvalidTrailer, 1},
  };
  for (const Case& c : cases) {
    // Into a buffer, and into none at all.
    for (const bool buffer : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (buffer ? "" : ", no buffer"));
      Message out(buffer ? msg.size() : 0, 'x');
      PLRLONG len = static_cast<PLRLONG>(out.size());
      PLRLONG count = c.requested;
      EXPECT_EQ(c.analyse(buffer ? out.data() : nullptr, &len, &count), c.status);
      EXPECT_EQ(len, 0);
      EXPECT_EQ(count, c.removed);
    }
  }
}

TEST_F(ApiRoundTrip, GetKeyCopiesThePublicKey) {
  unsigned char key[PLR_PUBLIC_KEY_CAPACITY];
  int keyLen = sizeof key;
  ASSERT_EQ(PLR_GetKey(kRecipient.id, key, &keyLen), kOk);
  EXPECT_GT(keyLen, 64);
  EXPECT_LE(keyLen, PLR_PUBLIC_KEY_CAPACITY);
  keyLen = -7;
  EXPECT_NE(PLR_GetKey("NOSUCHUSER", key, &keyLen), kOk);
  EXPECT_EQ(keyLen, -7);
}

// The length is the buffer's capacity: a key that does not fit gets 1030 and
// the length it needs, and not a byte of the buffer is written.
TEST_F(ApiRoundTrip, GetKeyWritesNothingPastTheCapacityGiven) {
  unsigned char whole[PLR_PUBLIC_KEY_CAPACITY];
  int needed = sizeof whole;
  ASSERT_EQ(PLR_GetKey(kRecipient.id, whole, &needed), kOk);
  for (const int capacity : {0, 100, needed - 1}) {
    SCOPED_TRACE(capacity);
    std::vector<unsigned char> buffer(static_cast<size_t>(needed) + 16, 0xA5);
    int keyLen = capacity;
    EXPECT_EQ(PLR_GetKey(kRecipient.id, buffer.data(), &keyLen), kOutputTooShort);
    EXPECT_EQ(keyLen, needed);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), static_cast<long>(buffer.size()));
  }
  std::vector<unsigned char> exact(static_cast<size_t>(needed));
  int keyLen = needed;
  ASSERT_EQ(PLR_GetKey(kRecipient.id, exact.data(), &keyLen), kOk);
  EXPECT_EQ(keyLen, needed);
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), whole));
}

TEST_F(ApiRoundTrip, DecomposeThenComposeGivesTheSameBytes) {
  const Message plain = Plain();
  const PLRLONG n = static_cast<PLRLONG>(plain.size());
  const std::vector<RANGE> ranges = TextRanges();
  const Protect makers[] = {
      [&](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_Sign(kSigner.id, kSigner.password, in.data(), n, out, l);
      },
      [&](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_Encrypt(kRecipient.id, in.data(), n, out, l, nullptr, nullptr);
      },
      [&](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_EncryptAtOffsets(kRecipient.id, in.data(), n, out, l, ranges.data(),
                                    static_cast<short>(ranges.size()), nullptr);
      },
      [&](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_Encrypt(kGroupPattern, in.data(), n, out, l, "<", ">");
      },
  };
  for (const Protect& make : makers) {
    const Message msg = Made(make, plain);
    ASSERT_FALSE(msg.empty());
    SCOPED_TRACE(InfoOf(msg).type);
    Message body(msg.size()), blobs(msg.size()), sections(msg.size()), trailer(kTrailer), table(msg.size()),
        certs(msg.size());
    std::vector<RANGE> rangeTable(16);
    PLRS_MESSAGE_COMPONENTS c{};
    c.pCertTable = table.data();
    c.lNumCertificates = static_cast<PLRLONG>(table.size() / 16);
    c.pCertificates = certs.data();
    c.lCertificatesLen = static_cast<PLRLONG>(certs.size());
    c.pBlobs = blobs.data();
    c.lBlobsLen = static_cast<PLRLONG>(blobs.size());
    c.pClusterSections = sections.data();
    c.lNumClusterSections = static_cast<PLRLONG>(sections.size() / 156);
    c.pRanges = rangeTable.data();
    c.lNumRanges = static_cast<PLRLONG>(rangeTable.size());
    c.pSecurityTrailer = trailer.data();
    c.lSecurityTrailerLen = kTrailer;
    c.pMessage = body.data();
    c.lMessageLen = 1;  // too small: the call reports the size it needs
    ASSERT_EQ(PLR_DecomposeMessage(msg.data(), static_cast<PLRLONG>(msg.size()), &c), kOutputTooShort);
    ASSERT_GT(c.lMessageLen, 1);
    ASSERT_LE(c.lMessageLen, static_cast<PLRLONG>(body.size()));
    ASSERT_EQ(PLR_DecomposeMessage(msg.data(), static_cast<PLRLONG>(msg.size()), &c), kOk);

    Message composed(msg.size());
    PLRLONG composedLen = static_cast<PLRLONG>(composed.size());
    ASSERT_EQ(PLR_ComposeMessage(&c, composed.data(), &composedLen), kOk);
    composed.resize(static_cast<size_t>(composedLen));
    EXPECT_EQ(composed, msg);
  }
}

TEST_F(ApiRoundTrip, MessagesPointingOutsideThemselvesAreRefused) {
  const Message plain = Plain();
  const Message signedMsg = Made(
      [](const Message& in, unsigned char* out, PLRLONG* l) {
        return PLR_Sign(kSigner.id, kSigner.password, in.data(), static_cast<PLRLONG>(in.size()), out, l);
      },
      plain);
  ASSERT_FALSE(signedMsg.empty());

  // A trailer whose length and blob lie beyond the message.
  const size_t trailerAt = signedMsg.size() - kTrailer;
  for (size_t at : {trailerAt + 8, trailerAt + 12, trailerAt + 192}) {
    Message bad = signedMsg;
    bad[at] = 0x7F;
    SCOPED_TRACE(at);
    EXPECT_EQ(InfoOf(bad).type, PLR_TRAILER_NONE);
    PLRS_MESSAGE_COMPONENTS c{};
    Message parts(bad.size() * 2);
    c.pSecurityTrailer = parts.data();
    c.lSecurityTrailerLen = kTrailer;
    c.pBlobs = parts.data() + kTrailer;
    c.lBlobsLen = static_cast<PLRLONG>(bad.size());
    c.pCertTable = c.pCertificates = c.pMessage = parts.data() + kTrailer;
    c.lNumCertificates = c.lCertificatesLen = c.lMessageLen = static_cast<PLRLONG>(bad.size());
    // The length field is not one decomposition reads.
    if (at != trailerAt + 192) {
      EXPECT_EQ(PLR_DecomposeMessage(bad.data(), static_cast<PLRLONG>(bad.size()), &c), kInvalidTrailer);
    }
  }

  // Too short to hold a trailer: nothing is written.
  Message tiny(15, 'x');
  EXPECT_EQ(PLR_SetMQFormat(tiny.data(), static_cast<PLRLONG>(tiny.size()), "MQSTR   "), kInvalidTrailer);
  EXPECT_EQ(tiny, Message(15, 'x'));
  EXPECT_EQ(InfoOf(tiny).type, PLR_TRAILER_NONE);

  // A short format is blank-padded.
  Message withFormat = signedMsg;
  ASSERT_EQ(PLR_SetMQFormat(withFormat.data(), static_cast<PLRLONG>(withFormat.size()), "AB"), kOk);
  EXPECT_EQ(std::string(InfoOf(withFormat).mdFormat, 8), "AB      ");
  EXPECT_EQ(PLR_RangeCount(plain.data(), static_cast<PLRLONG>(plain.size()), "<", ">"), 2);
  EXPECT_EQ(PLR_RangeCount(plain.data(), static_cast<PLRLONG>(plain.size()), "", ">"), 0);
}

}  // namespace
}  // namespace guard
