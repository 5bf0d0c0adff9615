// Trailer layouts: builders against hand-written golden bytes, and the same
// bytes read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "protect/analyze.h"
#include "protect/certembed.h"
#include "protect/cluster.h"
#include "protect/trailer.h"
#include "protect/trailer_build.h"
#include "tests/protect/golden.h"

namespace guard {
namespace {

using testing::Golden;
using testing::Join;
using testing::Pattern;

constexpr char kAes128 = 13;

// The fields every trailer this system writes shares (offsets 180 to 207).
Golden Head(uint32_t type, std::string_view anchor) {
  Golden g(kTrailerSize);
  g.Text(180, "MQSTR   ").Byte(188, 4).Byte(191, 4);
  g.Be32(192, 208).Text(196, anchor).Be32(200, 5).Be32(204, type);
  return g;
}

std::vector<uint8_t> Message(const std::vector<uint8_t>& body, size_t capacity) {
  std::vector<uint8_t> out(capacity, 0xEE);
  std::memcpy(out.data(), body.data(), body.size());
  return out;
}

class SignTrailer : public ::testing::TestWithParam<int> {};

TEST_P(SignTrailer, MatchesGoldenAndReadsBack) {
  const int blockLen = GetParam();
  const std::string text = "hello, world";
  const std::vector<uint8_t> payload(text.begin(), text.end());
  const auto block = Pattern(static_cast<size_t>(blockLen), 60);

  Golden tr = Head(256, "NODE");
  tr.Text(20, "SIGNER").Byte(172, 4).Byte(190, 2);
  std::vector<uint8_t> expected;
  if (blockLen == 100) {
    tr.Be32(68, 100).Copy(72, block);
    expected = Join({payload, tr.bytes()});
  } else {
    tr.Be32(8, 12).Be32(12, static_cast<uint32_t>(blockLen));
    expected = Join({payload, block, tr.bytes()});
  }

  std::vector<uint8_t> out(expected.size());
  long outLen = static_cast<long>(out.size());
  const CERT_OPTIONS options{};
  ASSERT_EQ(BuildSignTr(kAnchorNode, "SIGNER", payload.data(), 12, block.data(), blockLen, out.data(), &outLen, 4,
                        kSignRsaSha1, &options, nullptr, nullptr, 0),
            kOk);
  EXPECT_EQ(outLen, static_cast<long>(expected.size()));
  EXPECT_EQ(out, expected);
  // An 800-bit signature grows the message by exactly the trailer.
  if (blockLen == 100) {
    EXPECT_EQ(outLen, 12 + 208);
  }

  TRAILER host;
  ASSERT_EQ(GetTrailer(kAnchorNode, out.data(), outLen, &host), kOk);
  EXPECT_EQ(host.u.sign_tr.sigLen, blockLen == 100 ? 100 : 0);
  Bytes found;
  size_t payloadLen = 0;
  ASSERT_EQ(LocateBlock(host, Bytes(out).first(out.size() - kTrailerSize), found, payloadLen), kOk);
  EXPECT_EQ(std::vector<uint8_t>(found.begin(), found.end()), block);
  EXPECT_EQ(payloadLen, 12u);

  // One byte less than needed: 1030 with the length needed.
  outLen = static_cast<long>(expected.size()) - 1;
  EXPECT_EQ(BuildSignTr(kAnchorNode, "SIGNER", payload.data(), 12, block.data(), blockLen, out.data(), &outLen, 4,
                        kSignRsaSha1, &options, nullptr, nullptr, 0),
            kOutputTooShort);
  EXPECT_EQ(outLen, static_cast<long>(expected.size()));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SignTrailer, ::testing::Values(96, 100, 128));

TEST(SignTrailerHmac, WrappedKeyGoesOutsideAndTheHmacIntoTheTrailer) {
  const auto payload = Pattern(7, 3);
  const auto wrapped = Pattern(128, 8);
  const auto hmac = Pattern(20, 99);
  Golden tr = Head(256, "APPL");
  tr.Be32(8, 7).Be32(12, 128).Text(20, "MAC").Copy(72, hmac).Byte(172, 4).Byte(190, 3);
  const auto expected = Join({payload, wrapped, tr.bytes()});
  std::vector<uint8_t> out(400);
  long outLen = 400;
  ASSERT_EQ(BuildSignTr(kAnchorAppl, "MAC", payload.data(), 7, wrapped.data(), 128, out.data(), &outLen, 4,
                        kSignHmacSha1, nullptr, nullptr, hmac.data(), 20),
            kOk);
  out.resize(static_cast<size_t>(outLen));
  EXPECT_EQ(out, expected);
}

// Embeds a fixed certificate area: one 16-byte table entry and 40 bytes of "DER".
class FixedCertificates : public CertificateEmbedding {
 public:
  explicit FixedCertificates(size_t derLen) : der_(Pattern(derLen, 77)) {}
  std::vector<uint8_t> Area() const { return Join({Golden(16).Be32(4, static_cast<uint32_t>(der_.size())).bytes(), der_}); }
  int EmbedCerts(CERTC_CTX, const CERT_OPTIONS*, const char*, unsigned char* buffer, long* bufLen,
                 long* tableLen) override {
    const auto area = Area();
    if (static_cast<long>(area.size()) <= *bufLen) std::memcpy(buffer, area.data(), area.size());
    *bufLen = static_cast<long>(area.size());
    *tableLen = 16;
    return kOk;
  }
  int VerifySignatureUsingEmbeddedCerts(CERTC_CTX, const char*, Bytes, Bytes, int, int, int, Bytes, size_t,
                                        Bytes) override {
    return kOk;
  }

