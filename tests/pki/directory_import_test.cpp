// Foreign users, CA certificates and CRLs taken from a real directory
// server that the tests fill with entries signed by keys they hold: what is
// imported, refreshed and revoked, and what a lying directory cannot do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/directory.h"
#include "admin/login.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "keystore/protocol.h"
#include "keystore/record_cache.h"
#include "keystore/records.h"
#include "keystore/transport.h"
#include "pki/directory_import.h"
#include "pki/directory_reader.h"
#include "pki/directory_session.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "tests/admin/admin_system.h"
#include "tests/pki/pki_system.h"
#include "tests/pki/published_entries.h"
#include "tests/support/ldap_relay.h"
#include "tests/support/silent_listener.h"
#include "tests/support/slapd_server.h"

namespace guard {
namespace {

using directory::EntryAttribute;
using directory::EntryContent;
using testing::Authority;
using testing::Der;
using testing::KeyPair;
using testing::KeyPairFor;
using testing::DnOf;
using testing::SlapdServer;
using testing::UserEntry;

// The system's own administrator, as PkiSystem makes it.
const KeyPair& LocalAdmin() { return KeyPairFor(1024, 9); }
// Other systems' administrators, and keys of their users.
const KeyPair& OtherAdmin() { return KeyPairFor(1024, 21); }
const KeyPair& ThirdAdmin() { return KeyPairFor(1024, 22); }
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

// An administrator's entry: marked so (admin flag 4), and with its
// certificate.
EntryContent AdminEntry(std::string_view id, std::string_view issuer, const KeyPair& pair, const Der& cert) {
  EntryContent content = UserEntry(id, issuer, pair);
  content.certificate = cert;
  content.adminFlag = kAdministrator;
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
    // Its database server inherits the directory settings. Its refresh at
    // the first request runs beside serving: a refresh asked for waits for
    // it, so that it sees none of what a test then changes.
    system_.emplace();
    ASSERT_EQ(ImportUsersFromLDAP(), kOk);
  }

  // Adds the entry of `content` signed by `signer`, after `change` (if any)
  // has altered its attributes.
  void Publish(const EntryContent& content, const KeyPair& signer,
               const std::function<void(std::vector<EntryAttribute>&)>& change = {}) {
    const testing::ChildResult added = slapd_.Add(testing::SignedLdif(content, signer, change));
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  void Withdraw(const EntryContent& content) {
    const testing::ChildResult deleted = slapd_.Delete(DnOf(content));
    ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  }

  // Another system's administrator, as this system's administrator imports
  // its key file.
  void KnowAdministrator(const std::string& id, const KeyPair& pair) {
    system_->AddUser(id, pair, kForeignUser);
    ASSERT_EQ(AddForeignAdmin(id), kOk);
  }
  // A user of OTHERADMIN's system taken from the directory, published with
  // `key`.
  void ImportUser(const std::string& id, const KeyPair& key) {
    Publish(UserEntry(id, "OTHERADMIN", key), OtherAdmin());
    Der found;
    ASSERT_EQ(LookUp(id, found), kOk) << id;
  }
  // Withdraws the entry of `id` and publishes `replacement` signed by
  // `signer` in its place.
  void Replace(const std::string& id, const EntryContent& replacement, const KeyPair& signer) {
    const testing::ChildResult deleted = slapd_.Delete(SlapdServer::EntryName(id));
    ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
    Publish(replacement, signer);
  }
  // The decrypted records of `ids` and the list of other systems'
  // administrators, as they stand.
  std::vector<Der> Records(const std::vector<std::string>& ids) {
    std::vector<Der> records;
    for (const std::string& id : ids) {
      UREC user{};
      system_->User(id, user);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&user);
      records.emplace_back(bytes, bytes + sizeof user);
    }
    const std::string admins = system_->dir().Read(kForeignAdminsFile);
    records.emplace_back(admins.begin(), admins.end());
    return records;
  }
  // ALICE and BOB, users of OTHERADMIN's system, imported here; their
  // records as they then stand.
  std::vector<Der> ImportAliceAndBob() {
    KnowAdministrator("OTHERADMIN", OtherAdmin());
    ImportUser("ALICE", UserKey(1));
    ImportUser("BOB", UserKey(2));
    return Records({"ALICE", "BOB"});
  }
  // The writer's login of the test server, in the user-key database.
  void StoreDirectoryLogin() {
    admin::FixedText<47> login;
    login.Assign(SlapdServer::kWriter);
    admin::FixedText<19> password;
    password.Assign(SlapdServer::kWriterPassword);
    ASSERT_EQ(admin::SetLDAPInfo(login, password), kOk);
  }
  std::string ServerLog() { return system_->dir().Read("keyhost.log"); }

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

TEST_F(DirectoryImport, ALookupMissImportsAUserOfAnAdministratorKnownHere) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  Publish(UserEntry("BOB", "OTHERADMIN", UserKey(1)), OtherAdmin());
  // An administrator's entry makes nobody an administrator here, even
  // signed by this system's own administrator; nor does one vouched for by
  // nobody known here.
  Publish(AdminEntry("NEWADMIN", "ADMIN", UserKey(7), CertificateFor("NEWADMIN", UserKey(7), 12)), LocalAdmin());
  Publish(UserEntry("ERIN", "NEWADMIN", UserKey(3)), UserKey(7));
  Publish(AdminEntry("STRANGER", "NOBODY", UserKey(8), CertificateFor("STRANGER", UserKey(8), 11)), UserKey(9));
  Publish(UserEntry("DAVE", "STRANGER", UserKey(2)), UserKey(8));

