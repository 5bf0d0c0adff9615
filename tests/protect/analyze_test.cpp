// The receiver's analysis: the edge cases of trailer reading and text
// conversion, and a table of hostile messages that must be refused without
// reading outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/range_crypt.h"
#include "protect/sign.h"
#include "protect/trailer_build.h"
#include "tests/protect/golden.h"
#include "tests/protect/protect_fixture.h"

namespace guard {
namespace {

using testing::Golden;
using testing::Join;
using testing::ProtectTest;
using testing::Text;

// Analyses a copy of `msg` in a buffer of exactly its size.
int Analyze(int32_t appID, const std::vector<uint8_t>& msg, std::vector<uint8_t>& out, long capacity = -1,
            const char* user = "BOB", long* outLen = nullptr) {
  const std::vector<uint8_t> exact(msg);
  out.assign(capacity < 0 ? msg.size() + 16 : static_cast<size_t>(capacity), 0);
  long len = static_cast<long>(out.size());
  const int rc = AnalyzeMsg(appID, user, "pw", exact.data(), static_cast<long>(exact.size()), out.data(), &len,
                            nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  if (outLen) *outLen = len;
  if (rc == kOk) out.resize(static_cast<size_t>(len));
  return rc;
}

// A hand-made no-action message whose trailer claims application text from a
// sender with the given operating-system and character-set codes.
std::vector<uint8_t> TextMessage(const std::string& payload, uint8_t os, uint8_t encoding,
                                 std::string_view anchor = "APPL") {
  Golden tr(kTrailerSize);
  tr.Text(20, "SENDER").Text(180, "MQSTR   ").Byte(188, encoding).Byte(191, os);
  tr.Be32(192, 208).Text(196, anchor).Be32(200, 5).Be32(204, 258);
  return Join({Text(payload), tr.bytes()});
}

class AnalyzeEdges : public ProtectTest {};

TEST_F(AnalyzeEdges, LengthOriginAndTextTable) {
  keys_.AddUser("BOB", "pw", 768);
  const auto node258 = Golden(16).Be32(0, 16).Text(4, "NODE").Be32(8, 2).Be32(12, 258).bytes();

  std::vector<uint8_t> signedByExit(512), envelopeByApp(512);
  long len = 512;
  ASSERT_EQ(EnvelopeMsg(kAnchorAppl, "BOB", Text("hi").data(), 2, envelopeByApp.data(), &len, 4, nullptr, nullptr),
            kOk);
  envelopeByApp.resize(static_cast<size_t>(len));
  len = 512;
  ASSERT_EQ(SignMessage(kAnchorNode, "BOB", "pw", Text("hi").data(), 2, signedByExit.data(), &len, 4, nullptr,
                        nullptr, kSignRsaMd5),
            kOk);
  signedByExit.resize(static_cast<size_t>(len));
  std::vector<uint8_t> voidByExit(300), voidByApp(300);
  len = 300;
  ASSERT_EQ(BuildVoidTr(kAnchorNode, "X", Text("plain").data(), 5, voidByExit.data(), &len, 4), kOk);
  voidByExit.resize(static_cast<size_t>(len));
  len = 300;
  ASSERT_EQ(BuildVoidTr(kAnchorAppl, "X", Text("plain").data(), 5, voidByApp.data(), &len, 4), kOk);
  voidByApp.resize(static_cast<size_t>(len));

  struct Case {
    const char* name;
    int32_t appID;
    std::vector<uint8_t> msg;
    int expected;
    std::string payload;
  } cases[] = {
      {"15 bytes", kAnchorAppl, std::vector<uint8_t>(node258.begin() + 1, node258.end()), kInvalidTrailer, ""},
      {"16-byte old trailer", kAnchorAppl, node258, kOk, ""},
      {"exit's signature read by an application", kAnchorAppl, signedByExit, kTrailerByChannelExit, ""},
      {"application's envelope read by an exit", kAnchorNode, envelopeByApp, kTrailerByApplication, ""},
      {"exit's no-action read by an application", kAnchorAppl, voidByExit, kOk, "plain"},
      {"application's no-action read by an exit", kAnchorNode, voidByApp, kOk, "plain"},
      {"caller tag neither APPL nor NODE", 0x41424344, envelopeByApp, kInvalidTrailer, ""},
      {"CR LF from another platform", kAnchorAppl, TextMessage("A\r\nB\x1a", 8, 4), kOk, "A\nB"},
      {"CR LF, sender set neither", kAnchorAppl, TextMessage("A\r\nB", 8, 16), kOk, "A\r\nB"},
      {"CR LF in an exit's trailer", kAnchorNode, TextMessage("A\r\nB", 8, 4, "NODE"), kOk, "A\r\nB"},
      {"lone CR at the end", kAnchorAppl, TextMessage("AB\r", 8, 4), kOk, "AB\r"},
      {"CR LF from this platform", kAnchorAppl, TextMessage("A\r\nB", 4, 4), kOk, "A\r\nB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_EQ(Analyze(c.appID, c.msg, out), c.expected);
    if (c.expected == kOk) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.payload);
    }
  }

  long verifyOffset = 0;
  EXPECT_EQ(VerifyTrailer(node258.data(), 16, &verifyOffset), kOk);
  EXPECT_EQ(verifyOffset, 16 - 208);
  auto version1 = node258;
  version1[11] = 1;
  EXPECT_EQ(VerifyTrailer(version1.data(), 16, nullptr), kInvalidTrailerVersion);
}

TEST_F(AnalyzeEdges, NoActionPayloadLongerThanTheOutputLeavesTheCapacity) {
  const auto msg = TextMessage("0123456789", 4, 4);
  std::vector<uint8_t> out;
  long len = 0;
  EXPECT_EQ(Analyze(kAnchorAppl, msg, out, 9, "BOB", &len), kOutputTooShort);
  EXPECT_EQ(len, 9);
}

// Valid messages of every type, to be bent out of shape.
class HostileMessages : public ProtectTest {
 protected:
  void SetUp() override {
    ProtectTest::SetUp();
    keys_.AddUser("BOB", "pw", 1024);
    keys_.AddUser("ABONE", "pw", 1024, 1);
    keys_.AddUser("ABTWO", "pw", 1024, 2);
    keys_.AddUser("INLINE", "pw", 800);
  }

