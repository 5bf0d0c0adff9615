// The transfer block of a signed certificate file read back under every
// kind of damage: the reader keeps what lies inside the content and stops
// at the first entry that does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pki/cert_transfer.h"

namespace guard {
namespace {

using Block = std::vector<uint8_t>;

// The two differ in length and fill byte, so swapped or wrongly cut entries cannot compare equal.
const Block kFirst(40, 0xA1);
const Block kSecond(24, 0xB2);

Block Written() { return WriteTransferBlock(3, {{kFirst, 0, 1}, {kSecond, 1, 0}}); }

// Writes the most significant byte first: 0xFFFFFFF0 becomes FF FF FF F0 at positions at to at +
// 3. The block must already reach that far.
void PutU32(Block& block, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

TEST(TransferBlock, WrittenEntriesComeBackInOrderWithTheirFlags) {
  const Block block = Written();
  // 8 bytes of magic, three table slots of 16 bytes for two certificates, then 40 and 24 bytes of
  // content: 120 in all.
  ASSERT_EQ(block.size(), 8 + 3 * 16 + kFirst.size() + kSecond.size());
  std::vector<TransferCertificate> read;
  ASSERT_EQ(ReadTransferBlock(block, read), TransferBlock::kCertificates);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(Block(read[0].der.begin(), read[0].der.end()), kFirst);
  EXPECT_EQ(read[0].AVAFlag, 1u);
  EXPECT_EQ(Block(read[1].der.begin(), read[1].der.end()), kSecond);
  EXPECT_EQ(read[1].trustFlag, 1u);
}

TEST(TransferBlock, DamagedBlocksYieldOnlyWhatLiesInside) {
  struct Case {
    const char* name;
    Block block;
    TransferBlock kind;
    size_t entries;
  };
  // Cutting 120 bytes to 119 leaves the first certificate whole, so one entry is still expected.
  Block truncated = Written();
  truncated.resize(truncated.size() - 1);  // the second certificate now reaches past the end
  Block hugeOffset = Written();
  PutU32(hugeOffset, 8, 0xFFFFFFF0);  // a table far larger than the content
  // Only the first entry's length is damaged, yet no entry is expected: the reader does not skip
  // ahead to the intact second one.
  Block longFirst = Written();
  PutU32(longFirst, 12, 0xFFFFFFFF);
  // The magic alone decides the kind, so this is kCertificates with nothing read, unlike a zero
  // first entry, which gives kNoCertificates.
  Block magicOnly = Written();
  magicOnly.resize(8);
  Block zeroFirst = Written();
  PutU32(zeroFirst, 8, 0);
  Block foreign = Written();
  foreign[0] = 'q';
  const std::vector<Case> cases = {
      {"empty", {}, TransferBlock::kEmpty, 0},
      {"shorter than the magic", Block{'p', 'e', 'l'}, TransferBlock::kForeign, 0},
      {"another magic", foreign, TransferBlock::kForeign, 0},
      {"the magic alone", magicOnly, TransferBlock::kCertificates, 0},
      {"a zero first entry", zeroFirst, TransferBlock::kNoCertificates, 0},
      {"a certificate past the end", truncated, TransferBlock::kCertificates, 1},
      {"a table past the end", hugeOffset, TransferBlock::kCertificates, 0},
      {"a length past the end", longFirst, TransferBlock::kCertificates, 0},
  };
  for (const Case& c : cases) {
    std::vector<TransferCertificate> read;
    EXPECT_EQ(ReadTransferBlock(c.block, read), c.kind) << c.name;
    EXPECT_EQ(read.size(), c.entries) << c.name;
    for (const TransferCertificate& entry : read) {
      // The entries are views into the block, not copies, so the block has to outlive them. Both
      // ends are checked, since a view could start inside and still run out.
      EXPECT_GE(entry.der.data(), c.block.data()) << c.name;
      EXPECT_LE(entry.der.data() + entry.der.size(), c.block.data() + c.block.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace guard