  Der key;
  ASSERT_EQ(LookUp("BOB", key), kOk);
  EXPECT_EQ(key, UserKey(1).public_key);
  const UREC bob = Stored("BOB");
  EXPECT_EQ(bob.uType, kForeignUser);
  EXPECT_EQ(bob.status1, kStatusFromDirectory);
  EXPECT_EQ(bob.rsaModulusSize, 1024);

  for (const char* id : {"ERIN", "DAVE"}) EXPECT_EQ(LookUp(id, key), kUserNotFound) << id;
  for (const char* id : {"NEWADMIN", "STRANGER", "ERIN", "DAVE"}) {
    UREC none{};
    EXPECT_EQ(system_->User(id, none), kUserNotFound) << id;
  }
  bool listed = true;
  ASSERT_EQ(IsForeignAdmin("NEWADMIN", listed), kOk);
  EXPECT_FALSE(listed);
}

// The directory's entry of a user whose id looks like a local user's (letter
// case aside) is not imported, whoever vouched for it.
TEST_F(DirectoryImport, AUserWhoseIdLooksLikeALocalUsersIsNotImported) {
  system_->AddUser("alice", UserKey(5), kLocalUser);
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  Publish(UserEntry("ALICE", "OTHERADMIN", UserKey(1)), OtherAdmin());
  Der key;
  EXPECT_EQ(LookUp("ALICE", key), kUserNotFound);
  UREC none{};
  EXPECT_EQ(system_->User("ALICE", none), kUserNotFound);
}

TEST_F(DirectoryImport, ActionEighteenTakesOverAChangedKeyAndRevokesAUserWhoseEntryIsGone) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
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
  StoreDirectoryLogin();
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
  KnowAdministrator("OTHERADMIN", OtherAdmin());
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

// A certificate completed from the directory takes an authority's entry
// only when an administrator known here signed it: the directory never
// makes one. DEEP0 (a user) to DEEP3 each hold a certificate of an
// authority whose entry the next one signed; the last one's root is
// vouched for by this system's administrator.
TEST_F(DirectoryImport, AChainFromTheDirectoryCountsOnlyAuthoritiesOfAdministratorsKnownHere) {
  const int last = 3;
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
  EXPECT_EQ(LookUp(ids[0], key), kUserNotFound);
  for (const std::string& id : ids) {
    UREC none{};
    EXPECT_EQ(system_->User(id, none), kUserNotFound) << id;
  }
  const std::vector<Der> trusted = system_->Stored(true);
  EXPECT_THAT(trusted, ::testing::Not(::testing::Contains(Root().der())));
  for (const Authority& authority : authorities) {
    EXPECT_THAT(trusted, ::testing::Not(::testing::Contains(authority.der())));
  }

  // With the signers' keys imported by this system's administrator, the
  // chain holds and DEEP0 comes in.
  for (int k = 1; k <= last; ++k) KnowAdministrator(ids[k], UserKey(10 + k));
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
// An entry counts only when an administrator known here signed it.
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

  // The entry signed by a key known nowhere here stores nothing, and the
  // refresh says so.
  EXPECT_EQ(admin::RefreshAllIssuerCertsAndCRLsFromLDAP(), kNotSignedByUser);
  const std::vector<Der> trusted = system_->Stored(true);
  const std::vector<Der> untrusted = system_->Stored(false);
  EXPECT_THAT(trusted, ::testing::Contains(Root().der()));
  EXPECT_THAT(trusted, ::testing::Not(::testing::Contains(SecondRoot().der())));
  EXPECT_THAT(untrusted, ::testing::Not(::testing::Contains(SecondRoot().der())));
  EXPECT_THAT(system_->StoredCrls(false), ::testing::Contains(crl));
}

// A CRL entry that an administrator signed but that a look-alike of the
// root issued (the root's name, another key, stored here untrusted) is
// refused: the root's own CRL stays and the user it lists is not revoked.
TEST_F(DirectoryImport, ACrlOfALookAlikeOfItsIssuerIsRefusedAndRevokesNobody) {
  const Authority lookAlike = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Directory Root"}}, 1}, 106);
  const Der genuine = Root().Crl({}, testing::Now() - testing::kDay, testing::Now() + testing::kDay);
  const Der forged = lookAlike.Crl({5}, testing::Now(), testing::Now() + 2 * testing::kDay);
  ASSERT_EQ(system_->Register(Root().der(), 1, kIssuerCertificate), kOk);
  ASSERT_EQ(system_->Register(lookAlike.der(), 0, kIssuerCertificate), kOk);
  ASSERT_EQ(system_->RegisterCrl(genuine, 0), kOk);
  const Der carol = CertificateFor("CAROL", UserKey(2), 5);
  ASSERT_EQ(system_->Register(carol, 0, kUserCertificate), kOk);
  pki::CertObject cert;
  ASSERT_EQ(pki::LoadCertificate(system_->ctx(), carol, cert), kOk);
  ASSERT_EQ(BuildUserRecordFromCertBag(system_->ctx(), cert.get(), 0), kOk);

  Der crlKey = testing::Sha1(testing::SubjectOf(Root().der()));
  crlKey.insert(crlKey.end(), {'C', 'R', 'L'});
  EntryContent crlEntry = UserEntry("", "ADMIN", UserKey(1));
  crlEntry.name = crlKey;
  crlEntry.publicKey = lookAlike.publicKey();
  crlEntry.certificate = forged;
  crlEntry.adminFlag = directory::kCrlEntry;
  Publish(crlEntry, LocalAdmin());

  EXPECT_EQ(admin::RefreshAllIssuerCertsAndCRLsFromLDAP(), certs::StatusOf(certs::Fault::kPathNotFound));
  const std::vector<Der> crls = system_->StoredCrls(false);
  EXPECT_THAT(crls, ::testing::Contains(genuine));
  EXPECT_THAT(crls, ::testing::Not(::testing::Contains(forged)));
  UREC user{};
  EXPECT_EQ(system_->User("CAROL", user), kOk);
}


// A partner system turned hostile, holding only its own administrator's
// key (THIRDADMIN's), cannot re-key another partner's administrator or
// users, nor make anyone an administrator here. Entries it puts at users'
// names are not theirs: those users' own entries are gone, and they are
// revoked; an entry that names the users' administrator but is signed by
// another key is refused, and the user kept.
TEST_F(DirectoryImport, APartnerCannotReKeyAnotherPartnerOrPromoteAUser) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  KnowAdministrator("THIRDADMIN", ThirdAdmin());
  for (int n : {1, 2, 3}) ImportUser(std::string(1, static_cast<char>('A' + n - 1)) + "USER", UserKey(n));
  const std::vector<std::string> kept = {"OTHERADMIN", "THIRDADMIN", "AUSER", "DAVE"};
  const std::vector<Der> before = Records(kept);

