/*
 * Runs the key server against a real slapd through a relay, so that tests can watch a refresh
 * while the directory answers slowly. SetUp comes first: it publishes the relay's port in the
 * environment and builds the system the other methods use. Users are imported while the relay is
 * quick, and RestartSlow then gives a new server the delay.
 */
#include "tests/keyhost/slow_directory.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "keystore/record_cache.h"
#include "pki/directory_session.h"
#include "tests/pki/published_entries.h"

namespace guard::testing {
namespace {

const KeyPair& OtherAdmin() { return KeyPairFor(1024, 21); }
// One key serves every user: what is checked is how the refresh goes.
const KeyPair& UsersKey() { return KeyPairFor(1024, 31); }

}  // namespace

void SlowDirectory::SetUp() {
  GUARD_START_SLAPD(slapd_);
  relay_.emplace(slapd_.port());
  ASSERT_GT(relay_->port(), 0);
  setenv(directory::kPortSetting, std::to_string(relay_->port()).c_str(), 1);
  setenv("PELORINE_CCSID", "819", 1);
  system_.emplace();
  // The refresh at the first request has nothing to do yet; waiting for it
  // keeps it out of what the tests do.
  ASSERT_EQ(ImportUsersFromLDAP(), kOk);
  // The entries ImportUsers publishes are signed with this administrator's key, so it is made
  // known here before any of them is looked up.
  system_->AddUser("OTHERADMIN", OtherAdmin(), kForeignUser);
  ASSERT_EQ(AddForeignAdmin("OTHERADMIN"), kOk);
}

void SlowDirectory::ImportUsers(int count) {
  std::string ldif;
  for (int i = 0; i < count; ++i) {
    char id[16];
    // Two digits keep the names even: a count of 30 gives U00 to U29, of which the prefix U1
    // matches ten.
    std::snprintf(id, sizeof id, "U%02d", i);
    users_.emplace_back(id);
    ldif += SignedLdif(UserEntry(users_.back(), "OTHERADMIN", UsersKey()), OtherAdmin()) + "\n";
  }
  const ChildResult added = slapd_.Add(ldif);
  ASSERT_EQ(added.exit_code, 0) << added.output;
  for (const std::string& id : users_) {
    // An answer from the record cache would not show that the server can deliver the user.
    DropRecordCache();
    PPUBLICKEYS keys = nullptr;
    EXPECT_EQ(GetPublicKey(id.c_str(), &keys), kOk) << id;
    std::free(keys);
  }
}

void SlowDirectory::WithdrawUsers() {
  for (const std::string& id : users_) {
    const ChildResult deleted = slapd_.Delete(SlapdServer::EntryName(id));
    ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  }
}

void SlowDirectory::RestartSlow(std::chrono::milliseconds delay) {
  system_->StopServer(SIGTERM);
  // Set between stop and start, so that the new server's refresh meets the delay from its first
  // answer.
  relay_->SetDelay(delay);
  system_->StartServer();
  CLN_HND handle = 0;
  ASSERT_EQ(OpenPLRSDB(handle), kOk);
  ClosePLRSDB(handle);
}

bool SlowDirectory::AwaitLog(const std::string& text, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ServerLog().find(text) == std::string::npos) {
    // Checked after the log is read, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string SlowDirectory::ServerLog() const { return system_->dir().Read("keyhost.log"); }

std::set<std::string> SlowDirectory::RevokedUsers() {
  const char* port = getenv(directory::kPortSetting);
  // Copied, since changing the environment may invalidate the pointer from getenv.
  const std::string kept = port != nullptr ? port : "";
  system_->StopServer(SIGTERM);
  unsetenv(directory::kPortSetting);
  unsetenv(directory::kAddressSetting);
  system_->StartServer();
  std::set<std::string> revoked;
  for (const std::string& id : users_) {
    UREC user{};
    if (system_->User(id, user) == kUserRevoked) revoked.insert(id);
  }
  system_->StopServer(SIGTERM);
  setenv(directory::kAddressSetting, "127.0.0.1", 1);
  setenv(directory::kPortSetting, kept.c_str(), 1);
  return revoked;
}

}  // namespace guard::testing
