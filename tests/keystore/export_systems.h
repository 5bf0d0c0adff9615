// Systems that exchange export messages in one test process: each with its
// data directory, database server and database key, and the helpers that
// build what one system sends another.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keystore/records.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/temp_dir.h"

namespace guard::testing {

using ByteString = std::vector<uint8_t>;

struct ExportSystem {
  TempDir dir;
  KeyhostProcess server;
  std::array<uint8_t, 16> key{};

  // Points the client at this system; what the thread cached from another
  // one does not belong here.
  void Use() const;
  // Starts the server and creates the database key with its master record.
  void Start();
  void Store(const UREC& user) const;
  // 0 and the record, or the lookup's status.
  int Stored(const std::string& id, UREC& user) const;
  int Records() const;
};

// A user with a new 768-bit key pair and the password "pw".
UREC NewUser(const std::string& id, uint8_t type);
// The export strings of the users, back to back.
ByteString Strings(const std::vector<UREC>& users);
// The strings signed by `signer` of system `from`, with the given anchor.
ByteString Signed(const ExportSystem& from, int32_t anchor, const std::string& signer, const ByteString& payload);
// The strings behind a no-action trailer naming `id` (anchor "APPL").
ByteString Unsigned(const std::string& id, const ByteString& payload);

// System A (administrator adminA, users alice, carol and dave) exports to
// system B (administrator adminB, user bob); the calling thread has a data
// area, as the programs have.
class TwoSystemsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // B's administrator imports A's administrator key from its unsigned export.
  void ImportAdministratorKeyOnB();
  bool KnownOnB(const std::string& id) const;
  // The export strings of `users` signed by adminA with the "NODE" anchor.
  ByteString FromAdminA(const std::vector<UREC>& users) const;

  ExportSystem a_;
  ExportSystem b_;
  UREC adminA_{}, alice_{}, carol_{}, dave_{};
};

}  // namespace guard::testing
