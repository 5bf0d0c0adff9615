// The code-page conversion tables of one directory.
//
// A table file holds exactly 256 bytes: byte i is the target code page's
// code for source code i. Its name has exactly 12 characters: eight
// hexadecimal digits (source CCSID in the high 16 bits, target CCSID in the
// low 16) and "tbl" in any case at the end, for example "01F40333.tbl" for
// CCSID 500 to CCSID 819.
//
// The directory is scanned once, on the first conversion; a table is read on
// the first use of its pair and kept for the life of the object. Files added
// later are not seen.
//
// Each thread remembers the pair it used last. A call for another pair
// selects that pair under the lock: a pair without a usable table gives 1054
// on the call that selects it and 1056 on the following calls for it. A
// missing directory, and each pair without a table, is logged once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace guard {

// Where the tables are read: PELORINE_CONV_DIR when set and not empty, else
// the directory the build installs them to ("/var/pelorine/conv" unless the
// build's data directory was changed).
inline constexpr const char* kConversionTableSetting = "PELORINE_CONV_DIR";
const char* ConversionTableDirectory();

// Byte i holds the target code page's code for source code i.
using ConversionTable = std::array<uint8_t, 256>;

class ConversionTables {
 public:
  explicit ConversionTables(std::string directory);
  ConversionTables(const ConversionTables&) = delete;
  ConversionTables& operator=(const ConversionTables&) = delete;

  // Converts `text` in place from `external` to `local`; the text is
  // unchanged on failure. May throw std::bad_alloc.
  int Convert(MutableBytes text, long external, long local);

 private:
  struct ConvertTables {
    std::string szName;                // file name in the directory
    short nConvertFlag = 1;            // 0 once the file proved unusable
    uint32_t lBinaryName = 0;          // source CCSID * 65536 + target CCSID
    std::unique_ptr<ConversionTable> pConvTbl;  // read on first use
  };

  int Scan();
  int Select(long external, long local, const ConversionTable*& table);
  void ReportMissingDirectory(long external, long local);
  void ReportMissingTable(long external, long local);

  const uint64_t id_;  // tells threads' remembered pairs of different objects apart
  const std::string directory_;
  std::mutex mutex_;  // guards everything below
  bool scanned_ = false;
  bool unavailable_ = false;
  std::vector<ConvertTables> tables_;  // in directory order
  int scanError_ = 0;                  // errno of a directory that could not be read
  bool directoryReported_ = false;
  std::vector<uint32_t> reported_;     // pairs whose missing table was logged
};

// The tables of ConversionTableDirectory(), shared by the whole process.
ConversionTables& ProcessConversionTables();

}  // namespace guard
