// Foreign users, CA certificates and CRLs taken from a real directory
// server that the tests fill with entries signed by keys they hold: what is
// imported, refreshed and revoked, and what a lying directory cannot do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/directory.h"
#include "admin/login.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/directory_import.h"
#include "keystore/key_lookup.h"
#include "keystore/record_cache.h"
#include "pki/directory_reader.h"
#include "pki/directory_session.h"
#include "pki/registration.h"
#include "tests/admin/admin_system.h"
#include "tests/pki/pki_system.h"
#include "tests/support/slapd_server.h"

namespace guard {
namespace {

using directory::EntryAttribute;
using directory::EntryContent;
using testing::Authority;
using testing::Der;
using testing::KeyPair;
using testing::KeyPairFor;
using testing::SlapdServer;

// The system's own administrator, as PkiSystem makes it.
const KeyPair& LocalAdmin() { return KeyPairFor(1024, 9); }
// Another system's administrator, and keys of its users.
const KeyPair& OtherAdmin() { return KeyPairFor(1024, 21); }
const KeyPair& UserKey(int n) { return KeyPairFor(1024, 30 + n); }

const Authority& Root() {
  static const Authority root = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Directory Root"}}, 1}, 104);
  return root;
}
const Authority& SecondRoot() {
  static const Authority root = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Unsigned Root"}}, 2}, 105);
  return root;
}

Der CertificateFor(const std::string& cn, const KeyPair& pair, long serial) {
  return Root().Issue({{{"CN", cn}}, serial}, pair.public_key);
}

// The views must outlive the entry.
EntryContent UserEntry(std::string_view id, std::string_view issuer, const KeyPair& pair) {
  EntryContent content;
  content.name = AsBytes(id);
  content.issuer = issuer;
  content.publicKey = pair.public_key;
  content.ccsid = 819;
  return content;
}

// An administrator's entry: marked so, and with its certificate.
EntryContent AdminEntry(std::string_view id, std::string_view issuer, const KeyPair& pair, const Der& cert) {
  EntryContent content = UserEntry(id, issuer, pair);
  content.certificate = cert;
  content.adminFlag = kAdministratorEntry;
  return content;
}

// The entry of kind 8 for an authority's certificate, named by the digest
// of its subject (which `digest` holds: it must outlive the entry) and
// trusted as far as its signature goes.
EntryContent AuthorityEntry(const Authority& authority, std::string_view issuer, Der& digest) {
  digest = testing::Sha1(testing::SubjectOf(authority.der()));
  EntryContent entry;
  entry.name = digest;
  entry.issuer = issuer;
  entry.publicKey = authority.publicKey();
  entry.ccsid = 819;
  entry.certificate = authority.der();
  entry.adminFlag = directory::kCertificateAuthorityEntry;
  entry.trustFlag = 1;
  return entry;
}

std::string Ldif(const std::string& dn, const std::vector<EntryAttribute>& attributes) {
  std::string ldif = "dn: " + dn + "\n";
  for (const auto& [name, values] : attributes) {
    for (const std::string& value : values) {
      if (!value.empty()) ldif += name + ": " + value + "\n";
    }
  }
  return ldif;
}

std::string& ValueOf(std::vector<EntryAttribute>& attributes, const std::string& name) {
  return std::find_if(attributes.begin(), attributes.end(), [&](const EntryAttribute& a) {
           return a.first == name;
         })->second.front();
}

class DirectoryImport : public ::testing::Test {
 protected:
  void SetUp() override {
    GUARD_START_SLAPD(slapd_);
    setenv("PELORINE_CCSID", "819", 1);
    // Its database server inherits the directory settings.
    system_.emplace();
  }

