#include "admin/database_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/unique_fd.h"
#include "keystore/db_client.h"
#include "keystore/file_io.h"

namespace guard::admin {
namespace {

constexpr int kTakeOverAttempts = 200;
constexpr int kTestExitStatus = 99;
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
  LogFormat("\nAnother program holds %s (a key server that other programs keep busy, or plr_adm -k or -s, "
            "or tvdconv): run this again once it has ended.",
            path.c_str());
  return rc;
}

int CreateFreshDatabaseFile(StorageEngine& engine, const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return LastSystemError();
  RemoveJournal(path);
  return engine.OpenNewDBFile(path);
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

int InstallDatabaseFile(const std::string& newPath, const std::string& path) {
  StorageEngine live;
  int rc = TakeOverDatabaseFile(live, path);
  // No live file: no server holds one either.
  if (rc == SystemError(ENOENT)) rc = kOk;
  return rc == kOk ? ReplaceDatabaseFile(newPath, path, {}) : rc;
}

namespace {

// Removes the file that a set-up or re-encryption builds, with its journal,
// once the run that built it has ended: the file is gone, or no process
// holds the lock that the building run keeps on the file itself from the
// moment it has its name until it is renamed in. Holding that lock here, the
// file is removed only while the name still leads to it. True when removed.
bool DiscardWhenBuilderEnded(const std::string& file) {
  UniqueFd lock(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock.get() < 0 && errno != ENOENT) return false;
  if (lock.get() >= 0) {
    struct stat held, named;
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || fstat(lock.get(), &held) != 0 ||
        lstat(file.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      return false;  // still at work in another run
    }
  }
  DiscardDatabaseFile(file);
  return true;
}

}  // namespace

void RemoveInterruptedWork(const std::string& path) {
  const struct {
    const char* name;
    const char* work;
  } leftovers[] = {{kReEncryptFile, "re-encryption"}, {kSetUpFile, "set-up"}};
  for (const auto& left : leftovers) {
    const std::string file = SiblingPath(path, left.name);
    const std::string journal = file + ".journal";
    if (access(file.c_str(), F_OK) != 0 && access(journal.c_str(), F_OK) != 0) continue;
    if (!DiscardWhenBuilderEnded(file)) continue;
    LogFormat("\nRemoved the files of an interrupted %s (%s).", left.work, file.c_str());
  }
}

void ExitHereInTests(const char* step) {
  const char* at = Setting("PELORINE_TEST_EXIT_AT");
  if (at != nullptr && std::strcmp(at, step) == 0) _exit(kTestExitStatus);
}

}  // namespace guard::admin
