#include "core/codepage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/conv_tables.h"
#include "core/status.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::TempDir;

// A byte string from a list of codes.
std::string Bytes(std::initializer_list<int> codes) {
  std::string out;
  for (int c : codes) out.push_back(static_cast<char>(c));
  return out;
}

TEST(ConvertString, ConvertsFromEbcdicAndLeavesAsciiAlone) {
  std::string text = Bytes({0xC1, 0x81, 0xF0, 0x40, 0x4A});
  EXPECT_EQ(ConvertString(text.data(), 5, kAsciiCharSet), kOk);
  EXPECT_EQ(text, Bytes({0xC1, 0x81, 0xF0, 0x40, 0x4A}));
  EXPECT_EQ(ConvertString(text.data(), 5, kEbcdicCharSet), kOk);
  EXPECT_EQ(text, Bytes({0x41, 0x61, 0x30, 0x20, 0xCA}));
  EXPECT_EQ(ConvertString(text.data(), 5, 5), kInvalidCharacterSet);
  EXPECT_EQ(ConvertString(text.data(), 5, kOtherCharSet), kInvalidCharacterSet);
  EXPECT_EQ(text, Bytes({0x41, 0x61, 0x30, 0x20, 0xCA}));
  EXPECT_EQ(ConvertString(text.data(), -1, kEbcdicCharSet), kInvalidParameters);
  EXPECT_EQ(ConvertString(nullptr, 5, kEbcdicCharSet), kInvalidParameters);
  EXPECT_EQ(ConvertString(nullptr, 0, kEbcdicCharSet), kOk);
}

struct Mapping {
  int from;
  int to;
};

// One entry of every row of the two tables, and the places where they are
// not inverses of each other.
TEST(AsciiEbcdicTables, MapAsListed) {
  const Mapping a2e[] = {{0x04, 0x37}, {0x1D, 0xFF}, {0x21, 0x5A}, {0x3C, 0x4C}, {0x40, 0x7C},
                         {0x5B, 0x4C}, {0x5E, 0xFF}, {0x60, 0x79}, {0x7F, 0x07}, {0xC1, 0xC1},
                         {0x80, 0x00}, {0xFF, 0x07}};
  for (const Mapping& m : a2e) {
    std::string b = Bytes({m.from});
    AsciiToEbc(b.data(), 1);
    EXPECT_EQ(static_cast<uint8_t>(b[0]), m.to) << std::hex << m.from;
  }
  const Mapping e2a[] = {{0x04, 0x84}, {0x15, 0x0A}, {0x25, 0x0A}, {0x37, 0x04}, {0x4F, 0x7C},
                         {0x53, 0xDB}, {0x6D, 0x5F}, {0x79, 0x60}, {0x80, 0xC3}, {0x91, 0x6A},
                         {0xA1, 0x7E}, {0xBA, 0xBA}, {0xC0, 0x7B}, {0xDA, 0xD9}, {0xE0, 0x5C},
                         {0xF9, 0x39}};
  for (const Mapping& m : e2a) {
    std::string b = Bytes({m.from});
    EbcToAscii(b.data(), 1);
    EXPECT_EQ(static_cast<uint8_t>(b[0]), m.to) << std::hex << m.from;
  }
}

TEST(CharSetCodes, AreAsciiAndOurOperatingSystem) {
  unsigned char code = 0;
  EXPECT_EQ(SetLocalCharSetID(&code), kOk);
  EXPECT_EQ(code, kAsciiCharSet);
  code = 0;
  EXPECT_EQ(SetRunningOS(&code), kOk);
  EXPECT_EQ(code, kRunningOs);
  EXPECT_EQ(SetRunningOS(nullptr), kInvalidParameters);
  EXPECT_EQ(SetLocalCharSetID(nullptr), kInvalidParameters);
}

// A table that adds `shift` to every code, so each pair converts visibly
// differently.
std::string ShiftTable(int shift, size_t size = 256) {
  std::string table(size, '\0');
  for (size_t i = 0; i < size; ++i) table[i] = static_cast<char>((i + static_cast<size_t>(shift)) & 0xFF);
  return table;
}

std::string TableName(long from, long to) {
  char name[16];
  std::snprintf(name, sizeof name, "%04lX%04lX.tbl", from, to);
  return name;
}

std::string Shifted(const std::string& text, int shift) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>((static_cast<uint8_t>(c) + shift) & 0xFF);
  return out;
}