  // Adds the entry of `content` signed by `signer`, after `change` (if any)
  // has altered its attributes.
  void Publish(const EntryContent& content, const KeyPair& signer,
               const std::function<void(std::vector<EntryAttribute>&)>& change = {}) {
    PLRPUBLICKEYATTRIBUTES record;
    ASSERT_EQ(directory::AttributeRecord(content, record), kOk);
    directory::EntrySignatures signatures;
    ASSERT_EQ(directory::SignEntry(record, signer.private_key, 1024, signatures), kOk);
    std::vector<EntryAttribute> attributes = directory::EntryAttributes(content, record, signatures);
    if (change) change(attributes);
    const testing::ChildResult added = slapd_.Add(Ldif(DnOf(content), attributes));
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  void Withdraw(const EntryContent& content) {
    const testing::ChildResult deleted = slapd_.Delete(DnOf(content));
    ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  }
  static std::string DnOf(const EntryContent& content) {
    std::string dn;
    EXPECT_EQ(directory::FormatDN(directory::EntryNameOf(content), dn), kOk);
    return dn;
  }

  // The key a public-key lookup answers with, asked afresh.
  int LookUp(const std::string& id, Der& key) {
    DropRecordCache();
    PPUBLICKEYS keys = nullptr;
    const int rc = GetPublicKey(id.c_str(), &keys);
    if (rc == kOk) key.assign(keys->keys[0].publ_k, keys->keys[0].publ_k + keys->keys[0].publ_klen);
    std::free(keys);
    return rc;
  }
  // The stored record's public key, "" for none.
  Der StoredKey(const std::string& id) {
    UREC user{};
    if (system_->User(id, user) != kOk) return {};
    return Der(user.publ_key, user.publ_key + user.publ_klen);
  }
  UREC Stored(const std::string& id) {
    UREC user{};
    EXPECT_EQ(system_->User(id, user), kOk) << id;
    return user;
  }

  SlapdServer slapd_;
  std::optional<testing::PkiSystem> system_;
};

TEST_F(DirectoryImport, ALookupMissImportsTheUserAfterItsAdministrator) {
  Publish(AdminEntry("OTHERADMIN", "ADMIN", OtherAdmin(), CertificateFor("OTHERADMIN", OtherAdmin(), 10)),
          LocalAdmin());
  Publish(UserEntry("BOB", "OTHERADMIN", UserKey(1)), OtherAdmin());
  // An administrator vouched for by nobody known here brings nothing in.
  Publish(AdminEntry("STRANGER", "NOBODY", UserKey(8), CertificateFor("STRANGER", UserKey(8), 11)), UserKey(9));
  Publish(UserEntry("DAVE", "STRANGER", UserKey(2)), UserKey(8));

  Der key;
  ASSERT_EQ(LookUp("BOB", key), kOk);
  EXPECT_EQ(key, UserKey(1).public_key);
  for (const char* id : {"OTHERADMIN", "BOB"}) {
    const UREC user = Stored(id);
    EXPECT_EQ(user.uType, kForeignUser) << id;
    EXPECT_EQ(user.status1, kStatusFromDirectory) << id;
    EXPECT_EQ(user.rsaModulusSize, 1024) << id;
  }

  EXPECT_EQ(LookUp("DAVE", key), kUserNotFound);
  UREC none{};
  EXPECT_EQ(system_->User("STRANGER", none), kUserNotFound);
  EXPECT_EQ(system_->User("DAVE", none), kUserNotFound);
}

TEST_F(DirectoryImport, ActionEighteenTakesOverAChangedKeyAndRevokesAUserWhoseEntryIsGone) {
  Publish(AdminEntry("OTHERADMIN", "ADMIN", OtherAdmin(), CertificateFor("OTHERADMIN", OtherAdmin(), 10)),
          LocalAdmin());
  const EntryContent bob = UserEntry("BOB", "OTHERADMIN", UserKey(1));
  const EntryContent carol = UserEntry("CAROL", "OTHERADMIN", UserKey(2));
  Publish(bob, OtherAdmin());
  Publish(carol, OtherAdmin());
  Der key;
  ASSERT_EQ(LookUp("BOB", key), kOk);
  ASSERT_EQ(LookUp("CAROL", key), kOk);

  Withdraw(bob);
  Publish(UserEntry("BOB", "OTHERADMIN", UserKey(3)), OtherAdmin());
  Withdraw(carol);
  // Action 18, with the directory login its connection check binds with,
  // asks the database server for the refresh.
  admin::FixedText<47> login;
  login.Assign(SlapdServer::kWriter);
  admin::FixedText<19> password;
  password.Assign(SlapdServer::kWriterPassword);
  ASSERT_EQ(admin::SetLDAPInfo(login, password), kOk);
  const testing::ChildResult refreshed =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-i", "-r"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.output;

  EXPECT_EQ(StoredKey("BOB"), UserKey(3).public_key);
  UREC revoked{};
  EXPECT_EQ(system_->User("CAROL", revoked), kUserRevoked);
  EXPECT_EQ(LookUp("CAROL", key), kUserNotFound);
  EXPECT_EQ(StoredKey("OTHERADMIN"), OtherAdmin().public_key);
}

// A directory that lies: entries naming this system's administrator or a
// local user as their issuer, with "administrator" entries for them signed
// by a real foreign administrator, change nothing here.
TEST_F(DirectoryImport, AForgedIssuerCannotAlterALocalUserOrTheAdministrator) {
  system_->AddUser("ALICE", UserKey(4), kLocalUser);
  Publish(AdminEntry("OTHERADMIN", "ADMIN", OtherAdmin(), CertificateFor("OTHERADMIN", OtherAdmin(), 10)),
          LocalAdmin());
  Publish(UserEntry("BOB", "OTHERADMIN", UserKey(1)), OtherAdmin());
  Der key;
  ASSERT_EQ(LookUp("BOB", key), kOk);
  const KeyPair& forged = UserKey(7);
  for (const char* victim : {"ALICE", "ADMIN"}) {
    Publish(AdminEntry(victim, "OTHERADMIN", forged, CertificateFor(victim, forged, 20)), OtherAdmin());
    const std::string mallory = std::string("MALLORY_") + victim;
    Publish(UserEntry(mallory, victim, UserKey(5)), forged);
    EXPECT_EQ(LookUp(mallory, key), kUserNotFound) << victim;
  }
  ASSERT_EQ(ImportUsersFromLDAP(), kOk);
  EXPECT_EQ(StoredKey("ALICE"), UserKey(4).public_key);
  EXPECT_EQ(Stored("ALICE").uType, kLocalUser);
  EXPECT_EQ(StoredKey("ADMIN"), LocalAdmin().public_key);
  EXPECT_EQ(Stored("ADMIN").uType, kAdministrator);
}

// Imports nest where a certificate is completed from the directory: the
// entry of its authority names an administrator not here yet, whose own
// certificate may need another such administrator. DEEP0 (a user) to
// DEEP<cap> (administrators) each hold a certificate of an authority whose
// entry the next one signed; the last one's root is vouched for by this
// system's administrator. DEEP0 thus needs one nested import more than the
// cap allows.
TEST_F(DirectoryImport, ImportsNestedDeeperThanTheCapStoreNothingOfTheChain) {
  const int last = kMaxImportDepth;
  std::vector<std::string> ids;
  std::vector<Authority> authorities;
  for (int k = 0; k <= last; ++k) ids.push_back("DEEP" + std::to_string(k));
  for (int k = 0; k < last; ++k) authorities.push_back(Authority::Root({{{"CN", "Depth " + ids[k]}}, 1}, 110 + k));
  std::vector<Der> certificates(ids.size());
  std::vector<Der> digests(ids.size());
  for (int k = 0; k <= last; ++k) {
    const Authority& authority = k < last ? authorities[k] : Root();
    certificates[k] = authority.Issue({{{"CN", ids[k]}}, 40 + k}, UserKey(10 + k).public_key);
    EntryContent entry = AdminEntry(ids[k], "ADMIN", UserKey(10 + k), certificates[k]);
    if (k == 0) entry.adminFlag = 0;
    Publish(entry, LocalAdmin());
    if (k < last) {
      Publish(AuthorityEntry(authority, ids[k + 1], digests[k]), UserKey(11 + k));
    } else {
      Publish(AuthorityEntry(authority, "ADMIN", digests[k]), LocalAdmin());
    }
  }

  Der key;
  ::testing::internal::CaptureStdout();
  const int rc = LookUp(ids[0], key);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kUserNotFound);
  EXPECT_THAT(log, ::testing::HasSubstr("imports nested too deep for <" + ids[last] + ">"));
  for (const std::string& id : ids) {
    UREC none{};
    EXPECT_EQ(system_->User(id, none), kUserNotFound) << id;
  }
  const std::vector<Der> trusted = system_->Stored(true);
  EXPECT_THAT(trusted, ::testing::Not(::testing::Contains(Root().der())));
  for (const Authority& authority : authorities) {
    EXPECT_THAT(trusted, ::testing::Not(::testing::Contains(authority.der())));
  }

