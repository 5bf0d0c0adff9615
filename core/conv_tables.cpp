/*
 * Converts text byte by byte through a 256-byte table chosen by a pair of CCSIDs. Convert first
 * compares the pair with the one its thread used last: a match needs no lock, a change of pair or
 * object takes mutex_. Under it the directory is scanned if need be, Select finds the pair's entry
 * and reads its file on first use, and the table or refusal is stored for the thread.
 */
#include "core/conv_tables.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"

namespace guard {
namespace {

constexpr size_t kTableNameLength = 12;
constexpr size_t kHexDigits = 8;
constexpr long kLastCcsid = 0xFFFF;

// The pair a thread converted last, the table found for it, and, when there
// is none, what the pair is refused with again: tables that could not be
// read, or no local CCSID, stay so for the tables' life, and a pair the
// tables lack is an internal error from then on.
struct Selection {
  uint64_t owner = 0;
  long external = 0;
  long local = 0;
  const ConversionTable* table = nullptr;
  int refusal = kOk;
};
thread_local Selection current;

// Starts at 1 because a thread's fresh Selection has owner 0, which must match no object.
std::atomic<uint64_t> next_id{1};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name needs at least three characters, which the caller's length check ensures. Setting bit
// 0x20 folds upper case to lower; the character before the ending is not checked.
bool EndsWithTbl(std::string_view name) {
  std::string_view tail = name.substr(name.size() - 3);
  return (tail[0] | 0x20) == 't' && (tail[1] | 0x20) == 'b' && (tail[2] | 0x20) == 'l';
}

// The pair number of a table name's first eight characters, or nothing when
// they are not all hexadecimal digits.
std::optional<uint32_t> PairNumberOfName(std::string_view name) {
  uint32_t value = 0;
  for (char c : name.substr(0, kHexDigits)) {
    int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    // Each digit adds four low bits, so "01F40333" gives 0x01F4 (500) above 0x0333 (819), the
    // number PairNumber makes from 500 and 819.
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

// CCSIDs outside 16 bits can have no table file.
std::optional<uint32_t> PairNumber(long source, long target) {
  if (source < 0 || source > kLastCcsid || target < 0 || target > kLastCcsid) return std::nullopt;
  return static_cast<uint32_t>(source) << 16 | static_cast<uint32_t>(target);
}

// Only a conversion that had something to do is reported: not one without a
// local CCSID (0), one told not to convert (-1), nor one to the same CCSID.
bool ConversionNeeded(long external, long local) { return local > 0 && external != local; }

int ReadTable(const std::string& path, std::unique_ptr<ConversionTable>& out) {
  std::unique_ptr<ConversionTable> table(new (std::nothrow) ConversionTable);
  if (!table) return kNoMemory;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return kConversionTableOpenFailed;
  if (std::fread(table->data(), 1, table->size(), file.get()) != table->size()) return kConversionTableShortRead;
  out = std::move(table);
  return kOk;
}

}  // namespace

ConversionTables::ConversionTables(std::string directory)
    : id_(next_id.fetch_add(1)), directory_(std::move(directory)) {}

int ConversionTables::Convert(MutableBytes text, long external, long local) {
  if (current.owner != id_ || current.external != external || current.local != local) {
    std::lock_guard lock(mutex_);
    // Stored before anything can fail, so each return below leaves the thread a refusal for this
    // pair, not the table of the pair before.
    current = {id_, external, local, nullptr, kConversionTablesNotFound};
    if (unavailable_) {
      ReportMissingDirectory(external, local);
      return kConversionTablesNotFound;
    }
    if (!scanned_) {
      if (int rc = Scan(); rc != kOk) {
        ReportMissingDirectory(external, local);
        return rc;
      }
    }
    // A pair that Select refuses gets Select's code now and kConvertInternalError on repeats; a
    // local CCSID of 0 gets the same code each time.
    current.refusal = local == 0 ? kLocalCcsidNotSet : kConvertInternalError;
    if (local == 0) return kLocalCcsidNotSet;
    const ConversionTable* table = nullptr;
    if (int rc = Select(external, local, table); rc != kOk) {
      ReportMissingTable(external, local);
      return rc;
    }
    current.table = table;
  }
  // Used without the lock: the table belongs to an entry of tables_, which is filled once, and a
  // table once read is not replaced.
  if (current.table == nullptr) return current.refusal;
  for (uint8_t& byte : text) byte = (*current.table)[byte];
  return kOk;
}

int ConversionTables::Scan() {
  // Set first and cleared only at the end, so an early return makes the failure lasting: later
  // calls do not scan again.
  unavailable_ = true;
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory_.c_str()));
  if (!dir) {
    // Kept because the report may come on a later call, when this one needed no conversion.
    scanError_ = errno;
    return LastSystemError();
  }
  std::vector<ConvertTables> found;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() != kTableNameLength || !EndsWithTbl(name)) continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) != 0) return LastSystemError();
    std::optional<uint32_t> pair = PairNumberOfName(name);
    if (st.st_size != static_cast<off_t>(std::tuple_size_v<ConversionTable>) || !pair) continue;
    found.push_back({std::string(name), 1, *pair, nullptr});
  }
  tables_ = std::move(found);
  unavailable_ = false;
  scanned_ = true;
  return kOk;
}