  const KeyPair& attacker = UserKey(7);
  // OTHERADMIN "re-keyed" by THIRDADMIN, and AUSER's entry signed with
  // that key.
  Publish(AdminEntry("OTHERADMIN", "THIRDADMIN", attacker, CertificateFor("OTHERADMIN", attacker, 30)),
          ThirdAdmin());
  Replace("AUSER", UserEntry("AUSER", "OTHERADMIN", UserKey(8)), attacker);
  // BUSER's entry signed by THIRDADMIN itself.
  Replace("BUSER", UserEntry("BUSER", "THIRDADMIN", UserKey(9)), ThirdAdmin());
  // CUSER "made an administrator" by THIRDADMIN, and DAVE vouched for by
  // her.
  Replace("CUSER", AdminEntry("CUSER", "THIRDADMIN", attacker, CertificateFor("CUSER", attacker, 31)),
          ThirdAdmin());
  Publish(UserEntry("DAVE", "CUSER", UserKey(11)), attacker);

  Der key;
  EXPECT_EQ(LookUp("DAVE", key), kUserNotFound);
  EXPECT_EQ(ImportUsersFromLDAP(), kRefreshIncomplete);
  EXPECT_EQ(ImportUsersFromLDAP(), kRefreshIncomplete);
  EXPECT_EQ(Records(kept), before);
  ASSERT_EQ(LookUp("AUSER", key), kOk);
  EXPECT_EQ(key, UserKey(1).public_key);
  for (const char* id : {"BUSER", "CUSER"}) {
    UREC revoked{};
    EXPECT_EQ(system_->User(id, revoked), kUserRevoked) << id;
    EXPECT_EQ(revoked.uType, kForeignUser) << id;
  }
  EXPECT_THAT(ServerLog(), ::testing::HasSubstr("names <THIRDADMIN>, who did not vouch for this user"));
}

// Only a user's own entry counts: one that names her administrator but does
// not verify is refused, logged, and changes nothing; one that names
// another issuer (here one unknown here) is not hers, so hers is gone.
TEST_F(DirectoryImport, AForgedChangeKeepsTheUserAndAnotherIssuersEntryRevokesHer) {
  const std::vector<Der> before = ImportAliceAndBob();
  Replace("ALICE", UserEntry("ALICE", "OTHERADMIN", UserKey(8)), UserKey(7));
  Replace("BOB", UserEntry("BOB", "NOBODY", UserKey(9)), UserKey(7));

  EXPECT_EQ(ImportUsersFromLDAP(), kRefreshIncomplete);
  EXPECT_EQ(Records({"ALICE"}).front(), before.front());
  Der key;
  ASSERT_EQ(LookUp("ALICE", key), kOk);
  EXPECT_EQ(key, UserKey(1).public_key);
  UREC bob{};
  EXPECT_EQ(system_->User("BOB", bob), kUserRevoked);
  const std::string log = ServerLog();
  EXPECT_THAT(log, ::testing::HasSubstr("Refusing the entry of <ALICE>"));
  EXPECT_THAT(log, ::testing::HasSubstr("The entry of <BOB> names <NOBODY>"));
  EXPECT_THAT(log, ::testing::HasSubstr("Directory refresh: 1 users checked, 1 refused, 1 revoked"));
}