 private:
  std::vector<uint8_t> der_;
};

// Installs an embedding service for one test.
struct UseEmbedding {
  explicit UseEmbedding(CertificateEmbedding* e) { SetCertificateEmbedding(e); }
  ~UseEmbedding() { SetCertificateEmbedding(nullptr); }
};

TEST(SignTrailerCertificates, AreaLiesBetweenBlockAndTrailer) {
  FixedCertificates certs(40);
  UseEmbedding use(&certs);
  const auto payload = Pattern(9, 1);
  const auto block = Pattern(96, 2);
  Golden tr = Head(256, "APPL");
  tr.Be32(0, 9 + 96).Be32(4, 16).Be32(8, 9).Be32(12, 96).Text(20, "CERTUSER").Byte(172, 4).Be32(192, 208 + 56);
  const auto expected = Join({payload, block, certs.Area(), tr.bytes()});
  auto sign = [&](std::vector<uint8_t>& out, long& outLen) {
    outLen = static_cast<long>(out.size());
    return BuildSignTr(kAnchorAppl, "CERTUSER", payload.data(), 9, block.data(), 96, out.data(), &outLen, 4, 0,
                       nullptr, nullptr, nullptr, 0);
  };
  std::vector<uint8_t> out(expected.size()), shorter(expected.size() - 1);
  long outLen = 0;
  ASSERT_EQ(sign(out, outLen), kOk);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(sign(shorter, outLen), kOutputTooShort);
  EXPECT_EQ(outLen, static_cast<long>(expected.size()));

  TRAILER host;
  ASSERT_EQ(GetTrailer(kAnchorAppl, expected.data(), static_cast<long>(expected.size()), &host), kOk);
  EXPECT_EQ(host.length, 208 + 56);
  EXPECT_EQ(host.cert_tbl_offset, 105);
  EXPECT_EQ(host.cert_tbl_length, 16);
}

class EncryptTrailer : public ::testing::TestWithParam<int> {};

TEST_P(EncryptTrailer, MatchesGoldenAndReadsBack) {
  const int keyLen = GetParam();
  const auto cipher = Pattern(37, 1);
  const auto key = Pattern(static_cast<size_t>(keyLen), 90);

  // The sender's CCSID travels at offset 16.
  setThreadLocalCCSID(819);
  Golden tr = Head(257, "APPL");
  tr.Be32(16, 819).Text(20, "BOB").Byte(172, 4).Byte(189, kAes128);
  std::vector<uint8_t> expected;
  if (keyLen == 100) {
    tr.Be32(68, 100).Copy(72, key);
    expected = Join({cipher, tr.bytes()});
  } else {
    tr.Be32(8, 37).Be32(12, static_cast<uint32_t>(keyLen));
    expected = Join({cipher, key, tr.bytes()});
  }

  auto msg = Message(cipher, expected.size());
  long len = 37;
  ASSERT_EQ(BuildEncryptTr(kAnchorAppl, "BOB", msg.data(), &len, static_cast<long>(msg.size()), key.data(),
                           keyLen, 4, &kAes128),
            kOk);
  clearThreadLocalCCSID();
  ASSERT_EQ(len, static_cast<long>(expected.size()));
  EXPECT_EQ(msg, expected);

  TRAILER host;
  ASSERT_EQ(GetTrailer(kAnchorAppl, expected.data(), len, &host), kOk);
  EXPECT_EQ(host.type, kTypeEnveloped);
  EXPECT_STREQ(host.u.rsa_encr_tr.user_id, "BOB");
  EXPECT_EQ(host.msgSymEncrypt, kAes128);
  Bytes block;
  size_t payloadLen = 0;
  ASSERT_EQ(LocateBlock(host, Bytes(expected).first(expected.size() - kTrailerSize), block, payloadLen), kOk);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), key);
  EXPECT_EQ(payloadLen, 37u);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, EncryptTrailer, ::testing::Values(96, 100, 128));

