// The converter reads a database file of the 2048 format as it finds it:
// convert the input as that file, as tvdconv does once it has the database
// key, and check the outcome. The conversion gives back the handles it took
// on the process's engine. A failed conversion leaves the file as it was;
// a successful one keeps it as "PLRS.OLD" and leaves a current-format file
// under its name that yields the same database key and holds the same keys
// in the same order, each record a whole current one under that key.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/own_database.h"
#include "admin/record_io.h"
#include "convert/conversion.h"
#include "core/status.h"
#include "fuzz/private_directory.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "keystore/transport.h"

namespace {

using guard::KEY;
using guard::dbHnd;
using DatabaseKey = std::array<uint8_t, guard::kDatabaseKeySize>;

bool SameKey(const KEY& a, const KEY& b) {
  return a.keyLen == b.keyLen && std::memcmp(a.keyBuf, b.keyBuf, sizeof a.keyBuf) == 0;
}

// The table entry the engine's next handle takes: the same before and after
// a conversion that gives back every handle it took.
int NextClientEntry() {
  guard::CLN_HND handle = -1;
  if (dbHnd().NewClient(handle) != guard::kOk) std::abort();
  const int entry = dbHnd().FindClient(handle);
  dbHnd().RemoveClient(handle);
  return entry;
}

// The keys of the engine's file in file order.
std::vector<KEY> Keys() {
  guard::CLN_HND handle = -1;
  if (dbHnd().NewClient(handle) != guard::kOk) std::abort();
  std::vector<KEY> keys;
  KEY key{};
  for (int rc = dbHnd().DBGetFirst(nullptr, &key, handle, guard::StorageEngine::kKeyOnly); rc == guard::kOk;
       rc = dbHnd().DBGetNext(nullptr, &key, handle, guard::StorageEngine::kKeyOnly)) {
    keys.push_back(key);
  }
  dbHnd().RemoveClient(handle);
  return keys;
}

// Each record of the converted file: the master record in plain, every
// other one a whole current record under the database key.
void CheckRecords(const std::vector<KEY>& keys, const DatabaseKey& databaseKey) {
  guard::admin::DbHandle handle;
  if (handle.Open() != guard::kOk) std::abort();
  auto rec = std::make_unique<guard::CLN_REC>();
  for (const KEY& key : keys) {
    if (guard::RetrieveRec(*rec, key, handle.get()) != guard::kOk) std::abort();
    if (SameKey(key, guard::MasterKey())) {
      if (rec->recLen != static_cast<int16_t>(guard::kStoredRecSize)) std::abort();
      continue;
    }
    guard::admin::RecordArea area;
    size_t length = 0;
    if (guard::admin::OpenStoredRecord(*rec, databaseKey.data(), area, length) != guard::kOk ||
        length != guard::kUserRecordSize) {
      std::abort();
    }
  }
}

void CheckConverted(const std::string& path, const DatabaseKey& databaseKey, const std::vector<KEY>& keys) {
  guard::alt_reclen = 0;
  DatabaseKey again{};
  if (dbHnd().OpenDBFile(path, guard::kStoredRecSize, guard::FileAccess::kReadOnly) != guard::kOk ||
      GetRandomKeyIV(again.data()) != guard::kOk || again != databaseKey) {
    std::abort();
  }
  const std::vector<KEY> converted = Keys();
  if (!std::equal(converted.begin(), converted.end(), keys.begin(), keys.end(), SameKey)) std::abort();
  CheckRecords(keys, databaseKey);
  dbHnd().CloseDBFile();
}

std::string Prepare() {
  guard::fuzz::UsePrivateDataDirectory();
  guard::SetKeyHostRequestHandler(&guard::admin::OwnDatabaseRequest);
  std::string path;
  if (guard::DefaultDatabasePath(path) != guard::kOk) std::abort();
  return path;
}

// What an earlier input left: the converted or new file, the backup and
// the journals.
void RemoveOutputs(const std::string& path) {
  for (const char* name : {"PLRS.NEW", "PLRS.OLD"}) {
    const std::string other = guard::SiblingPath(path, name);
    std::filesystem::remove(other);
    std::filesystem::remove(other + ".journal");
  }
  std::filesystem::remove(path + ".journal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = Prepare();
  guard::fuzz::EmptyLog();
  RemoveOutputs(path);
  const guard::Bytes input(data, size);
  guard::fuzz::WriteFile(path, input);
  guard::alt_reclen = static_cast<int>(guard::kStoredRecSize2048);
  DatabaseKey databaseKey{};
  if (dbHnd().OpenDBFile(path, guard::kStoredRecSize2048, guard::FileAccess::kReadOnly) != guard::kOk) return 0;
  if (GetRandomKeyIV(databaseKey.data()) != guard::kOk) {
    dbHnd().CloseDBFile();
    return 0;
  }
  const std::vector<KEY> keys = Keys();
  const int entry = NextClientEntry();
  const int rc = guard::convert::ConvertDatabase_2048_V300(databaseKey.data());
  if (NextClientEntry() != entry) std::abort();
  dbHnd().CloseDBFile();
  const std::vector<uint8_t> kept = guard::fuzz::ReadFile(rc == guard::kOk ? guard::SiblingPath(path, "PLRS.OLD") : path);
  if (!std::equal(kept.begin(), kept.end(), input.begin(), input.end())) std::abort();
  if (rc == guard::kOk) CheckConverted(path, databaseKey, keys);
  return 0;
}