  // A message made by one of the protection calls into a 2048-byte buffer.
  static std::vector<uint8_t> Made(const std::function<int(unsigned char*, long*)>& make) {
    std::vector<uint8_t> out(2048);
    long len = 2048;
    EXPECT_EQ(make(out.data(), &len), kOk);
    out.resize(static_cast<size_t>(len));
    return out;
  }
  std::vector<uint8_t> Envelope(const char* to) {
    return Made([to](unsigned char* out, long* len) {
      return EnvelopeMsg(kAnchorAppl, to, Text("some payload").data(), 12, out, len, 4, nullptr, nullptr);
    });
  }
  std::vector<uint8_t> Signed() {
    return Made([](unsigned char* out, long* len) {
      return SignMessage(kAnchorAppl, "BOB", "pw", Text("signed text").data(), 11, out, len, 4, nullptr, nullptr,
                         kSignRsaSha1);
    });
  }
  std::vector<uint8_t> Ranged() {
    return Made([](unsigned char* out, long* len) {
      const RANGE ranges[] = {{2, 4, 0}, {10, 4, 0}};
      return EncryptWithRanges(kAnchorAppl, "BOB", Text("ab<cd>efgh<ij>kl").data(), 16, out, len, 2, ranges,
                               nullptr, 4);
    });
  }
};

// Pokes a big-endian field at an offset within the trailer (the last 208 bytes).
void Poke32(std::vector<uint8_t>& msg, size_t offset, uint32_t value) {
  Golden field(4);
  field.Be32(0, value);
  std::copy(field.bytes().begin(), field.bytes().end(), msg.end() - kTrailerSize + static_cast<ptrdiff_t>(offset));
}
void Poke16(std::vector<uint8_t>& msg, size_t offset, uint16_t value) {
  msg[msg.size() - kTrailerSize + offset] = static_cast<uint8_t>(value >> 8);
  msg[msg.size() - kTrailerSize + offset + 1] = static_cast<uint8_t>(value);
}
// Pokes at an absolute offset of the message.
void PokeAt(std::vector<uint8_t>& msg, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) msg.at(offset + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (24 - 8 * i));
}
uint32_t Field(const std::vector<uint8_t>& msg, size_t offset) {
  const uint8_t* p = msg.data() + msg.size() - kTrailerSize + offset;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST_F(HostileMessages, AreRefusedWithoutReadingOutsideThem) {
  const auto env = Envelope("BOB");
  const auto inl = Envelope("INLINE");
  const auto sig = Signed();
  const auto rng = Ranged();
  const auto grp = Envelope("AB*");
  const size_t tableAt = Field(rng, 8) - 16;  // the range table lies in front of the key
  const size_t sections = grp.size() - kTrailerSize - 2 * kSectionSize;
  using Bend = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* base;
    Bend bend;
    int expected;
  } cases[] = {
      {"length below 16", &env, [](auto& m) { Poke32(m, 192, 15); }, kInvalidTrailer},
      {"length past the message", &env, [](auto& m) { Poke32(m, 192, static_cast<uint32_t>(m.size() + 1)); },
       kInvalidTrailer},
      {"negative length", &env, [](auto& m) { Poke32(m, 192, 0x80000000u); }, kInvalidTrailer},
      {"length above 208 outside a signature", &env, [](auto& m) { Poke32(m, 192, 209); }, kInvalidTrailer},
      {"blob past the payload", &env, [](auto& m) { Poke32(m, 8, static_cast<uint32_t>(m.size())); },
       kInvalidTrailer},
      {"blob offset near the top", &env, [](auto& m) { Poke32(m, 8, 0x7FFFFFF0u); }, kInvalidTrailer},
      {"negative blob offset", &env, [](auto& m) { Poke32(m, 8, 0xFFFFFFFFu); }, kInvalidTrailer},
      {"blob longer than any key", &env, [](auto& m) { Poke32(m, 12, 257); }, kInvalidTrailer},
      {"negative blob length", &env, [](auto& m) { Poke32(m, 12, 0xFFFFFF00u); }, kInvalidTrailer},
      {"inline key above 100", &inl, [](auto& m) { Poke32(m, 68, 101); }, kInvalidTrailer},
      {"negative inline key", &inl, [](auto& m) { Poke32(m, 68, 0xFFFFFFFFu); }, kInvalidTrailer},
      {"no key at all", &env, [](auto& m) { Poke32(m, 12, 0); }, kInvalidTrailer},
      {"user id without terminator", &env,
       [](auto& m) { std::fill(m.end() - 188, m.end() - 140, static_cast<uint8_t>('A')); }, kInvalidTrailer},
      {"signature above 100 inline", &sig, [](auto& m) { Poke32(m, 12, 0), Poke32(m, 68, 101); }, kInvalidTrailer},
      {"negative signature length", &sig, [](auto& m) { Poke32(m, 12, 0), Poke32(m, 68, 0xFFFFFFFFu); },
       kInvalidTrailer},
      {"certificate table not whole entries", &sig,
       [](auto& m) { Poke32(m, 0, Field(m, 8) + Field(m, 12)), Poke32(m, 4, 40); }, kInvalidCertTable},
      {"certificate table outside its area", &sig, [](auto& m) { Poke32(m, 0, 0), Poke32(m, 4, 16); },
       kInvalidCertTable},
      {"negative certificate table", &sig, [](auto& m) { Poke32(m, 4, 0xFFFFFFF0u); }, kInvalidCertTable},
      {"negative range count", &rng, [](auto& m) { Poke16(m, 176, 0xFFFF); }, kInvalidTrailer},
      {"range table larger than the message", &rng, [](auto& m) { Poke16(m, 176, 0x7FFF); }, kInvalidTrailer},
      {"ranges out of order", &rng,
       [&](auto& m) { PokeAt(m, tableAt, 10), PokeAt(m, tableAt + 8, 2); }, kInvalidTrailer},
      {"overlapping ranges", &rng, [&](auto& m) { PokeAt(m, tableAt + 8, 5); }, kInvalidTrailer},
      {"range past the payload", &rng, [&](auto& m) { PokeAt(m, tableAt + 8, static_cast<uint32_t>(tableAt)); },
       kInvalidTrailer},
      {"negative range length", &rng,
       [&](auto& m) { m.at(tableAt + 4) = 0x80; }, kInvalidTrailer},
      {"negative range offset", &rng, [&](auto& m) { PokeAt(m, tableAt, 0xFFFFFFF0u); }, kInvalidTrailer},
      {"recipient count past the message", &grp, [](auto& m) { Poke32(m, 20, 0x7FFFFFFF); }, kInvalidTrailer},
      {"negative recipient count", &grp, [](auto& m) { Poke32(m, 20, 0xFFFFFFFFu); }, kInvalidTrailer},
      {"no recipients", &grp, [](auto& m) { Poke32(m, 20, 0); }, kUserNotFound},
      {"negative range count of a group", &grp, [](auto& m) { Poke16(m, 24, 0x8000); }, kInvalidTrailer},
      {"section key past the sections", &grp,
       [&](auto& m) { PokeAt(m, sections + 52, static_cast<uint32_t>(sections)); }, kInvalidTrailer},
      {"negative section key offset", &grp, [&](auto& m) { PokeAt(m, sections + 52, 0xFFFFFFFFu); },
       kInvalidTrailer},
      {"empty section key", &grp, [&](auto& m) { PokeAt(m, sections + 48, 0); }, kInvalidTrailer},
      {"section key longer than any key", &grp, [&](auto& m) { PokeAt(m, sections + 48, 300); }, kInvalidTrailer},
      {"section user id without terminator", &grp,
       [&](auto& m) { std::fill(m.begin() + static_cast<ptrdiff_t>(sections + kSectionSize),
                                m.begin() + static_cast<ptrdiff_t>(sections + kSectionSize + 48), 'B'); },
       kInvalidTrailer},
      {"unknown type", &env, [](auto& m) { Poke32(m, 204, 261); }, kInvalidTrailer},
      {"unknown anchor", &env, [](auto& m) { Poke32(m, 196, 0x41414141); }, kInvalidTrailer},
      {"version 1", &env, [](auto& m) { Poke32(m, 200, 1); }, kInvalidTrailerVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = *c.base;
    c.bend(msg);
    std::vector<uint8_t> out;
    EXPECT_EQ(Analyze(kAnchorAppl, msg, out, -1, c.base == &grp ? "ABTWO" : c.base == &inl ? "INLINE" : "BOB"),
              c.expected);
  }
  // Unbent, each opens.
  for (const auto* base : {&env, &sig, &rng}) {
    std::vector<uint8_t> out;
    EXPECT_EQ(Analyze(kAnchorAppl, *base, out), kOk);
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(Analyze(kAnchorAppl, inl, out, -1, "INLINE"), kOk);
  EXPECT_EQ(Analyze(kAnchorAppl, grp, out, -1, "ABTWO"), kOk);
}

TEST(Stripcr, PairsOnlyWithinTheLengthAndOneFinalCtrlZ) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {{"", ""}, {"\r\n", "\n"}, {"a\r\r\nb", "a\r\nb"}, {"x\x1a", "x"}, {"\x1a\x1a", "\x1a"}, {"\r", "\r"}};
  for (const auto& c : cases) {
    std::string buf = c.in;
    const long n = stripcr(reinterpret_cast<unsigned char*>(buf.data()), static_cast<long>(buf.size()));
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.out);
  }
  // A pair split by the given length is not a pair.
  std::string split = "a\r\n";
  EXPECT_EQ(stripcr(reinterpret_cast<unsigned char*>(split.data()), 2), 2);
}

}  // namespace
}  // namespace guard
