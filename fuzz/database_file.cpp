// The database server takes the user-key database as it finds it on disk:
// the header is checked, the slots are recounted and a torn last slot is
// dropped. Open the input as that file, first only to read it, then to write
// it, and check that reading changed nothing, that both opens agree, and
// that the count the engine keeps is the number of live records its scans
// find: after the open, after an insert and a delete, and once more after
// the written file is opened again.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "fuzz/private_directory.h"
#include "keystore/engine.h"
#include "keystore/records.h"

namespace {

using guard::CLN_HND;
using guard::CLN_REC;
using guard::KEY;
using guard::StorageEngine;

// The record size of the 2048 format when the header names it; else the
// current one, which any other size then fails to match.
size_t RecordSizeOf(guard::Bytes file) {
  guard::ByteReader in(file);
  guard::HEADER header{};
  const bool oldFormat = guard::ReadHeader(in, header) && static_cast<size_t>(header.recSize) == guard::kStoredRecSize2048;
  return oldFormat ? guard::kStoredRecSize2048 : guard::kStoredRecSize;
}

bool SameHeader(const guard::HEADER& a, const guard::HEADER& b) {
  return a.keySize == b.keySize && a.recSize == b.recSize && a.nRecs == b.nRecs && a.totRecs == b.totRecs;
}

// Two handles: a retrieval restarts the scan of the handle it uses.
struct Handles {
  CLN_HND scan = -1;
  CLN_HND retrieve = -1;
};

// Every live record a scan delivers, each valid key among them found again
// by retrieval; a scan ends only at the end of the file.
int32_t ScannedRecords(StorageEngine& engine, const Handles& handles) {
  int32_t live = 0;
  auto rec = std::make_unique<CLN_REC>();
  KEY key{};
  int rc = engine.DBGetFirst(rec.get(), &key, handles.scan, StorageEngine::kRecordAndKey);
  for (; rc == guard::kOk; rc = engine.DBGetNext(rec.get(), &key, handles.scan, StorageEngine::kRecordAndKey)) {
    ++live;
    if (guard::IsValidKey(key) && engine.DBRetrieveRec(nullptr, key, handles.retrieve) != guard::kOk) std::abort();
  }
  if (rc != guard::kEndOfFile) std::abort();
  return live;
}

void CheckCount(StorageEngine& engine, const Handles& handles) {
  if (ScannedRecords(engine, handles) != engine.header().nRecs) std::abort();
}

// What the open left on disk: no torn slot, and the header it counted.
void CheckWrittenFile(const StorageEngine& engine, size_t recSize) {
  const std::vector<uint8_t> file = guard::fuzz::ReadFile(engine.path());
  guard::ByteReader in(file);
  guard::HEADER stored{};
  if (file.size() != guard::SlotOffset(engine.header().totRecs, recSize) || !guard::ReadHeader(in, stored) ||
      !SameHeader(stored, engine.header())) {
    std::abort();
  }
}

// Inserts a record under a new key, reads it back and deletes it again.
void InsertAndDelete(StorageEngine& engine, const Handles& handles) {
  KEY key{};
  if (!guard::MakeUserKey("FUZZ INSERTED", key)) std::abort();
  auto rec = std::make_unique<CLN_REC>();
  rec->recLen = 16;
  std::memset(rec->recBuf, 'i', static_cast<size_t>(rec->recLen));
  const int32_t before = engine.header().nRecs;
  const int rc = engine.DBInsertRec(*rec, key, handles.scan);
  if (rc == guard::kDuplicateKey) return;
  if (rc != guard::kOk || engine.header().nRecs != before + 1) std::abort();
  CheckCount(engine, handles);
  auto back = std::make_unique<CLN_REC>();
  if (engine.DBRetrieveRec(back.get(), key, handles.retrieve) != guard::kOk || back->recLen != rec->recLen ||
      std::memcmp(back->recBuf, rec->recBuf, static_cast<size_t>(rec->recLen)) != 0 ||
      engine.DBDeleteRec(key, handles.scan) != guard::kOk || engine.header().nRecs != before) {
    std::abort();
  }
  CheckCount(engine, handles);
}

// Deletes the first record with a valid key, as the file holds it.
void DeleteFirst(StorageEngine& engine, const Handles& handles) {
  KEY key{};
  int rc = engine.DBGetFirst(nullptr, &key, handles.scan, StorageEngine::kKeyOnly);
  while (rc == guard::kOk && !guard::IsValidKey(key)) {
    rc = engine.DBGetNext(nullptr, &key, handles.scan, StorageEngine::kKeyOnly);
  }
  if (rc != guard::kOk) return;
  const int32_t before = engine.header().nRecs;
  if (engine.DBDeleteRec(key, handles.scan) != guard::kOk || engine.header().nRecs != before - 1) std::abort();
  CheckCount(engine, handles);
}

// Opens the file and checks its count; the open's status.
int OpenAndCount(StorageEngine& engine, const std::string& path, size_t recSize, guard::FileAccess access,
                 const Handles& handles) {
  const int rc = engine.OpenDBFile(path, recSize, access);
  if (rc == guard::kOk) CheckCount(engine, handles);
  return rc;
}

Handles Prepare(StorageEngine& engine) {
  guard::fuzz::UsePrivateDataDirectory();
  Handles handles;
  if (engine.NewClient(handles.scan) != guard::kOk || engine.NewClient(handles.retrieve) != guard::kOk) std::abort();
  return handles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StorageEngine engine;
  static const Handles handles = Prepare(engine);
  static const std::string path = guard::fuzz::PrivatePath("PLRS.USR");
  guard::fuzz::EmptyLog();
  const guard::Bytes input(data, size);
  const size_t recSize = RecordSizeOf(input);
  std::filesystem::remove(path + ".journal");
  guard::fuzz::WriteFile(path, input);

  const int readOnly = OpenAndCount(engine, path, recSize, guard::FileAccess::kReadOnly, handles);
  engine.CloseDBFile();
  const std::vector<uint8_t> after = guard::fuzz::ReadFile(path);
  if (!std::equal(after.begin(), after.end(), input.begin(), input.end())) std::abort();

  if (OpenAndCount(engine, path, recSize, guard::FileAccess::kReadWrite, handles) != readOnly) std::abort();
  if (readOnly != guard::kOk) return 0;
  CheckWrittenFile(engine, recSize);
  InsertAndDelete(engine, handles);
  DeleteFirst(engine, handles);
  const guard::HEADER written = engine.header();
  engine.CloseDBFile();
  if (OpenAndCount(engine, path, recSize, guard::FileAccess::kReadWrite, handles) != guard::kOk ||
      !SameHeader(engine.header(), written)) {
    std::abort();
  }
  engine.CloseDBFile();
  return 0;
}
