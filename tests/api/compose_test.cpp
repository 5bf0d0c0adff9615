#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "guard_api.h"

namespace {

using Buffer = std::vector<unsigned char>;

Buffer Filled(size_t size, unsigned char first) {
  Buffer b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

Buffer TrailerOfType(uint32_t type) {
  Buffer t = Filled(208, 0x40);
  t[204] = static_cast<unsigned char>(type >> 24);
  t[205] = static_cast<unsigned char>(type >> 16);
  t[206] = static_cast<unsigned char>(type >> 8);
  t[207] = static_cast<unsigned char>(type);
  return t;
}

Buffer Concat(std::initializer_list<const Buffer*> parts) {
  Buffer all;
  for (const Buffer* p : parts) all.insert(all.end(), p->begin(), p->end());
  return all;
}

// Every piece present; the trailer's type decides which of them are used.
struct Pieces {
  Buffer body = Filled(11, 0x01);
  Buffer ranges = Filled(16, 0x20);  // two entries
  Buffer blobs = Filled(96, 0x30);
  Buffer certTable = Filled(32, 0x90);  // two entries
  Buffer certs = Filled(40, 0xa0);
  Buffer sections = Filled(312, 0x10);  // two sections
  Buffer trailer;

  PLRS_MESSAGE_COMPONENTS Components() {
    PLRS_MESSAGE_COMPONENTS c{};
    c.pMessage = body.data();
    c.lMessageLen = static_cast<PLRLONG>(body.size());
    c.pRanges = reinterpret_cast<RANGE*>(ranges.data());
    c.lNumRanges = 2;
    c.pBlobs = blobs.data();
    c.lBlobsLen = static_cast<PLRLONG>(blobs.size());
    c.pCertTable = certTable.data();
    c.lNumCertificates = 2;
    c.pCertificates = certs.data();
    c.lCertificatesLen = static_cast<PLRLONG>(certs.size());
    c.pClusterSections = sections.data();
    c.lNumClusterSections = 2;
    c.pSecurityTrailer = trailer.data();
    c.lSecurityTrailerLen = 208;
    return c;
  }
};

TEST(ApiCompose, PiecesGoInTheOrderOfEachLayout) {
  Pieces p;
  struct Case {
    uint32_t type;
    Buffer expected;
  };
  const Case cases[] = {
      {256, Concat({&p.body, &p.blobs, &p.certTable, &p.certs})},
      {257, Concat({&p.body, &p.blobs})},
      {259, Concat({&p.body, &p.ranges, &p.blobs})},
      {260, Concat({&p.body, &p.ranges, &p.blobs, &p.sections})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    p.trailer = TrailerOfType(c.type);
    const Buffer expected = Concat({&c.expected, &p.trailer});
    PLRS_MESSAGE_COMPONENTS components = p.Components();
    Buffer out(expected.size() + 5, 0xee);
    PLRLONG length = static_cast<PLRLONG>(out.size());
    ASSERT_EQ(PLR_ComposeMessage(&components, out.data(), &length), 0);
    ASSERT_EQ(length, static_cast<PLRLONG>(expected.size()));
    EXPECT_EQ(Buffer(out.begin(), out.begin() + length), expected);
    EXPECT_EQ(out[expected.size()], 0xee);

    // One byte short: nothing written, the length needed reported.
    Buffer small(expected.size() - 1, 0xee);
    length = static_cast<PLRLONG>(small.size());
    EXPECT_EQ(PLR_ComposeMessage(&components, small.data(), &length), 1030);
    EXPECT_EQ(length, static_cast<PLRLONG>(expected.size()));
    EXPECT_EQ(small, Buffer(expected.size() - 1, 0xee));
  }
}

TEST(ApiCompose, RefusesWhatCannotBeAMessage) {
  Pieces p;
  p.trailer = TrailerOfType(257);
  Buffer out(4096);
  PLRLONG length = static_cast<PLRLONG>(out.size());

  PLRS_MESSAGE_COMPONENTS c = p.Components();
  EXPECT_EQ(PLR_ComposeMessage(nullptr, out.data(), &length), 1156);
  EXPECT_EQ(PLR_ComposeMessage(&c, nullptr, &length), 1156);

  struct Case {
    const char* what;
    void (*spoil)(PLRS_MESSAGE_COMPONENTS&, Pieces&);
  };
  const Case cases[] = {
      {"no-action trailer", [](PLRS_MESSAGE_COMPONENTS&, Pieces& q) { q.trailer = TrailerOfType(258); }},
      {"unknown type", [](PLRS_MESSAGE_COMPONENTS&, Pieces& q) { q.trailer = TrailerOfType(7); }},
      {"no trailer", [](PLRS_MESSAGE_COMPONENTS& m, Pieces&) { m.pSecurityTrailer = nullptr; }},
      {"short trailer", [](PLRS_MESSAGE_COMPONENTS& m, Pieces&) { m.lSecurityTrailerLen = 16; }},
      {"no body", [](PLRS_MESSAGE_COMPONENTS& m, Pieces&) { m.pMessage = nullptr; }},
      {"empty body", [](PLRS_MESSAGE_COMPONENTS& m, Pieces&) { m.lMessageLen = 0; }},
      {"negative blob length", [](PLRS_MESSAGE_COMPONENTS& m, Pieces&) { m.lBlobsLen = -4; }},
      {"blob length without buffer", [](PLRS_MESSAGE_COMPONENTS& m, Pieces&) { m.pBlobs = nullptr; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pieces q;
    q.trailer = TrailerOfType(257);
    PLRS_MESSAGE_COMPONENTS m = q.Components();
    k.spoil(m, q);
    m.pSecurityTrailer = m.pSecurityTrailer ? q.trailer.data() : nullptr;
    length = static_cast<PLRLONG>(out.size());
    EXPECT_EQ(PLR_ComposeMessage(&m, out.data(), &length), 1031);
  }
}

}  // namespace