TEST(RangeTrailer, MatchesGoldenWithTableAndOutsideKey) {
  // Payload with two ranges already encrypted, then the table the caller appended.
  const auto payload = Pattern(40, 3);
  const Golden table = Golden(16).Be32(0, 2).Be16(4, 16).Be32(8, 24).Be16(12, 8);
  const auto key = Pattern(128, 7);
  Golden tr = Head(259, "APPL");
  tr.Be32(8, 56).Be32(12, 128).Text(20, "CAROL").Byte(172, 4).Be16(176, 2).Byte(189, 4);
  const auto expected = Join({payload, table.bytes(), key, tr.bytes()});

  auto msg = Message(Join({payload, table.bytes()}), expected.size());
  long len = 56;
  const char rc4 = 4;
  ASSERT_EQ(BuildRangeTr(kAnchorAppl, "CAROL", msg.data(), &len, static_cast<long>(msg.size()), key.data(), 128,
                         4, &rc4, 2),
            kOk);
  EXPECT_EQ(msg, expected);

  TRAILER host;
  ASSERT_EQ(GetTrailer(kAnchorAppl, expected.data(), len, &host), kOk);
  EXPECT_EQ(host.type, kTypeRanges);
  EXPECT_EQ(host.u.range_tr.nRanges, 2);
  EXPECT_STREQ(host.u.range_tr.rKey.user_id, "CAROL");
  EXPECT_EQ(host.blob_offset, 56);
  EXPECT_EQ(host.blob_length, 128);
}

TEST(VoidTrailer, HasNoFormatNoSourceAndCopiesTheMessage) {
  const auto payload = Pattern(10, 5);
  Golden tr(kTrailerSize);
  tr.Text(20, "ALICE").Byte(188, 4).Be32(192, 208).Text(196, "NODE").Be32(200, 5).Be32(204, 258);
  const auto expected = Join({payload, tr.bytes()});

  std::vector<uint8_t> out(expected.size());
  long outLen = static_cast<long>(out.size());
  ASSERT_EQ(BuildVoidTr(kAnchorNode, "ALICE", payload.data(), 10, out.data(), &outLen, 4), kOk);
  EXPECT_EQ(outLen, 218);
  EXPECT_EQ(out, expected);

  // Either origin reads a no-action trailer.
  TRAILER host;
  EXPECT_EQ(GetTrailer(kAnchorAppl, out.data(), outLen, &host), kOk);
  EXPECT_EQ(host.msgSourceOS, 0);
  EXPECT_EQ(std::string(host.mdFormat, 8), std::string(8, '\0'));
}

// Three recipients with keys of 128, 100 and 96 bytes: the two keys that are
// not 100 bytes long go behind the ciphertext in recipient order.
struct ClusterFixture {
  std::vector<uint8_t> cipher = Pattern(33, 11);
  std::vector<uint8_t> k1 = Pattern(128, 21), k2 = Pattern(100, 31), k3 = Pattern(96, 41);