// A suffix the directory does not hold makes every read answer "no such
// object": that is a misconfigured directory, and nobody is revoked.
TEST_F(DirectoryImport, AMistypedSuffixRevokesNobody) {
  const std::vector<Der> before = ImportAliceAndBob();
  for (const char* suffix : {"dc=exmaple,dc=com", "dc=com"}) {
    setenv(directory::kSuffixSetting, suffix, 1);
    system_->Restart();
    EXPECT_EQ(ImportUsersFromLDAP(), kLdapContainerMissing) << suffix;
    EXPECT_EQ(Records({"ALICE", "BOB"}), before) << suffix;
    EXPECT_THAT(ServerLog(), ::testing::HasSubstr("dc=PLRPublicKey," + std::string(suffix) + ">"));
  }
}

// A directory that takes connections and never answers: the key server
// serves local lookups at once while its refresh waits, and the refresh
// gives up at the first user.
TEST_F(DirectoryImport, ADirectoryThatNeverAnswersHoldsUpNoRequest) {
  const std::vector<Der> before = ImportAliceAndBob();
  const testing::SilentListener listener;
  ASSERT_GT(listener.port(), 0);
  setenv(directory::kPortSetting, std::to_string(listener.port()).c_str(), 1);
  system_->Restart();

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Der key;
    ASSERT_EQ(LookUp("ADMIN", key), kOk);
  }
  // The directory's time-out is 10 s a user.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  const std::string stopped = "The directory refresh stopped at <ALICE>";
  for (int i = 0; i < 600 && ServerLog().find(stopped) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = ServerLog();
  EXPECT_THAT(log, ::testing::HasSubstr(stopped));
  EXPECT_EQ(log.find("Import error"), log.rfind("Import error")) << log;
  EXPECT_EQ(Records({"ALICE", "BOB"}), before);
}