int Convert(ConversionTables& tables, std::string& text, long external, long local) {
  return tables.Convert(MutableBytes(reinterpret_cast<uint8_t*>(text.data()), text.size()), external, local);
}

const std::string kSample = Bytes({0x00, 0x41, 0x7F, 0xC1, 0xFF});

// What converting the sample gave: the status and the text.
struct Outcome {
  int status;
  std::string text;
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << o.status << " [";
    for (char c : o.text) out << ' ' << std::hex << (static_cast<int>(c) & 0xFF) << std::dec;
    return out << " ]";
  }
};

Outcome ConvertSample(ConversionTables& tables, long external, long local) {
  std::string text = kSample;
  int status = Convert(tables, text, external, local);
  return {status, text};
}

Outcome ConvertedBy(int shift) { return {kOk, Shifted(kSample, shift)}; }
Outcome Refused(int status) { return {status, kSample}; }

TEST(ConversionTables, ScanKeepsOnlyWellFormedTables) {
  TempDir dir;
  dir.Write("01F40333.TBL", ShiftTable(1));
  dir.Write("01F40333.tbl", ShiftTable(2, 255));
  dir.Write("NOTHEX00.tbl", ShiftTable(3));
  dir.Write("01F40025.tbl", ShiftTable(4, 255));
  dir.Write("01F4004F.tblx", ShiftTable(5));
  dir.Write("01F4004Ftbl", ShiftTable(6));
  ConversionTables tables(dir.path());

  EXPECT_EQ(ConvertSample(tables, 500, 819), ConvertedBy(1));
  EXPECT_EQ(ConvertSample(tables, 500, 37), Refused(kConversionTablesNotFound));
  EXPECT_EQ(ConvertSample(tables, 500, 79), Refused(kConversionTablesNotFound));
}

TEST(ConversionTables, MissingPairGives1054Then1056UntilAnotherPairIsUsed) {
  TempDir dir;
  dir.Write(TableName(500, 819), ShiftTable(1));
  ConversionTables tables(dir.path());

  EXPECT_EQ(ConvertSample(tables, 37, 819), Refused(kConversionTablesNotFound));
  EXPECT_EQ(ConvertSample(tables, 37, 819), Refused(kConvertInternalError));
  EXPECT_EQ(ConvertSample(tables, 37, 819), Refused(kConvertInternalError));
  EXPECT_EQ(ConvertSample(tables, 500, 819), ConvertedBy(1));
  EXPECT_EQ(ConvertSample(tables, 37, 819), Refused(kConversionTablesNotFound));
}

TEST(ConversionTables, NeedsALocalCcsid) {
  TempDir dir;
  dir.Write(TableName(500, 819), ShiftTable(1));
  ConversionTables tables(dir.path());
  // Asked again, the thread's remembered answer is the same.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ConvertSample(tables, 500, 0), Refused(kLocalCcsidNotSet)) << i;
  EXPECT_EQ(ConvertSample(tables, 500, 819), ConvertedBy(1));
  EXPECT_EQ(ConvertSample(tables, 500, 0), Refused(kLocalCcsidNotSet));
}

TEST(ConversionTables, NewLocalCcsidSelectsItsOwnPair) {
  TempDir dir;
  dir.Write(TableName(500, 819), ShiftTable(1));
  dir.Write(TableName(500, 37), ShiftTable(7));
  ConversionTables tables(dir.path());
  EXPECT_EQ(ConvertSample(tables, 500, 819), ConvertedBy(1));
  EXPECT_EQ(ConvertSample(tables, 500, 37), ConvertedBy(7));
  EXPECT_EQ(ConvertSample(tables, 500, 819), ConvertedBy(1));
}

// A CCSID beyond 16 bits must not alias a pair that has a table.
TEST(ConversionTables, CcsidsBeyondSixteenBitsHaveNoTable) {
  TempDir dir;
  dir.Write(TableName(500, 819), ShiftTable(1));
  ConversionTables tables(dir.path());
  EXPECT_EQ(ConvertSample(tables, 500 + 65536, 819), Refused(kConversionTablesNotFound));
  EXPECT_EQ(ConvertSample(tables, 499, 819 + 65536), Refused(kConversionTablesNotFound));
  EXPECT_EQ(ConvertSample(tables, 500, -1), Refused(kConversionTablesNotFound));
}

