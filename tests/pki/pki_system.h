// A system for the certificate tests: its own data directory with a real
// database server, the calling thread's certificate context on it, and
// short ways to register certificates and read back what was stored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keystore/records.h"
#include "platform/certs/certc.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/pki/minted_pki.h"
#include "tests/protect/memory_keys.h"
#include "tests/support/temp_dir.h"

namespace guard::testing {

class PkiSystem {
 public:
  PkiSystem();
  ~PkiSystem();
  PkiSystem(const PkiSystem&) = delete;
  PkiSystem& operator=(const PkiSystem&) = delete;

  // Makes this the system the calling thread works on: its data directory
  // and a new data area and context of the thread.
  void Use();
  // Stops the database server and starts a new one, which takes this
  // process's environment as it is now.
  void Restart();
  // Ends the database server with `signo` (one that ended by itself is
  // reaped) and gives its wait status (0 when none runs); StartServer
  // starts a new one.
  int StopServer(int signo);
  void StartServer();
  pid_t serverPid() const { return server_.pid(); }
  CERTC_CTX ctx() const { return ctx_; }
  // The database server's process.
  pid_t ServerPid() const { return server_.pid(); }
  const TempDir& dir() const { return dir_; }

  int Register(const Der& cert, int trustFlag, int userFlag, int ava = 0);
  int RegisterCrl(const Der& crl, int trustFlag);
  // Every certificate, or CRL, of the untrusted or the trusted database.
  std::vector<Der> Stored(bool trusted);
  std::vector<Der> StoredCrls(bool trusted);
  // The decrypted 2708-byte record area stored under a mapping key made
  // from `digest`, if there is one.
  std::optional<Der> StoredMapping(const Der& digest);
  // A user record in the user-key database with a key pair of the tests
  // (an empty pair makes a revoked user), of the type and state given.
  void AddUser(const std::string& id, const KeyPair& pair, uint8_t type, uint8_t status1 = 0);
  // The decrypted record of a user: 0, 1537, 1049.
  int User(const std::string& id, UREC& user);

 private:
  TempDir dir_;
  KeyhostProcess server_;
  CERTC_CTX ctx_ = nullptr;
};

// A message with `text` signed by `signer`, a user of `system` with the
// password "pw", whose certificate area carries `chain` (the signer's
// certificate first) whatever the databases hold: what a hostile partner
// can send.
Der SignCarrying(PkiSystem& system, const char* signer, const std::vector<Der>& chain, const std::string& text);
// The status of analysing a message on `system` (as the user ANYONE).
int Open(PkiSystem& system, const Der& msg);

Der Sha1(const Der& data);
inline Der Sha1(const std::string& text) { return Sha1(Der(text.begin(), text.end())); }

// The record area of a mapping as this system lays it out under `digest`:
// the key bytes, the big-endian header, the name, the subject, zeros.
Der MappingArea(const Der& digest, const Der& subject, const std::string& name, uint32_t ava, uint32_t trust);

}  // namespace guard::testing
