// A key server refreshing its directory users against a slow directory
// while writers and many API threads use it: every request is served, and
// the refresh and the serving share the storage engine through its one
// owner. The ThreadSanitizer build runs this too (make test), and there no
// report may come from the server or from this process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "tests/keyhost/slow_directory.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using namespace std::chrono_literals;

constexpr int kUsers = 30;
constexpr int kWriters = 4;
constexpr int kApiThreads = 64;
constexpr auto kSlowAnswer = 100ms;

class RefreshUnderLoad : public testing::SlowDirectory {
 protected:
  void SetUp() override {
    // A ThreadSanitizer build of the key server reports into files here
    // (other builds ignore the setting).
    setenv("TSAN_OPTIONS", ("log_path=" + reports_.File("tsan") + " exitcode=66").c_str(), 1);
    SlowDirectory::SetUp();
  }
  void TearDown() override { unsetenv("TSAN_OPTIONS"); }

  // Everything the server's ThreadSanitizer reported.
  std::string Reports() const {
    std::string all;
    DIR* dir = opendir(reports_.path().c_str());
    for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
      if (std::string(entry->d_name).rfind("tsan", 0) == 0) all += reports_.Read(entry->d_name);
    }
    if (dir != nullptr) closedir(dir);
    return all;
  }

  testing::TempDir reports_;
};

// Inserts, reads back, updates and deletes records of its own on a handle
// of its own until `done`; counts what failed.
void Write(int writer, const std::atomic<bool>& done, std::atomic<int>& failures) {
  CLN_HND handle = 0;
  if (OpenPLRSDB(handle) != kOk) {
    ++failures;
    return;
  }
  for (int n = 0; !done; ++n) {
    const std::string id = "W" + std::to_string(writer) + "-" + std::to_string(n % 50);
    const KEY key = testing::KeyOf(id);
    CLN_REC read{};
    const bool ok = InsertRec(testing::RecordOf("new " + id), key, handle) == kOk &&
                    RetrieveRec(read, key, handle) == kOk && testing::TextOf(read) == "new " + id &&
                    UpdateRec(testing::RecordOf("changed " + id), key, handle) == kOk &&
                    DeleteRec(key, handle) == kOk;
    if (!ok) ++failures;
  }
  ClosePLRSDB(handle);
}

// Public-key lookups of one user and of a prefix, on a thread without data
// area, so that every one goes to the server.
void LookUp(int thread, const std::atomic<bool>& done, std::atomic<int>& failures, std::atomic<long>& lookups) {
  const bool prefix = thread % 2 == 1;
  while (!done) {
    PPUBLICKEYS keys = nullptr;
    const int rc = GetPublicKey(prefix ? "U1*" : "ADMIN", &keys);
    if (rc != kOk || keys->numkeys != (prefix ? 10 : 1)) ++failures;
    std::free(keys);
    ++lookups;
  }
}

TEST_F(RefreshUnderLoad, EveryRequestIsServedBesideTheRefresh) {
  ImportUsers(kUsers);
  RestartSlow(kSlowAnswer);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(Write, w, std::cref(done), std::ref(failures));
  for (int t = 0; t < kApiThreads; ++t) {
    threads.emplace_back(LookUp, t, std::cref(done), std::ref(failures), std::ref(lookups));
  }
  // A whole refresh of every user, beside the load.
  const int refreshed = ImportUsersFromLDAP();
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refreshed, kOk);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(lookups, kApiThreads);
  const int status = system_->StopServer(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status 66: the server's sanitizer reported";
  const std::string reports = Reports();
  EXPECT_TRUE(reports.empty()) << reports.substr(0, 8000);
}

}  // namespace
}  // namespace guard