// A connection of the test's own to the key server, which waits for a
// reply no longer than a directory refresh may take.
int ConnectToServer() {
  std::string path;
  EXPECT_EQ(MakeSocketPath(path), kOk);
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  const timeval limit{60, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return sock;
}

// Sends the request of `code` (naming `handle` and the key of `id`) as a
// frame, without waiting for its reply.
void SendRequest(int sock, int16_t code, CLN_HND handle = 0, const std::string& id = "") {
  DB_REQ req{};
  req.req_id = code;
  req.cHnd = handle;
  if (!id.empty()) MakeUserKey(id, req.key);
  std::array<uint8_t, 4 + kDbReqSize> frame{};
  const size_t length = WriteRequest(MutableBytes(frame).subspan(4), req);
  StoreBe32(frame.data(), static_cast<uint32_t>(length));
  ASSERT_EQ(WriteSocket(sock, frame.data(), 4 + length), 0) << strerror(errno);
}

// The head of the next reply on `sock`, and the reply's length; nothing when
// the server ended the connection instead.
std::optional<OPEN_RPLY> ReadReply(int sock, size_t& length) {
  std::array<uint8_t, kMaxReplySize> reply{};
  uint8_t stated[4];
  if (ReadSocket(sock, stated, sizeof stated) != 0 || LoadBe32(stated) > reply.size()) return std::nullopt;
  length = LoadBe32(stated);
  OPEN_RPLY head{};
  if (ReadSocket(sock, reply.data(), length) != 0 || !ReadOpenReply(Bytes(reply).first(length), head)) {
    return std::nullopt;
  }
  return head;
}

// A refresh asked for of a directory that takes connections and never
// answers holds up no other request: local lookups, and a shutdown, are
// served at once while it waits. The refresh is answered with its failure
// on its own connection, which then serves the next requests; a client that
// goes while it waits, and a shutdown while a refresh runs, harm nothing.
TEST_F(DirectoryImport, ARefreshAskedForHoldsUpNoRequest) {
  using namespace std::chrono_literals;
  ImportAliceAndBob();
  const testing::SilentListener listener;
  ASSERT_GT(listener.port(), 0);
  setenv(directory::kPortSetting, std::to_string(listener.port()).c_str(), 1);
  system_->Restart();

  const int asker = ConnectToServer();
  const int leaver = ConnectToServer();
  SendRequest(asker, REQID_REFRESHFROMLDAP);
  SendRequest(leaver, REQID_REFRESHFROMLDAP);
  close(leaver);
  std::this_thread::sleep_for(300ms);  // the server has the request in hand
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Der key;
    ASSERT_EQ(LookUp("ADMIN", key), kOk);
  }
  // The directory's time-out is 10 s an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  size_t length = 0;
  std::optional<OPEN_RPLY> refreshed = ReadReply(asker, length);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(length, kOpenRplySize);
  EXPECT_EQ(refreshed->rply_id, REQID_REFRESHFROMLDAP);
  EXPECT_EQ(refreshed->rcode, kLdapOpenFailure);
  EXPECT_EQ(refreshed->cHnd, 0);
  SendRequest(asker, REQID_OPEN);
  const std::optional<OPEN_RPLY> opened = ReadReply(asker, length);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->rcode, kOk);
  SendRequest(asker, REQID_RETRIEVE, opened->cHnd, "ADMIN");
  const std::optional<OPEN_RPLY> found = ReadReply(asker, length);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->rcode, kOk);
  EXPECT_EQ(length, kDbRplySize);
  close(asker);

  // Shut down while a refresh runs: the shutdown is answered at once, the
  // waiting client's connection ends, and the server ends in order.
  const size_t logged = ServerLog().size();
  const int waiting = ConnectToServer();
  SendRequest(waiting, REQID_REFRESHFROMLDAP);
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  const int stopper = ConnectToServer();
  SendRequest(stopper, REQID_SHUTDOWN);
  const std::optional<OPEN_RPLY> stopped = ReadReply(stopper, length);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->rcode, kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_FALSE(ReadReply(waiting, length).has_value());
  close(waiting);
  close(stopper);
  const auto closed = [&] { return ServerLog().find("Closing DB file", logged) != std::string::npos; };
  for (int i = 0; i < 300 && !closed(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(closed()) << ServerLog().substr(logged);
}

// A key server started by a program without the directory settings has no
// directory: action 18 says so and fails, rather than report a refresh
// that did not run.
TEST_F(DirectoryImport, ActionEighteenFailsWhenTheServerHasNoDirectory) {
  StoreDirectoryLogin();
  const std::vector<std::string> settings = slapd_.Settings();
  for (const std::string& setting : settings) unsetenv(setting.substr(0, setting.find('=')).c_str());
  system_->Restart();
  for (const std::string& setting : settings) {
    const size_t eq = setting.find('=');
    setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
  }
  const testing::ChildResult refreshed =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-i", "-r"});
  EXPECT_NE(refreshed.exit_code, 0) << refreshed.output;
  EXPECT_THAT(refreshed.output, ::testing::HasSubstr("runs without the directory settings"));
}

// The directory takes DORA and dora for one name: a withdrawal of dora
// deletes only this system's own entry of exactly that id, and the
// refusals of ids it folds together or cannot hold say why.
TEST_F(DirectoryImport, AWithdrawalDeletesOnlyThisSystemsOwnEntry) {
  StoreDirectoryLogin();
  const struct {
    const char* published;
    const char* issuer;
    const KeyPair* signer;
    int status;
    bool remains;
  } cases[] = {{"DORA", "OTHERADMIN", &OtherAdmin(), kLdapNoSuchObject, true},
               {"dora", "OTHERADMIN", &OtherAdmin(), kLdapNoSuchObject, true},
               {"dora", "ADMIN", &LocalAdmin(), kOk, false}};
  for (const auto& c : cases) {
    const EntryContent entry = UserEntry(c.published, c.issuer, UserKey(1));
    Publish(entry, *c.signer);
    EXPECT_EQ(admin::DeletePublicKeyFromLDAP("dora"), c.status) << c.published << " " << c.issuer;
    const bool remains = slapd_.Search(DnOf(entry)).output.find("pelorinePublicKey") != std::string::npos;
    EXPECT_EQ(remains, c.remains) << c.published << " " << c.issuer;
    if (remains) Withdraw(entry);
  }

  Publish(UserEntry("DORA", "OTHERADMIN", UserKey(1)), OtherAdmin());
  const struct {
    std::string id;
    std::string says;
  } refusals[] = {{"dora", "must differ in more than case and blanks"}, {"d\xf6ra", "must be UTF-8"}};
  for (const auto& r : refusals) {
    ::testing::internal::CaptureStdout();
    const int rc = admin::WritePublicKeyToLDAP(r.id, "ADMIN", UserKey(2).public_key, 819, {}, 0, 0, 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, kOk) << r.id;
    EXPECT_THAT(log, ::testing::HasSubstr(r.says)) << r.id;
  }
}

// Eight programs that ask at once for a user only the directory has all
// get the key: those whose insert comes second read back the first one's.
TEST_F(DirectoryImport, ConcurrentFirstLookUpsAllSucceed) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  Publish(UserEntry("ZOE", "OTHERADMIN", UserKey(1)), OtherAdmin());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char start = 0;
      if (read(go[0], &start, 1) < 0) _exit(2);
      Der key;
      _exit(LookUp("ZOE", key) == kOk && key == UserKey(1).public_key ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(StoredKey("ZOE"), UserKey(1).public_key);
}

// Every refusal of an entry names its reason in the log.
TEST_F(DirectoryImport, RefusedEntriesNameTheirReason) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  const auto upper = [](std::vector<EntryAttribute>& a) {
    for (char& c : ValueOf(a, "pelorinePublicKey")) c = static_cast<char>(std::toupper(c));
  };
  const auto odd = [](std::vector<EntryAttribute>& a) { ValueOf(a, "pelorineLocalCodePage") += "0"; };
  const auto longSignature = [](std::vector<EntryAttribute>& a) {
    ValueOf(a, "pelorineAdminSignature") = std::string(600, 'a');
  };
  // As long as the DER key of 4096 bits, which no record holds.
  const Der bigKey(526, 0x30);
  const Der bigCertificate(directory::kCertificateRoom + 1, 0x30);
  const struct {
    const char* id;
    std::function<void(std::vector<EntryAttribute>&)> change;
    int status;
    const char* says;
  } cases[] = {
      {"UPPER", upper, kUserNotFound, "the value of pelorinePublicKey is not lower-case hexadecimal"},
      {"ODD", odd, kUserNotFound, "the value of pelorineLocalCodePage is not lower-case hexadecimal"},
      {"LONGSIG", longSignature, kUserNotFound, "the value of pelorineAdminSignature is longer than its field"},
      {"BIGKEY", {}, kPublicKeyTooLong, "the public key of <BIGKEY> is 526 bytes"},
      {"BIGCERT", {}, kUserNotFound, "the certificate of <BIGCERT> is longer than"},
  };
  for (const auto& c : cases) {
    EntryContent entry = UserEntry(c.id, "OTHERADMIN", UserKey(1));
    if (std::string(c.id) == "BIGKEY") entry.publicKey = bigKey;
    if (std::string(c.id) == "BIGCERT") entry.certificate = bigCertificate;
    Publish(entry, OtherAdmin(), c.change);
    Der key;
    ::testing::internal::CaptureStdout();
    const int rc = LookUp(c.id, key);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.status) << c.id;
    EXPECT_THAT(log, ::testing::HasSubstr(c.says)) << c.id;
  }
}

