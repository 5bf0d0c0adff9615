// A real slapd for the directory tests: started on a free loopback port in
// its own temporary directory (configuration, database, pid and args files
// all there) with the system's schema, the base entries of the public-key
// directory, anonymous read and one writer; stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard::testing {

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=com";
  static constexpr const char* kWriter = "cn=writer,dc=example,dc=com";
  static constexpr const char* kWriterPassword = "writer-pw";

  // The slapd program, or "" when it is not installed.
  static std::string Program();

  SlapdServer() = default;
  // Stops the server and takes the settings out of this process's
  // environment when Start put them there.
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Before Start: the server offers StartTLS, with a certificate of its
  // own for 127.0.0.1, and this process and the programs it starts trust
  // that certificate alone (OpenLDAP's LDAPTLS_CACERT and LDAPTLS_REQCERT
  // in the environment, read when the library first starts in a process).
  void UseTls() { tls_ = true; }
  // The certificate the server shows with TLS.
  std::string CertificateFile() const { return dir_.File("server.pem"); }

  // Starts the server, adds the suffix's entry and dc=PLRPublicKey under
  // it and points this process at it (the settings in its environment,
  // inherited by the programs it starts). False, with the reason in `why`,
  // when it did not come up.
  bool Start(std::string& why);
  void Stop();

  int port() const { return port_; }
  std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The settings that point the system at this server.
  std::vector<std::string> Settings() const;
  // The entry name of `name` as the system forms it (plain names only).
  static std::string EntryName(const std::string& name);

  // ldapadd, ldapdelete and ldapsearch as the writer (the search
  // anonymously), with the tools' output.
  ChildResult Add(const std::string& ldif) const;
  ChildResult Delete(const std::string& dn) const;
  ChildResult Search(const std::string& base, const std::string& filter = "(objectClass=*)") const;

 private:
  // The settings and the TLS variables Start puts into the environment.
  std::vector<std::string> Environment() const;

  TempDir dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace guard::testing

// Starts `server` for a test (gtest's SetUp or the test body), skipping the
// test when slapd is not installed (scripts/install-deps.sh installs it;
// under CI=true that fails it) and failing it when the server does not come
// up.
#define GUARD_START_SLAPD(server)                                                     \
  do {                                                                                \
    if (::guard::testing::SlapdServer::Program().empty())                             \
      GUARD_SKIP_WITHOUT("slapd (scripts/install-deps.sh installs it)");              \
    std::string slapd_why;                                                            \
    ASSERT_TRUE((server).Start(slapd_why)) << slapd_why;                              \
  } while (0)
