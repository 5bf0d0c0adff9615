#include "admin/database_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/file_io.h"

namespace guard::admin {
namespace {

constexpr int kTakeOverAttempts = 200;
constexpr auto kTakeOverPause = std::chrono::milliseconds(50);

void RemoveJournal(const std::string& path) { std::remove((path + ".journal").c_str()); }

}  // namespace

int TakeOverDatabaseFile(StorageEngine& engine, const std::string& path) {
  CLN_HND handle = 0;
  ShutDownPLRSDB(handle);
  int rc = kOk;
  for (int attempt = 0; attempt < kTakeOverAttempts; ++attempt) {
    rc = engine.OpenDBFile(path);
    if (rc != SystemError(EWOULDBLOCK)) return rc;
    std::this_thread::sleep_for(kTakeOverPause);
  }
  return rc;
}

int CreateFreshDatabaseFile(StorageEngine& engine, const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return LastSystemError();
  RemoveJournal(path);
  int rc = StorageEngine::CreateDBFile(path);
  return rc == kOk ? engine.OpenDBFile(path) : rc;
}

int ReplaceDatabaseFile(const std::string& newPath, const std::string& path, const std::string& backupPath) {
  if (!backupPath.empty()) {
    if (std::remove(backupPath.c_str()) != 0 && errno != ENOENT) return LastSystemError();
    if (link(path.c_str(), backupPath.c_str()) != 0) return LastSystemError();
  }
  if (std::rename(newPath.c_str(), path.c_str()) != 0) return LastSystemError();
  RemoveJournal(newPath);
  return SyncParentDirectory(path);
}

void DiscardDatabaseFile(const std::string& path) {
  std::remove(path.c_str());
  RemoveJournal(path);
}

}  // namespace guard::admin