// A server that refuses StartTLS is reported as that, not as a failed bind.
TEST_F(DirectoryImport, ARefusedStartTlsIsNamed) {
  StoreDirectoryLogin();
  setenv(directory::kStartTlsSetting, "YES", 1);
  directory::Session session;
  ::testing::internal::CaptureStdout();
  const int rc = directory::OpenAsWriter("Writer", false, session);
  const std::string log = ::testing::internal::GetCapturedStdout();
  unsetenv(directory::kStartTlsSetting);
  EXPECT_NE(rc, kOk);
  EXPECT_THAT(log, ::testing::HasSubstr("Writer:StartTLS refused by the server"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("bind")));
}

// A user imported before vouchers were kept has none, and takes none from
// the directory: an entry of an administrator known here counts only with
// the key she has, whoever signed it, so a partner that re-signs her
// unchanged key cannot take her over. A changed key is refused, whoever
// signs it, until this system's administrator confirms an administrator
// for her: he deletes her, and the next look-up imports her again, vouched
// for by the administrator of her entry.
TEST_F(DirectoryImport, AUserImportedBeforeVouchersWereKeptCannotBeTakenOver) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  KnowAdministrator("THIRDADMIN", ThirdAdmin());
  system_->AddUser("EVE", UserKey(1), kForeignUser, kStatusFromDirectory);
  Publish(UserEntry("EVE", "OTHERADMIN", UserKey(1)), OtherAdmin());
  const struct {
    const char* issuer;
    const KeyPair* signer;
    const KeyPair* key;
    int status;
  } steps[] = {{"THIRDADMIN", &ThirdAdmin(), &UserKey(1), kOk},
               {"THIRDADMIN", &ThirdAdmin(), &UserKey(3), kRefreshIncomplete},
               {"OTHERADMIN", &OtherAdmin(), &UserKey(4), kRefreshIncomplete}};
  for (const auto& step : steps) {
    Replace("EVE", UserEntry("EVE", step.issuer, *step.key), *step.signer);
    EXPECT_EQ(ImportUsersFromLDAP(), step.status) << step.issuer;
    EXPECT_EQ(StoredKey("EVE"), UserKey(1).public_key) << step.issuer;
  }
  EXPECT_THAT(ServerLog(), ::testing::HasSubstr("Refusing the changed key of <EVE> from <THIRDADMIN>"));

  StoreDirectoryLogin();
  const testing::ChildResult deleted =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-d", "EVE", "-t"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  Der key;
  ASSERT_EQ(LookUp("EVE", key), kOk);
  EXPECT_EQ(key, UserKey(4).public_key);
  Replace("EVE", UserEntry("EVE", "OTHERADMIN", UserKey(5)), OtherAdmin());
  EXPECT_EQ(ImportUsersFromLDAP(), kOk);
  EXPECT_EQ(StoredKey("EVE"), UserKey(5).public_key);
}

// One entry of another kind at a user's name stops no refresh: that user
// has no key entry, so hers is gone, and the scan goes on to the next.
TEST_F(DirectoryImport, AnEntryOfAnotherKindAtOneNameRevokesThatUserAloneAndTheScanGoesOn) {
  ImportAliceAndBob();
  ASSERT_EQ(slapd_.Delete(SlapdServer::EntryName("ALICE")).exit_code, 0);
  const testing::ChildResult added = slapd_.Add("dn: " + SlapdServer::EntryName("ALICE") +
                                                "\nobjectClass: person\ncn: ALICE\nsn: odd\n");
  ASSERT_EQ(added.exit_code, 0) << added.output;
  Withdraw(UserEntry("BOB", "OTHERADMIN", UserKey(2)));

  EXPECT_EQ(ImportUsersFromLDAP(), kOk);
  for (const char* id : {"ALICE", "BOB"}) {
    UREC revoked{};
    EXPECT_EQ(system_->User(id, revoked), kUserRevoked) << id;
  }
  const std::string log = ServerLog();
  EXPECT_THAT(log, ::testing::HasSubstr("is no key entry of <ALICE>: taken as none"));
  EXPECT_THAT(log, ::testing::HasSubstr("Directory refresh: 2 users checked, 0 refused, 2 revoked"));
}

// A withdrawal cannot be hidden by an entry at the user's name that is not
// hers: another id the directory folds together with hers, or her exact id
// published by an administrator who did not vouch for her. Either way her
// own entry is gone, and she is revoked.
TEST_F(DirectoryImport, AWithdrawalIsNotHiddenByAnEntryThatIsNotTheUsers) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  KnowAdministrator("THIRDADMIN", ThirdAdmin());
  const struct {
    const char* id;
    const char* published;  // by THIRDADMIN, in good faith, after the withdrawal
  } cases[] = {{"fred", "Fred"}, {"gina", "gina"}};
  for (const auto& c : cases) {
    ImportUser(c.id, UserKey(1));
    Withdraw(UserEntry(c.id, "OTHERADMIN", UserKey(1)));
    Publish(UserEntry(c.published, "THIRDADMIN", UserKey(2)), ThirdAdmin());
  }
  EXPECT_EQ(ImportUsersFromLDAP(), kOk);
  for (const auto& c : cases) {
    UREC revoked{};
    EXPECT_EQ(system_->User(c.id, revoked), kUserRevoked) << c.id;
  }
  EXPECT_THAT(ServerLog(), ::testing::HasSubstr("it is the entry of another name"));
}