  // Only the depth stopped it: with the deepest administrator imported on
  // its own, the rest of the chain fits and DEEP0 comes in.
  ASSERT_EQ(LookUp(ids[last], key), kOk);
  ASSERT_EQ(LookUp(ids[0], key), kOk);
  EXPECT_EQ(key, UserKey(10).public_key);
  for (const std::string& id : ids) EXPECT_EQ(Stored(id).uType, kForeignUser) << id;
}

TEST_F(DirectoryImport, TheReaderRefusesATamperedEntryAndBoundsTheCertificate) {
  Publish(UserEntry("BOB", "ADMIN", UserKey(1)), LocalAdmin(), [](std::vector<EntryAttribute>& attributes) {
    std::string& value = ValueOf(attributes, "pelorinePublicKey");
    value[40] = value[40] == '0' ? '1' : '0';
  });
  EntryContent big = UserEntry("BIG", "ADMIN", UserKey(2));
  const Der certificate(1500, 0x5a);
  big.certificate = certificate;
  Publish(big, LocalAdmin());

  const struct {
    const char* id;
    int certificateRoom;
    int status;
    int certificateLength;
  } cases[] = {{"BOB", 8192, kLdapEntryUnauthenticated, 8192}, {"BIG", 1000, kOutputTooShort, 3000},
               {"BIG", 1500, kOk, 1500}};
  for (const auto& c : cases) {
    unsigned char publicKey[kPublicKeySize];
    int publicKeyLength = sizeof publicKey;
    PLRPUBLICKEYATTRIBUTES record;
    unsigned char signature[256];
    int signatureLength = sizeof signature;
    std::vector<unsigned char> cert(static_cast<size_t>(c.certificateRoom));
    int certLength = c.certificateRoom;
    EXPECT_EQ(ReadPublicKeyFromLDAP(c.id, publicKey, &publicKeyLength, &record, signature, &signatureLength,
                                    cert.data(), &certLength),
              c.status)
        << c.id << " " << c.certificateRoom;
    EXPECT_EQ(certLength, c.certificateLength) << c.id << " " << c.certificateRoom;
  }
  Der key;
  EXPECT_EQ(LookUp("BOB", key), kUserNotFound);
}

// Action 18's second half: the CA certificates and CRLs of the issuers of
// the untrusted database's certificates, from entries of kinds 8 and 32.
// A trust flag counts only where the administrator's signature covers it.
TEST_F(DirectoryImport, IssuerCertificatesAndCrlsAreRefreshedAndTrustedOnlyWhenSigned) {
  const Der crl = Root().Crl({77}, testing::Now() - testing::kDay, testing::Now() + testing::kDay);
  ASSERT_EQ(system_->Register(CertificateFor("CAROL", UserKey(2), 5), 0, kUserCertificate), kOk);
  ASSERT_EQ(system_->Register(SecondRoot().Issue({{{"CN", "EVE"}}, 6}, UserKey(3).public_key), 0, kUserCertificate),
            kOk);

  const struct {
    const Authority* authority;
    const KeyPair* signer;
  } authorities[] = {{&Root(), &LocalAdmin()}, {&SecondRoot(), &UserKey(6)}};
  for (const auto& a : authorities) {
    Der digest;
    Publish(AuthorityEntry(*a.authority, "ADMIN", digest), *a.signer);
  }
  Der crlKey = testing::Sha1(testing::SubjectOf(Root().der()));
  crlKey.insert(crlKey.end(), {'C', 'R', 'L'});
  EntryContent crlEntry = UserEntry("", "ADMIN", UserKey(1));
  crlEntry.name = crlKey;
  crlEntry.publicKey = Root().publicKey();
  crlEntry.certificate = crl;
  crlEntry.adminFlag = directory::kCrlEntry;
  Publish(crlEntry, LocalAdmin());

  ASSERT_EQ(admin::RefreshAllIssuerCertsAndCRLsFromLDAP(), kOk);
  const std::vector<Der> trusted = system_->Stored(true);
  const std::vector<Der> untrusted = system_->Stored(false);
  EXPECT_THAT(trusted, ::testing::Contains(Root().der()));
  EXPECT_THAT(trusted, ::testing::Not(::testing::Contains(SecondRoot().der())));
  EXPECT_THAT(untrusted, ::testing::Contains(SecondRoot().der()));
  EXPECT_THAT(system_->StoredCrls(false), ::testing::Contains(crl));
}

}  // namespace
}  // namespace guard