  std::vector<uint8_t> Golden260() const {
    Golden s1(kSectionSize), s2(kSectionSize), s3(kSectionSize);
    s1.Text(0, "ABX").Be32(48, 128).Be32(52, 33).Byte(152, 4);
    s2.Text(0, "ABY").Be32(48, 100).Copy(52, k2).Byte(152, 4);
    s3.Text(0, "ABZ").Be32(48, 96).Be32(52, 33 + 128).Byte(152, 4);
    Golden tr = Head(260, "NODE");
    tr.Be32(20, 3).Be16(24, 0).Text(26, "AB*").Byte(74, 4).Byte(189, 15);
    return Join({cipher, k1, k3, s1.bytes(), s2.bytes(), s3.bytes(), tr.bytes()});
  }
};

TEST(ClusterTrailer, PrefixesAndTrailerMatchGolden) {
  ClusterFixture f;
  const auto expected = f.Golden260();
  auto msg = Message(f.cipher, expected.size());
  long len = 33;
  const long cap = static_cast<long>(msg.size());
  ClusterPrefixArea area;
  ASSERT_EQ(BuildClusterPrefix("ABX", msg.data(), &len, cap, f.k1.data(), 128, 3, area), kOk);
  ASSERT_EQ(BuildClusterPrefix("ABY", msg.data(), &len, cap, f.k2.data(), 100, 3, area), kOk);
  ASSERT_EQ(BuildClusterPrefix("ABZ", msg.data(), &len, cap, f.k3.data(), 96, 3, area), kOk);
  EXPECT_TRUE(area.sections.empty());
  const char aes256 = 15;
  ASSERT_EQ(BuildClusterTr(kAnchorNode, "AB*", msg.data(), &len, cap, 3, 0, 4, &aes256), kOk);
  EXPECT_EQ(len, cap);
  EXPECT_EQ(msg, expected);
}