// Export messages follow the voucher rule too: another system's
// administrator, known here, cannot re-key a user that OTHERADMIN vouched
// for by a signed export; OTHERADMIN can.
TEST_F(DirectoryImport, AnExportOfAnotherAdministratorChangesNoUserItDidNotVouchFor) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  KnowAdministrator("THIRDADMIN", ThirdAdmin());
  ImportUser("ALICE", UserKey(1));
  const struct {
    const char* signer;
    const KeyPair* key;
    int status;
    const KeyPair* stored;
  } exports[] = {{"THIRDADMIN", &UserKey(5), kNotSignedByUser, &UserKey(1)},
                 {"OTHERADMIN", &UserKey(6), kOk, &UserKey(6)}};
  for (const auto& e : exports) {
    const UREC alice = testing::LocalUserRecord("ALICE", *e.key, 1024);
    Der payload(4096);
    size_t length = 0;
    ASSERT_EQ(ConvUrecToStr(alice, payload, length), kOk);
    payload.resize(length);
    Der message(payload.size() + 4096);
    long messageLength = static_cast<long>(message.size());
    const CERT_OPTIONS none = {0, 3, 0};
    ASSERT_EQ(SignMessage(kAnchorNode, e.signer, "pw", payload.data(), static_cast<long>(payload.size()),
                          message.data(), &messageLength, 16, &none, nullptr, 0),
              kOk);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RegisterFromMsg(kAnchorNode, message.data(), messageLength), e.status) << e.signer;
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(StoredKey("ALICE"), e.stored->public_key) << e.signer;
    if (e.status != kOk) {
      EXPECT_THAT(log, ::testing::HasSubstr("the change by <THIRDADMIN> is set aside"));
    }
  }
}