TEST(ConversionTables, UnreadableDirectoryMakesConversionUnavailable) {
  TempDir dir;
  ConversionTables tables(dir.File("missing"));
  EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(SystemError(ENOENT)));
  // Asked again, and for other pairs: the thread's remembered answer is the same.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(kConversionTablesNotFound)) << i;
  EXPECT_EQ(ConvertSample(tables, 500, 0), Refused(kConversionTablesNotFound));
  EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(kConversionTablesNotFound));
}

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(ConversionTables, EntryWithoutStatusEndsTheScanAndClosesTheDirectory) {
  TempDir dir;
  dir.Write(TableName(500, 819), ShiftTable(1));
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File(TableName(500, 37)).c_str()), 0);
  ConversionTables tables(dir.path());
  const size_t before = OpenDescriptors();
  EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(SystemError(ENOENT)));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(kConversionTablesNotFound));
}

TEST(ConversionTables, TableThatCannotBeReadIsGivenUp) {
  TempDir dir;
  dir.Write(TableName(500, 819), ShiftTable(1));
  dir.Write(TableName(500, 37), ShiftTable(2));
  dir.Write(TableName(500, 1208), ShiftTable(3));
  ConversionTables tables(dir.path());
  EXPECT_EQ(ConvertSample(tables, 500, 1208), ConvertedBy(3));  // the scan has seen all three

  std::filesystem::remove(dir.File(TableName(500, 819)));
  EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(kConversionTableOpenFailed));
  EXPECT_EQ(ConvertSample(tables, 500, 819), Refused(kConvertInternalError));

  std::filesystem::resize_file(dir.File(TableName(500, 37)), 100);
  EXPECT_EQ(ConvertSample(tables, 500, 37), Refused(kConversionTableShortRead));
  EXPECT_EQ(ConvertSample(tables, 500, 37), Refused(kConvertInternalError));

  // Given up for good: selecting the pair again finds no usable table.
  dir.Write(TableName(500, 37), ShiftTable(2));
  EXPECT_EQ(ConvertSample(tables, 500, 1208), ConvertedBy(3));
  EXPECT_EQ(ConvertSample(tables, 500, 37), Refused(kConversionTablesNotFound));
}

// Two threads of one process, each with its own local CCSID, convert from
// the same external CCSIDs at the same time; switching external CCSIDs on
// every call makes each call select its pair again.
TEST(ConversionTables, ThreadsWithTheirOwnLocalCcsidConvertTogether) {
  TempDir dir;
  const long externals[] = {500, 273};
  const long locals[] = {819, 37};
  auto shift_of = [](int e, int l) { return 10 * e + l + 1; };
  for (int e = 0; e < 2; ++e) {
    for (int l = 0; l < 2; ++l) dir.Write(TableName(externals[e], locals[l]), ShiftTable(shift_of(e, l)));
  }
  ConversionTables tables(dir.path());
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};

  auto work = [&](int l) {
    setThreadLocalCCSID(locals[l]);
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 100000; ++i) {
      const int e = i % 2;
      if (ConvertSample(tables, externals[e], getLocalCCSID()) != ConvertedBy(shift_of(e, l))) wrong.fetch_add(1);
    }
    clearThreadLocalCCSID();
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The tables shipped as installation data are the standard code pages.
TEST(ShippedTables, ConvertKnownCharacters) {
  ConversionTables tables(GUARD_SOURCE_DIR "/data/conv");
  std::string text = Bytes({0xC1, 0x81, 0x4A, 0x5A, 0x40});
  EXPECT_EQ(Convert(tables, text, 500, 819), kOk);
  EXPECT_EQ(text, "Aa[] ");
  text = Bytes({0xC1, 0x81, 0xBA, 0x5A, 0x4A});
  EXPECT_EQ(Convert(tables, text, 37, 819), kOk);
  EXPECT_EQ(text, Bytes({'A', 'a', '[', '!', 0xA2}));

  for (long ebcdic : {500L, 37L}) {
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<char>(i);
    std::string round = all;
    EXPECT_EQ(Convert(tables, round, 819, ebcdic), kOk);
    EXPECT_NE(round, all);
    EXPECT_EQ(Convert(tables, round, ebcdic, 819), kOk);
    EXPECT_EQ(round, all) << ebcdic;
  }
}

}  // namespace
}  // namespace guard