TEST(ClusterTrailer, EachRecipientGetsItsKeyAndThePayload) {
  ClusterFixture f;
  const auto msg = f.Golden260();
  struct Case {
    const char* user;
    const std::vector<uint8_t>* key;
  } cases[] = {{"ABX", &f.k1}, {"ABY", &f.k2}, {"ABZ", &f.k3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    TRAILER tr;
    ASSERT_EQ(GetTrailer(kAnchorNode, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
    std::vector<uint8_t> body;
    ASSERT_EQ(ConvertClusterTrailer(c.user, msg, tr, body), kOk);
    EXPECT_EQ(tr.type, kTypeEnveloped);
    EXPECT_STREQ(tr.u.rsa_encr_tr.user_id, c.user);
    EXPECT_EQ(tr.msgSymEncrypt, 15);
    // The sender's format stays as it came.
    EXPECT_EQ(std::string(tr.mdFormat, 8), "MQSTR   ");
    Bytes block;
    size_t payloadLen = 0;
    ASSERT_EQ(LocateBlock(tr, body, block, payloadLen), kOk);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), *c.key);
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + static_cast<ptrdiff_t>(payloadLen)), f.cipher);
  }
  TRAILER tr;
  ASSERT_EQ(GetTrailer(kAnchorNode, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
  std::vector<uint8_t> body;
  EXPECT_EQ(ConvertClusterTrailer("ABW", msg, tr, body), kUserNotFound);
  EXPECT_EQ(ConvertClusterTrailer("", msg, tr, body), kUserNotFound);
}

TEST(ClusterTrailer, RepeatedRecipientUsesTheLaterSection) {
  const auto cipher = Pattern(20, 2);
  const auto early = Pattern(128, 50), later = Pattern(128, 60), other = Pattern(100, 70);
  Golden s1(kSectionSize), s2(kSectionSize), s3(kSectionSize);
  s1.Text(0, "BOB").Be32(48, 128).Be32(52, 20).Byte(152, 4);
  s2.Text(0, "CAROL").Be32(48, 100).Copy(52, other).Byte(152, 4);
  s3.Text(0, "BOB").Be32(48, 128).Be32(52, 148).Byte(152, 4);
  Golden tr = Head(260, "APPL");
  tr.Be32(20, 3).Be16(24, 1).Text(26, "LIST").Byte(74, 4).Byte(189, 2);
  const auto msg = Join({cipher, early, later, s1.bytes(), s2.bytes(), s3.bytes(), tr.bytes()});

  TRAILER host;
  ASSERT_EQ(GetTrailer(kAnchorAppl, msg.data(), static_cast<long>(msg.size()), &host), kOk);
  std::vector<uint8_t> body;
  ASSERT_EQ(ConvertClusterTrailer("BOB", msg, host, body), kOk);
  // nRanges 1 makes it a range message for the receiver.
  EXPECT_EQ(host.type, kTypeRanges);
  EXPECT_EQ(host.u.range_tr.nRanges, 1);
  EXPECT_EQ(host.blob_offset, 20);
  EXPECT_EQ(host.blob_length, 128);
  EXPECT_EQ(body, Join({cipher, later}));
}

TEST(ShortTrailer, VersionThreeOf192BytesReadsIntoTheEnd) {
  // A version-3 trailer lacks the first 16 bytes (certificate and blob fields).
  Golden full = Head(257, "APPL");
  full.Be32(192, 192).Be32(200, 3).Be32(16, 500).Text(20, "OLDUSER").Be32(68, 100).Byte(172, 4).Byte(189, 2);
  full.Copy(72, Pattern(100, 9));
  const auto cipher = Pattern(24, 4);
  const auto msg = Join({cipher, Bytes(full.bytes()).subspan(16)});
  ASSERT_EQ(msg.size(), 24u + 192u);

  TRAILER tr;
  ASSERT_EQ(GetTrailer(kAnchorAppl, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
  EXPECT_EQ(tr.version, 3);
  EXPECT_EQ(tr.length, 192);
  EXPECT_EQ(tr.ccsid, 500);
  EXPECT_EQ(tr.blob_offset, 0);
  EXPECT_EQ(tr.blob_length, 0);
  EXPECT_EQ(tr.cert_tbl_offset, 0);
  EXPECT_STREQ(tr.u.rsa_encr_tr.user_id, "OLDUSER");
  Bytes block;
  size_t payloadLen = 0;
  ASSERT_EQ(LocateBlock(tr, Bytes(msg).first(msg.size() - 192), block, payloadLen), kOk);
  EXPECT_EQ(payloadLen, 24u);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), Pattern(100, 9));
}

TEST(ShortTrailer, VersionThreeIgnoresBlobFieldsEvenWhenPresent) {
  Golden full = Head(257, "APPL");
  full.Be32(200, 3).Be32(8, 1).Be32(12, 128).Text(20, "U").Be32(68, 100).Byte(172, 4);
  const auto msg = Join({Pattern(200, 1), full.bytes()});
  TRAILER tr;
  ASSERT_EQ(GetTrailer(kAnchorAppl, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
  EXPECT_EQ(tr.blob_length, 0);
  Bytes block;
  size_t payloadLen = 0;
  ASSERT_EQ(LocateBlock(tr, Bytes(msg).first(200), block, payloadLen), kOk);
  EXPECT_EQ(block.size(), 100u);
  EXPECT_EQ(payloadLen, 200u);
}

// EBCDIC "BOB" and "MQSTR   ".
const std::vector<uint8_t> kEbcdicBob{0xC2, 0xD6, 0xC2};
const std::vector<uint8_t> kEbcdicMqstr{0xD4, 0xD8, 0xE2, 0xE3, 0xD9, 0x40, 0x40, 0x40};

TEST(ReceivedText, UserIdAndFormatArriveInTheLocalCodePage) {
  Golden signedTr = Head(256, "NODE");
  signedTr.Be32(200, 2).Copy(20, kEbcdicBob).Be32(68, 100).Byte(172, 8).Copy(180, kEbcdicMqstr).Byte(188, 8);
  const auto msg = Join({Pattern(5, 1), signedTr.bytes()});
  TRAILER tr;
  ASSERT_EQ(GetTrailer(kAnchorNode, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
  EXPECT_STREQ(tr.u.sign_tr.user_id, "BOB");
  EXPECT_EQ(std::string(tr.mdFormat, 8), "MQSTR   ");

  // A sender CCSID without a conversion table falls back to the character-set code.
  setThreadLocalCCSID(819);
  Golden versioned = signedTr;
  versioned.Be32(200, 5).Be32(16, 500);
  const auto msg5 = Join({Pattern(5, 1), versioned.bytes()});
  const int rc = GetTrailer(kAnchorNode, msg5.data(), static_cast<long>(msg5.size()), &tr);
  clearThreadLocalCCSID();
  ASSERT_EQ(rc, kOk);
  EXPECT_STREQ(tr.u.sign_tr.user_id, "BOB");

  // A multi-recipient trailer converts its list name but keeps the sender's format.
  Golden cluster = Head(260, "NODE");
  cluster.Be32(200, 2).Be32(20, 1).Copy(26, kEbcdicBob).Byte(74, 8).Copy(180, kEbcdicMqstr);
  const auto msg260 = Join({Pattern(kSectionSize, 1), cluster.bytes()});
  ASSERT_EQ(GetTrailer(kAnchorNode, msg260.data(), static_cast<long>(msg260.size()), &tr), kOk);
  EXPECT_STREQ(tr.u.clus_tr.user_id, "BOB");
  EXPECT_EQ(std::vector<uint8_t>(tr.mdFormat, tr.mdFormat + 8), kEbcdicMqstr);

  // A character-set code that is neither ASCII nor EBCDIC cannot be converted.
  Golden unknown = signedTr;
  unknown.Byte(172, 16);
  const auto bad = Join({Pattern(5, 1), unknown.bytes()});
  EXPECT_EQ(GetTrailer(kAnchorNode, bad.data(), static_cast<long>(bad.size()), &tr), kInvalidCharacterSet);
}

TEST(TrailerBuilders, ShortBufferReportsTheLengthNeeded) {
  const auto key128 = Pattern(128, 1), key100 = Pattern(100, 1);
  std::vector<uint8_t> buf(300);
  struct Case {
    const std::vector<uint8_t>* key;
    long expected;
  } cases[] = {{&key128, 50 + 128 + 208}, {&key100, 50 + 208}};
  for (const auto& c : cases) {
    long len = 50;
    EXPECT_EQ(BuildEncryptTr(kAnchorAppl, "U", buf.data(), &len, 200, c.key->data(),
                             static_cast<long>(c.key->size()), 4, nullptr),
              kOutputTooShort);
    EXPECT_EQ(len, c.expected);
  }

  long len = 100;
  EXPECT_EQ(BuildClusterTr(kAnchorAppl, "U*", buf.data(), &len, 300, 2, 0, 4, nullptr), kOutputTooShort);
  EXPECT_EQ(len, 308);

  long outLen = 100;
  EXPECT_EQ(BuildVoidTr(kAnchorAppl, "U", buf.data(), 10, buf.data(), &outLen, 4), kOutputTooShort);
  EXPECT_EQ(outLen, 218);

  // Too little room for the last recipient's sections releases the area.
  ClusterPrefixArea area;
  len = 0;
  ASSERT_EQ(BuildClusterPrefix("A", buf.data(), &len, 300, key100.data(), 100, 2, area), kOk);
  EXPECT_EQ(BuildClusterPrefix("B", buf.data(), &len, 300, key128.data(), 128, 2, area), kOutputTooShort);
  EXPECT_TRUE(area.sections.empty());
  EXPECT_EQ(area.currentPrefix, 0);
}

TEST(TrailerBuilders, LongUserIdIsCutToFortySevenCharacters) {
  const std::string id(60, 'Q');
  std::vector<uint8_t> out(300);
  long outLen = 300;
  ASSERT_EQ(BuildVoidTr(kAnchorAppl, id.c_str(), nullptr, 0, out.data(), &outLen, 4), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 20, 48), std::string(47, 'Q') + '\0');
}

TEST(RangeEntry, RoundTripsBigEndianWithZeroPad) {
  std::vector<uint8_t> wire(8, 0xFF);
  ByteWriter w(wire);
  ASSERT_TRUE(RangeToStrings(RANGE{0x01020304, 0x0506, 0x7777}, w));
  EXPECT_EQ(wire, Golden(8).Be32(0, 0x01020304).Be16(4, 0x0506).bytes());
  ByteReader r(wire);
  RANGE back{};
  ASSERT_TRUE(RangeToNumbers(r, back));
  EXPECT_EQ(back.offset, 0x01020304);
  EXPECT_EQ(back.length, 0x0506);
  EXPECT_EQ(back.unused, 0);
  EXPECT_FALSE(RangeToNumbers(r, back));
}

}  // namespace
}  // namespace guard