// The database server's peak resident memory in kB.
long PeakMemoryKb(pid_t pid) {
  const std::string status = testing::FileContents("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// An answer past the bounds is refused before it is read whole: a lying
// server (or one on the path) that answers with a 200 MB value or with
// 100,000 copies of an entry leaves the key server under 64 MB, and the
// users as they were.
TEST_F(DirectoryImport, AnAnswerPastItsBoundsIsRefusedBeforeItFillsTheMemory) {
  const std::vector<Der> before = ImportAliceAndBob();
  constexpr long kBoundKb = 64 * 1024;
  for (const auto mode : {testing::LdapRelay::Mode::kHugeValue, testing::LdapRelay::Mode::kManyCopies}) {
    const testing::LdapRelay relay(slapd_.port(), mode);
    ASSERT_GT(relay.port(), 0);
    setenv(directory::kPortSetting, std::to_string(relay.port()).c_str(), 1);
    system_->Restart();
    EXPECT_EQ(ImportUsersFromLDAP(), kRefreshIncomplete);
    EXPECT_GT(relay.tampered(), 0);
    const long peak = PeakMemoryKb(system_->ServerPid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kBoundKb) << static_cast<int>(mode);
    EXPECT_EQ(Records({"ALICE", "BOB"}), before);
  }
  EXPECT_THAT(ServerLog(), ::testing::HasSubstr("is refused: more than 1 entry, or a message over"));
}

// A refresh tells the truth: when every answer is a referral it checked
// nobody, so it fails, and says how many users it checked, refused and
// revoked; `plr_adm -i -r` ends non-zero with it.
TEST_F(DirectoryImport, ARefreshThatCheckedNobodyFailsAndCountsTheUsers) {
  const std::vector<Der> before = ImportAliceAndBob();
  StoreDirectoryLogin();
  const testing::LdapRelay relay(slapd_.port(), testing::LdapRelay::Mode::kReferral);
  setenv(directory::kPortSetting, std::to_string(relay.port()).c_str(), 1);
  system_->Restart();
  EXPECT_EQ(ImportUsersFromLDAP(), kRefreshIncomplete);
  EXPECT_THAT(ServerLog(), ::testing::HasSubstr("Directory refresh: 0 users checked, 2 refused, 0 revoked"));
  const testing::ChildResult refreshed =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-i", "-r"});
  EXPECT_NE(refreshed.exit_code, 0) << refreshed.output;
  EXPECT_THAT(refreshed.output, ::testing::HasSubstr(ErrorMsg(kRefreshIncomplete)));
  EXPECT_EQ(Records({"ALICE", "BOB"}), before);
}

// A look-up that found the directory silent is not repeated for a while:
// the next look-up of an unknown id fails at once, not after the
// directory's whole time limit again.
TEST_F(DirectoryImport, ALookUpRemembersADirectoryThatDidNotAnswer) {
  const testing::SilentListener listener;
  ASSERT_GT(listener.port(), 0);
  setenv(directory::kPortSetting, std::to_string(listener.port()).c_str(), 1);
  Der key;
  EXPECT_EQ(LookUp("NEWCOMER", key), kUserNotFound);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LookUp("NEWCOMER", key), kUserNotFound);
  EXPECT_EQ(LookUp("STRANGER", key), kUserNotFound);
  // The directory's time limit is 10 s an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// An id longer than a record holds (47 characters) is refused, even from an
// entry that an administrator known here signed.
TEST_F(DirectoryImport, AnIdOverFortySevenCharactersIsNotImported) {
  KnowAdministrator("OTHERADMIN", OtherAdmin());
  const std::string id(48, 'L');
  EntryContent content = UserEntry(std::string_view(id).substr(0, 47), "OTHERADMIN", UserKey(1));
  PLRPUBLICKEYATTRIBUTES record;
  ASSERT_EQ(directory::AttributeRecord(content, record), kOk);
  record.SubjectName[47] = 'L';
  content.name = AsBytes(id);
  directory::EntrySignatures signatures;
  ASSERT_EQ(directory::SignEntry(record, OtherAdmin().private_key, 1024, signatures), kOk);
  const testing::ChildResult added =
      slapd_.Add(testing::Ldif(DnOf(content), directory::EntryAttributes(content, record, signatures)));
  ASSERT_EQ(added.exit_code, 0) << added.output;

  Der key;
  EXPECT_EQ(LookUp(id, key), kUserNotFound);
  UREC none{};
  EXPECT_EQ(system_->User(id, none), kUserNotFound);
  EXPECT_EQ(system_->User(id.substr(0, 47), none), kUserNotFound);
}

// What the administration program says is what happened: a directory
// without the users' container is named as that, and a withdrawal that
// left another system's entry as it is does not report a deletion.
TEST_F(DirectoryImport, MessagesSayWhatHappened) {
  ImportAliceAndBob();
  StoreDirectoryLogin();
  system_->AddUser("dora", UserKey(1), kLocalUser, kStatusPublished);
  Publish(UserEntry("DORA", "OTHERADMIN", UserKey(2)), OtherAdmin());
  const testing::ChildResult withdrawn =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-d", "dora"});
  EXPECT_THAT(withdrawn.output, ::testing::HasSubstr("is not this system's: it is left as it is"));
  EXPECT_THAT(withdrawn.output, ::testing::Not(::testing::HasSubstr("successfully deleted in LDAP")));
  EXPECT_THAT(withdrawn.output, ::testing::HasSubstr("has no entry of this system in the LDAP repository"));

  setenv(directory::kSuffixSetting, "dc=exmaple,dc=com", 1);
  system_->Restart();
  const testing::ChildResult refreshed =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-i", "-r"});
  EXPECT_NE(refreshed.exit_code, 0);
  EXPECT_THAT(refreshed.output, ::testing::HasSubstr("check PELORINE_LDAP_SUFFIX"));
  EXPECT_THAT(refreshed.output, ::testing::Not(::testing::HasSubstr("environmental variable")));
}

// The directory over TLS: a server with a certificate of its own for
// 127.0.0.1, which this process and its programs trust.
class DirectoryImportOverTls : public DirectoryImport {
 protected:
  void SetUp() override {
    slapd_.UseTls();
    DirectoryImport::SetUp();
  }
};

// With PELORINE_LDAP_STARTTLS=YES every connection starts TLS, readers'
// too: an attacker on the path who answers reads with "no such entry"
// cannot read or answer any more, and revokes nobody. Without it, he
// revokes every user he is asked about.
TEST_F(DirectoryImportOverTls, StartTlsKeepsAnAttackerOnThePathFromAnsweringReads) {
  const std::vector<Der> before = ImportAliceAndBob();
  std::string container;
  ASSERT_EQ(directory::ContainerDN(container), kOk);
  const testing::LdapRelay relay(slapd_.port(), testing::LdapRelay::Mode::kForgeMissing, container);
  setenv(directory::kPortSetting, std::to_string(relay.port()).c_str(), 1);
  setenv(directory::kStartTlsSetting, "YES", 1);
  system_->Restart();
  EXPECT_EQ(ImportUsersFromLDAP(), kOk);
  EXPECT_EQ(Records({"ALICE", "BOB"}), before);
  EXPECT_EQ(relay.tampered(), 0);

  unsetenv(directory::kStartTlsSetting);
  system_->Restart();
  EXPECT_EQ(ImportUsersFromLDAP(), kOk);
  EXPECT_GT(relay.tampered(), 0);
  UREC revoked{};
  EXPECT_EQ(system_->User("ALICE", revoked), kUserRevoked);
}

// A server certificate that is not trusted is named as that, not as a
// server that could not be reached.
TEST_F(DirectoryImportOverTls, ARefusedCertificateIsNamed) {
  StoreDirectoryLogin();
  const std::string stranger = system_->dir().File("stranger.pem");
  const testing::ChildResult made = testing::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=stranger", "-keyout",
       system_->dir().File("stranger.key"), "-out", stranger});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const testing::ChildResult checked =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-u"}, {},
                          {std::string(directory::kStartTlsSetting) + "=YES", "LDAPTLS_CACERT=" + stranger});
  EXPECT_THAT(checked.output, ::testing::HasSubstr("Reason: TLS with the server failed"));
  EXPECT_THAT(checked.output, ::testing::Not(::testing::HasSubstr("could not be opened")));
}

}  // namespace
}  // namespace guard
