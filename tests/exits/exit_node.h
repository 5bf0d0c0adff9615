// One system of the exit tests, set up as an administrator would: a user-key
// database with its administrator and users (its server started on demand),
// and the directory that stands for its /var, holding the configuration
// file its exits load.
#pragma once

#include <string>
#include <vector>

#include "tests/admin/admin_system.h"
#include "tests/support/temp_dir.h"

namespace guard::testing {

class ExitNode {
 public:
  // A database whose administrator is `admin`.
  explicit ExitNode(std::string admin);

  // A local user with a key pair (768-bit, to keep tests quick).
  void AddUser(const std::string& id) const;
  // Revokes a user: its record keeps no private key.
  void Revoke(const std::string& id) const;
  // Learns `from`'s administrator key, and through it the public keys of
  // `users` of that system.
  void LearnFrom(const ExitNode& from, const std::vector<std::string>& users = {}) const;

  // Writes the configuration file: PLRSDIR, PATH (with the database server,
  // unless not `withKeyHost`), then `lines`.
  void Configure(const std::vector<std::string>& lines = {}, bool withKeyHost = true) const;
  // Stops the database server of the node's data directory.
  void StopServer() const { system_.StopServer(); }

  const std::string& admin() const { return admin_; }
  std::string dataDir() const { return system_.dir().path(); }
  const std::string& var() const { return var_.path(); }
  std::string ChannelLog(const std::string& channel) const;

 private:
  std::string Adm(const std::vector<std::string>& options, const std::string& input = {}) const;

  std::string admin_;
  AdminSystem system_;
  TempDir var_;
  TempDir files_;
};

// How often `text` occurs in `in` (lines of a channel log, say).
size_t Count(const std::string& in, const std::string& text);

}  // namespace guard::testing