void ConversionTables::ReportMissingDirectory(long external, long local) {
  if (!ConversionNeeded(external, local) || directoryReported_) return;
  directoryReported_ = true;
  char text[128];
  LogFormat("Code-page conversion tables not found in %s (%s): text fields are not converted; %s names where they "
            "were installed\n",
            directory_.c_str(), SystemText(scanError_, text, sizeof text), kConversionTableSetting);
}

void ConversionTables::ReportMissingTable(long external, long local) {
  if (!ConversionNeeded(external, local)) return;
  // Pairs outside 16 bits share UINT32_MAX and are logged once between them. That is also the
  // number of 65535 to 65535, but equal CCSIDs have returned above.
  const uint32_t pair = PairNumber(external, local).value_or(UINT32_MAX);
  if (std::find(reported_.begin(), reported_.end(), pair) != reported_.end()) return;
  reported_.push_back(pair);
  LogFormat("No usable code-page conversion table from CCSID %ld to CCSID %ld in %s: text fields are not converted\n",
            external, local, directory_.c_str());
}

int ConversionTables::Select(long external, long local, const ConversionTable*& table) {
  std::optional<uint32_t> pair = PairNumber(external, local);
  if (!pair) return kConversionTablesNotFound;
  // The first entry with the pair's number decides, even if unusable; a second file whose name
  // differs only in letter case is not tried.
  for (ConvertTables& entry : tables_) {
    if (entry.lBinaryName != *pair) continue;
    if (entry.nConvertFlag == 0) return kConversionTablesNotFound;
    if (!entry.pConvTbl) {
      if (int rc = ReadTable(directory_ + "/" + entry.szName, entry.pConvTbl); rc != kOk) {
        // This call gets the read's own code; later selections of the pair, by any thread, stop at
        // the flag without opening the file.
        entry.nConvertFlag = 0;
        return rc;
      }
    }
    table = entry.pConvTbl.get();
    return kOk;
  }
  return kConversionTablesNotFound;
}

// The directory is taken from the setting on the first call; later changes to the setting have no
// effect.
ConversionTables& ProcessConversionTables() {
  // Never destroyed: other threads may still convert while the process exits.
  static ConversionTables* tables = new ConversionTables(ConversionTableDirectory());
  return *tables;
}

const char* ConversionTableDirectory() {
  const char* setting = Setting(kConversionTableSetting);
  return setting != nullptr && *setting != '\0' ? setting : GUARD_CONV_DIR;
}

}  // namespace guard
