// A data directory with a real database server and the users the interface
// tests protect messages for, created with the administration program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/admin/admin_system.h"

namespace guard::testing {

struct ApiUser {
  const char* id;
  const char* password;
};

inline constexpr ApiUser kSigner{"SIGNER", "spw"};
inline constexpr ApiUser kRecipient{"RECIP", "rpw"};
// Two users a pattern "ABC*" names.
inline constexpr ApiUser kGroupOne{"ABCONE", "gpw"};
inline constexpr ApiUser kGroupTwo{"ABCTWO", "gpw"};
inline constexpr const char* kGroupPattern = "ABC*";

// Sets up the database and its users; the whole suite shares it (key
// generation and server start are slow).
inline void CreateApiUsers(const AdminSystem& system) {
  ChildResult setup = system.Adm({"admin", "secret", "-s"});
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  for (const ApiUser& u : {kSigner, kRecipient, kGroupOne, kGroupTwo}) {
    ChildResult made = system.Adm({"admin", "secret", "-g", u.id, "-p", u.password, "-l", "768"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }
}

// The system a suite shares, made by StartApiUsers and removed by StopApiUsers
// (call them from SetUpTestSuite and TearDownTestSuite).
inline AdminSystem*& SharedApiSystem() {
  static AdminSystem* system = nullptr;
  return system;
}
inline void StartApiUsers() {
  SharedApiSystem() = new AdminSystem;
  CreateApiUsers(*SharedApiSystem());
}
inline void StopApiUsers() {
  delete SharedApiSystem();
  SharedApiSystem() = nullptr;
}

}  // namespace guard::testing
