// A data directory and its key server whose foreign users came from a real
// slapd, reached through a relay that can make the directory slow: users of
// another system's administrator, imported while the relay was quick.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/pki/pki_system.h"
#include "tests/support/slapd_server.h"
#include "tests/support/slow_relay.h"

namespace guard::testing {

class SlowDirectory : public ::testing::Test {
 protected:
  // slapd, the relay in front of it (the system's directory), the system
  // and its server, and the other system's administrator known here.
  void SetUp() override;

  // Publishes `count` users of the other system (U00, U01, ...) and
  // imports them here.
  void ImportUsers(int count);
  // Withdraws the users' entries: a refresh revokes each user it reaches.
  void WithdrawUsers();
  // Starts a new key server whose directory holds each answer back for
  // `delay`, and makes the first request, which starts its refresh.
  void RestartSlow(std::chrono::milliseconds delay);
  // Waits at most `limit` for the server's log to hold `text`.
  bool AwaitLog(const std::string& text, std::chrono::seconds limit) const;
  std::string ServerLog() const;
  // The users whose records are revoked, read through a key server started
  // without the directory, so that no refresh runs; it is stopped after.
  std::set<std::string> RevokedUsers();

  SlapdServer slapd_;
  std::optional<SlowRelay> relay_;
  std::optional<PkiSystem> system_;
  std::vector<std::string> users_;
};

}  // namespace guard::testing
