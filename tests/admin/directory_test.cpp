// The administration program against a real directory server: users are
// published when they are added or chosen (action 16), withdrawn when they
// are revoked and when the database is reset, and read back by the
// system's own reader with their administrator's signature checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/status.h"
#include "keystore/db_client.h"
#include "pki/directory.h"
#include "pki/directory_import.h"
#include "pki/directory_reader.h"
#include "pki/directory_session.h"
#include "tests/admin/admin_system.h"
#include "tests/support/slapd_server.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AdminSystem;
using testing::ChildResult;
using testing::SlapdServer;

// An id holding every character that means something in an entry name or
// a search filter and may be in an id ('*', which makes an id a pattern, may
// not: the probes below try it in filters).
const std::string kSpecialId = "o,n+e=t\\w)o(";

class DirectoryPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    GUARD_START_SLAPD(slapd_);
    setenv("PELORINE_CCSID", "819", 1);
  }

  ChildResult Adm(std::vector<std::string> options, const std::vector<std::string>& environment = {}) {
    options.insert(options.begin(), {"admin", "secret"});
    return system_.Run(testing::BuildProgram("admin", "plr_adm"), options, {}, environment);
  }
  ChildResult Expect(const std::vector<std::string>& options, int exitCode) {
    ChildResult result = Adm(options);
    EXPECT_EQ(result.exit_code, exitCode) << result.output;
    return result;
  }
  void SetUpDatabase() { Expect({"-s", "-v", SlapdServer::kWriter, "-w", SlapdServer::kWriterPassword}, 0); }
  void AddUser(const std::string& id) { Expect({"-g", id, "-p", "pw1234", "-l", "768"}, 0); }

  // The entry of `id` as the reader returns it, its signature checked with
  // the key of the administrator it names.
  int ReadVerified(const std::string& id) {
    directory::DirectoryEntry entry;
    directory::EntryRoom needed;
    int rc = directory::ReadDirectoryEntry(id, {kPublicKeySize, directory::kCertificateRoom}, entry, needed);
    if (rc != kOk) return rc;
    DatabaseHandle handle;
    if (rc = handle.Open(); rc != kOk) return rc;
    EXPECT_EQ(directory::TextOf(entry.attributes.IssuerName), "admin");
    return VerifyEntryIssuer(entry, handle.get());
  }

  // The names of the entries under dc=PLRPublicKey.
  std::string PublishedNames() {
    return slapd_.Search(std::string("dc=PLRPublicKey,") + SlapdServer::kSuffix, "(objectClass=PLRPublicKey)")
        .output;
  }

  SlapdServer slapd_;
  AdminSystem system_;
};

TEST_F(DirectoryPublication, AUserIsPublishedOnAddRepublishedAndWithdrawnOnRevoke) {
  SetUpDatabase();
  AddUser("alice");
  EXPECT_EQ(ReadVerified("alice"), kOk);
  const std::string entry = slapd_.Search(SlapdServer::EntryName("alice")).output;
  EXPECT_THAT(entry, HasSubstr("pelorineLocalCodePage: 00000333"));
  EXPECT_THAT(entry, HasSubstr("pelorineSubjectName: 616c696365"));

  EXPECT_THAT(Expect({"-e", "alice", "-r"}, 0).output, HasSubstr("(LW)alice"));
  EXPECT_EQ(ReadVerified("alice"), kOk);

  Expect({"-d", "alice"}, 0);
  EXPECT_EQ(ReadVerified("alice"), kLdapNoSuchObject);
}

TEST_F(DirectoryPublication, ResetWithdrawsEveryPublishedUser) {
  SetUpDatabase();
  AddUser("alice");
  AddUser("bob");
  EXPECT_THAT(PublishedNames(), HasSubstr("cn: bob"));
  Expect({"-s", "-b", "-v", SlapdServer::kWriter, "-w", SlapdServer::kWriterPassword}, 0);
  EXPECT_THAT(PublishedNames(), Not(HasSubstr("cn:")));
}

TEST_F(DirectoryPublication, AnIdWithNameAndFilterCharactersRoundTripsAndMatchesNothingElse) {
  SetUpDatabase();
  AddUser("alice");
  AddUser(kSpecialId);
  EXPECT_EQ(ReadVerified(kSpecialId), kOk);
  for (const std::string probe : {"*", "alice)(cn=*", "o,n+e=t\\w*", "alice*"}) {
    EXPECT_EQ(ReadVerified(probe), kLdapNoSuchObject) << probe;
  }
  Expect({"-d", kSpecialId}, 0);
  EXPECT_EQ(ReadVerified(kSpecialId), kLdapNoSuchObject);
  EXPECT_EQ(ReadVerified("alice"), kOk);
}

TEST_F(DirectoryPublication, TheConnectionCheckTellsWhatTheSettingsAndTheServerAllow) {
  SetUpDatabase();
  EXPECT_THAT(Expect({"-u"}, 0).output, HasSubstr("LDAP connection available"));

  const std::string port = std::string(directory::kPortSetting) + "=";
  const struct {
    const char* what;
    std::vector<std::string> environment;
    const char* line;
  } cases[] = {
      {"no server", {port + "1"}, "Reason: LDAP connection could not be opened"},
      {"NONE", {std::string(directory::kAddressSetting) + "=none", port + "NONE"}, "configured as 'not required'"},
      // A server without TLS: the login is not sent in the clear, and the
      // refusal is not taken for a failed bind.
      {"StartTLS refused", {std::string(directory::kStartTlsSetting) + "=yes"}, "Reason: StartTLS refused by the server"},
  };
  for (const auto& c : cases) {
    const std::string output = Adm({"-u"}, c.environment).output;
    EXPECT_THAT(output, HasSubstr(c.line)) << c.what;
    EXPECT_THAT(output, Not(HasSubstr(SlapdServer::kWriterPassword))) << c.what;
  }

  Expect({"-s", "-b", "-v", SlapdServer::kWriter, "-w", "not-the-one"}, 0);
  const std::string refused = Adm({"-u"}).output;
  EXPECT_THAT(refused, HasSubstr("Reason: LDAP bind failed. rc=49"));
  EXPECT_THAT(refused, Not(HasSubstr("not-the-one")));
}

// Settings that leave the directory out: both unset is a system without a
// directory, silently; one of the two alone is a mistake.
TEST(DirectorySettings, UnsetAddressAndPortMeanNoDirectoryAndOneAloneIsAnError) {
  const struct {
    const char* address;
    const char* port;
    int status;
  } cases[] = {
      {nullptr, nullptr, kLdapNotConfigured}, {"NONE", "none", kLdapNotConfigured},
      {"127.0.0.1", nullptr, kLdapSettingsUndefined}, {nullptr, "389", kLdapSettingsUndefined},
      {"127.0.0.1", "389", kOk},
  };
  for (const auto& c : cases) {
    const ChildResult child = testing::RunInChild([&] {
      for (auto [name, value] : {std::pair{directory::kAddressSetting, c.address}, {directory::kPortSetting, c.port}}) {
        if (value == nullptr) {
          unsetenv(name);
        } else {
          setenv(name, value, 1);
        }
      }
      const char* address = nullptr;
      int port = 0;
      const int rc = directory::GetLDAPAddressAndPort(&address, &port, nullptr);
      if (rc != c.status) return 1;
      // The reader says nothing about a system without a directory.
      unsigned char key[8];
      int keyLength = sizeof key;
      PLRPUBLICKEYATTRIBUTES record;
      unsigned char signature[8];
      int signatureLength = sizeof signature;
      int certificateLength = 0;
      const int read =
          ReadPublicKeyFromLDAP("alice", key, &keyLength, &record, signature, &signatureLength, nullptr, &certificateLength);
      return rc == kLdapNotConfigured && read != kLdapNotConfigured ? 2 : 0;
    });
    EXPECT_EQ(child.exit_code, 0) << (c.address ? c.address : "-") << " " << (c.port ? c.port : "-");
    if (c.status == kLdapNotConfigured) {
      EXPECT_EQ(child.output, "") << (c.address ? c.address : "-");
    }
  }
}

}  // namespace
}  // namespace guard
