// Registration of certificates and CRLs: what lands in which database, the
// replacement rules, the mapping and the foreign user a certificate makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/status.h"
#include "pki/cert_context.h"
#include "pki/databases.h"
#include "pki/mapping.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "tests/pki/pki_system.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using testing::Authority;
using testing::CertSpec;
using testing::Der;
using testing::kDay;
using testing::KeyPairFor;
using testing::Now;
using testing::Subject;

const Subject kRootName = {{"C", "US"}, {"O", "Minted"}, {"CN", "Registration Root"}};

// Made once, on first use, and shared by all tests of the process, so that every UserCert has the
// same issuer and key.
const Authority& Root() {
  static const Authority root = Authority::Root({kRootName, 1}, 103);
  return root;
}

// The common name goes last, after the parts in `rest`. All these certificates carry one public
// key, so they differ only in subject, serial number and validity.
Der UserCert(const std::string& cn, long serial, int64_t notBefore, int64_t notAfter, const Subject& rest = {}) {
  Subject subject = rest;
  subject.push_back({"CN", cn});
  return Root().Issue({subject, serial, notBefore, notAfter}, KeyPairFor(1024, 3).public_key);
}

// The framework makes a new fixture for each test, and so a new system. Tests that loop over cases
// use RegistrationRules instead and make a system per case.
class Registration : public ::testing::Test {
 protected:
  testing::PkiSystem system_;
};

TEST_F(Registration, AUserAndACaCertificateFillBothDatabasesTheMappingAndTheUserDatabase) {
  // The files go; registration makes them again.
  std::filesystem::remove(system_.dir().File(kUntrustedFile));
  std::filesystem::remove(system_.dir().File(kTrustedFile));
  const Der carol = UserCert("CAROL", 21, Now() - kDay, Now() + 30 * kDay);
  ASSERT_EQ(system_.Register(Root().der(), 1, kIssuerCertificate), kOk);
  ASSERT_EQ(system_.Register(carol, 0, kUserCertificate), kOk);
  // The root was registered with trust flag 1 and is in both databases; CAROL's, with 0, is in the
  // untrusted one only.
  EXPECT_EQ(system_.Stored(true), std::vector<Der>{Root().der()});
  EXPECT_EQ(system_.Stored(false), (std::vector<Der>{Root().der(), carol}));

  const Der subject = testing::SubjectOf(carol);
  // One mapping is kept under the hash of the subject and one under the hash of the user name,
  // alike except for those key bytes. Register passed 0 for the name attribute, yet 1 is what gets
  // recorded.
  EXPECT_EQ(system_.StoredMapping(testing::Sha1(subject)),
            testing::MappingArea(testing::Sha1(subject), subject, "CAROL", 1, 0));
  EXPECT_EQ(system_.StoredMapping(testing::Sha1("CAROL")),
            testing::MappingArea(testing::Sha1("CAROL"), subject, "CAROL", 1, 0));
  // The root is an issuer's certificate: no mapping.
  EXPECT_FALSE(system_.StoredMapping(testing::Sha1(testing::SubjectOf(Root().der()))));

  pki::CertObject cert;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), carol, cert), kOk);
  ASSERT_EQ(BuildUserRecordFromCertBag(system_.ctx(), cert.get(), 0), kOk);
  UREC user{};
  ASSERT_EQ(system_.User("CAROL", user), kOk);
  // A foreign user has a public key and no private one: the private key length is 0 and the public
  // key is the certificate's.
  EXPECT_EQ(user.uType, kForeignUser);
  EXPECT_EQ(user.pkiStatus, 1);
  EXPECT_EQ(user.priv_klen, 0);
  EXPECT_EQ(user.rsaModulusSize, 1024);
  EXPECT_EQ(user.userNameAVA, 1);
  EXPECT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), KeyPairFor(1024, 3).public_key);
  EXPECT_EQ(Der(user.userIDHash, user.userIDHash + 20), testing::Sha1("CAROL"));
  EXPECT_EQ(Der(user.distinguishedNameHash, user.distinguishedNameHash + 20), testing::Sha1(subject));

  // Another process finds the certificate by the user name.
  const testing::ChildResult child = testing::RunInChild([&] {
    // The child makes a context and binding of its own instead of using the parent's. It exits
    // with 2 when that fails, 0 when the certificate found is CAROL's and 1 otherwise.
    CERTC_CTX ctx = nullptr;
    SERVICE db = nullptr;
    if (C_InitializeCertC(nullptr, nullptr, 0, &ctx) != kOk || RegisterDefaultDBs(&ctx, &db, 0) != kOk) return 2;
    Der found(4096);
    unsigned char* at = found.data();
    unsigned int len = static_cast<unsigned int>(found.size());
    const int rc = RetrieveCertificate(ctx, "CAROL", nullptr, 0, 0, db, &at, &len);
    found.resize(len);
    C_UnbindService(&db);
    C_FinalizeCertC(&ctx);
    return rc == kOk && found == carol ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(RegistrationRules, ACertificateOfTheSameIssuerAndSerialReplacesOnlyAnOlderOne) {
  const int64_t now = Now();
  // Valid from yesterday for 30 more days. A second certificate wins only if it ends later and is
  // already valid: an end at 60 days replaces this one, an end at 10 days does not, and neither
  // does an end at 60 days with a start tomorrow.
  const Der current = UserCert("DAVE", 31, now - kDay, now + 30 * kDay);
  struct Case {
    const char* what;
    Der second;
    int trustFlag;
    bool replaced;
  } cases[] = {
      {"the same certificate", current, 0, false},
      {"a later end", UserCert("DAVE", 31, now - kDay, now + 60 * kDay), 0, true},
      {"an earlier end", UserCert("DAVE", 31, now - kDay, now + 10 * kDay), 0, false},
      {"a start tomorrow", UserCert("DAVE", 31, now + kDay, now + 60 * kDay), 0, false},
      {"a later end into both databases", UserCert("DAVE", 31, now - kDay, testing::kEndOfTime), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::PkiSystem system;
    // The issuer's key tells that the two are the same certificate.
    ASSERT_EQ(system.Register(Root().der(), 0, kIssuerCertificate), kOk);
    ASSERT_EQ(system.Register(current, c.trustFlag, kUserCertificate), kOk);
    // A certificate that is passed over still gives kOk, so only the databases' contents tell the
    // cases apart.
    EXPECT_EQ(system.Register(c.second, c.trustFlag, kUserCertificate), kOk);
    const std::vector<Der> expected{c.replaced ? c.second : current};
    EXPECT_EQ(system.Stored(false), (std::vector<Der>{Root().der(), expected.front()}));
    // The root went in with flag 0, so the trusted database holds the user's certificate alone, or
    // nothing.
    EXPECT_EQ(system.Stored(true), c.trustFlag != 0 ? expected : std::vector<Der>{});
  }
}

// Two certificates of different issuer keys are two certificates, whatever
// names and serial numbers they carry: a partner's user whose certificate
// names an intermediate like ours and carries alice's serial number neither
// keeps alice's certificate out nor deletes it, in either order; and nothing
// brought by a message displaces what the administrator registered.
TEST(RegistrationRules, ACertificatesIdentityIsBoundToItsIssuersKey) {
  const Subject ours = {{"O", "audit"}, {"CN", "AUDIT INTERMEDIATE"}};
  // Differs from ours only in letter case and a doubled space, which directory name matching
  // ignores; the two authorities have different keys.
  const Subject theirs = {{"O", "audit"}, {"CN", "AUDIT  intermediate"}};
  const Authority partnerRoot = Authority::Root({{{"CN", "Partner Root"}}, 1}, 104);
  const Authority audit = Root().Subordinate({ours, 2}, 105);
  const Authority partnerAudit = partnerRoot.Subordinate({theirs, 2}, 106);
  const int64_t now = Now();
  const Der alice = audit.Issue({{{"CN", "ALICE"}}, 20, now - kDay, now + 30 * kDay}, KeyPairFor(1024, 3).public_key);
  // Same serial number 20 as alice's, and an end 270 days later. If name and serial number alone
  // made the identity, the later end would let this one replace hers.
  const Der mallory =
      partnerAudit.Issue({{{"CN", "MALLORY"}}, 20, now - kDay, now + 300 * kDay}, KeyPairFor(1024, 4).public_key);
  // Alice's own authority's renewal of her certificate, brought by a message.
  const Der renewed = audit.Issue({{{"CN", "ALICE"}}, 20, now - kDay, now + 60 * kDay}, KeyPairFor(1024, 3).public_key);
  // Registers as a message's certificate would be, with the origin given; system.Register stands
  // for the administrator.
  auto fromMessage = [](testing::PkiSystem& system, const Der& der) {
    pki::CertObject cert;
    EXPECT_EQ(pki::LoadCertificate(system.ctx(), der, cert), kOk);
    return RegisterCertificatesFrom(system.ctx(), cert.get(), 0, kUserCertificate, 0, CERT_ORIGIN_MESSAGE);
  };
  for (bool aliceFirst : {true, false}) {
    SCOPED_TRACE(aliceFirst ? "alice first" : "mallory first");
    testing::PkiSystem system;
    system.AddUser("ALICE", KeyPairFor(1024, 3), kLocalUser);
    for (const Authority* authority : {&Root(), &partnerRoot})
      ASSERT_EQ(system.Register(authority->der(), 1, kIssuerCertificate), kOk);
    for (const Authority* authority : {&audit, &partnerAudit})
      ASSERT_EQ(system.Register(authority->der(), 0, kIssuerCertificate), kOk);
    if (aliceFirst) {
      ASSERT_EQ(system.Register(alice, 0, kUserCertificate), kOk);
    }
    ASSERT_EQ(fromMessage(system, mallory), kOk);
    if (!aliceFirst) {
      ASSERT_EQ(system.Register(alice, 0, kUserCertificate), kOk);
    }
    // Same issuer key and serial number as alice's and an end 30 days later, which would replace
    // hers if the administrator registered it. Coming from a message it is passed over, still with
    // kOk.
    ASSERT_EQ(fromMessage(system, renewed), kOk);
    const std::vector<Der> stored = system.Stored(false);
    // Both certificates with serial number 20 are stored side by side, and the renewal is absent.
    EXPECT_NE(std::find(stored.begin(), stored.end(), alice), stored.end());
    EXPECT_NE(std::find(stored.begin(), stored.end(), mallory), stored.end());
    EXPECT_EQ(std::find(stored.begin(), stored.end(), renewed), stored.end());
    std::vector<uint8_t> hers;
    // The lookup by name has to give the very certificate the administrator registered, not just
    // one for ALICE.
    ASSERT_EQ(StoredCertificate(system.ctx(), "ALICE", {}, hers), kOk);
    EXPECT_EQ(hers, alice);
  }
}

TEST_F(Registration, ARenewedCertificateWithAnotherSubjectGetsItsSubjectsMapping) {
  const Der first = UserCert("ERIN", 41, Now() - kDay, Now() + kDay, {{"O", "Old Unit"}});
  // The serial number differs from the first one's, so this is a further certificate and not a
  // replacement; only the common name is shared.
  const Der renewed = UserCert("ERIN", 42, Now() - kDay, Now() + 90 * kDay, {{"O", "New Unit"}});
  ASSERT_EQ(system_.Register(first, 0, kUserCertificate), kOk);
  ASSERT_EQ(system_.Register(renewed, 0, kUserCertificate), kOk);
  const Der newSubject = testing::SubjectOf(renewed);
  // The new subject has a hash of its own, so it gets a new record, while the key made from the
  // name ERIN is already taken by the first certificate.
  EXPECT_EQ(system_.StoredMapping(testing::Sha1(newSubject)),
            testing::MappingArea(testing::Sha1(newSubject), newSubject, "ERIN", 1, 0));
  // The user name's record stays the first one.
  EXPECT_EQ(system_.StoredMapping(testing::Sha1("ERIN")),
            testing::MappingArea(testing::Sha1("ERIN"), testing::SubjectOf(first), "ERIN", 1, 0));
  // The user's certificate is the one valid longest.
  pki::Binding db;
  SERVICE bound = nullptr;
  CERTC_CTX ctx = system_.ctx();
  ASSERT_EQ(RegisterDefaultDBs(&ctx, &bound, 0), kOk);
  db.reset(bound);
  Der found(4096);
  unsigned char* at = found.data();
  unsigned int len = static_cast<unsigned int>(found.size());
  // No user name is given here: the search goes by the subject's bytes. `len` is the buffer's
  // capacity going in and the certificate's length coming out.
  ASSERT_EQ(RetrieveCertificate(ctx, nullptr, newSubject.data(), static_cast<unsigned int>(newSubject.size()), 0,
                                db.get(), &at, &len),
            kOk);
  found.resize(len);
  EXPECT_EQ(found, renewed);
}

TEST(RegistrationRules, OnlyTheIssuersNewestCrlIsKept) {
  const int64_t now = Now();
  const Der crl = Root().Crl({5}, now - kDay, now + kDay);
  const Der newer = Root().Crl({5, 6}, now, now + 2 * kDay);
  const Der older = Root().Crl({}, now - 2 * kDay, now);
  // The last update alone decides. This one has the same last update as `crl`, so it is not taken,
  // although it lists another serial number and runs two days longer.
  const Der sameTime = Root().Crl({7}, now - kDay, now + 3 * kDay);
  struct Case {
    const char* what;
    Der second;
    bool replaced;
  } cases[] = {{"newer", newer, true}, {"older", older, false}, {"same last update", sameTime, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::PkiSystem system;
    ASSERT_EQ(system.Register(Root().der(), 1, kIssuerCertificate), kOk);
    ASSERT_EQ(system.RegisterCrl(crl, 1), kOk);
    // Runs in a child process so that the log output can be caught and searched.
    const testing::ChildResult logged = testing::RunInChild([&] { return system.RegisterCrl(c.second, 1); });
    EXPECT_EQ(logged.exit_code, 0);
    // The bypass message has to appear exactly when the second CRL is not taken; the exit code is
    // 0 either way.
    EXPECT_EQ(logged.output.find("registration bypassed") != std::string::npos, !c.replaced);
    // The same call once more, in this process: repeating it gives kOk and must leave one CRL in
    // each database.
    EXPECT_EQ(system.RegisterCrl(c.second, 1), kOk);
    const std::vector<Der> expected{c.replaced ? c.second : crl};
    EXPECT_EQ(system.StoredCrls(false), expected);
    EXPECT_EQ(system.StoredCrls(true), expected);
  }
}

TEST_F(Registration, ALocalUsersNameIsNotTakenByACertificate) {
  system_.AddUser("FRANK", KeyPairFor(1024, 4), kLocalUser);
  pki::CertObject cert;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), UserCert("FRANK", 51, Now() - kDay, Now() + kDay), cert), kOk);
  // The two ways in answer differently for a name held by a local user: building the record from a
  // bag warns and returns 0, while registering the owner returns an error.
  const testing::ChildResult logged =
      testing::RunInChild([&] { return BuildUserRecordFromCertBag(system_.ctx(), cert.get(), 0); });
  EXPECT_EQ(logged.exit_code, 0);
  EXPECT_NE(logged.output.find("Warning: User <FRANK> already exists - update bypassed"), std::string::npos);
  EXPECT_EQ(RegisterCertificateOwner(system_.ctx(), cert.get(), 0), kInvalidUpdateRequest);
  UREC user{};
  ASSERT_EQ(system_.User("FRANK", user), kOk);
  EXPECT_EQ(user.uType, kLocalUser);
  // The user's key comes from seed 4 and the certificate's from seed 3, so a record that had been
  // overwritten would show here.
  EXPECT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), KeyPairFor(1024, 4).public_key);
}

TEST_F(Registration, ANameLongerThanAUserIdIsRefusedAndNothingStored) {
  // A name cut to 47 characters would be another name than the mapping's.
  const std::string name(60, 'G');
  const Der cert = UserCert(name, 61, Now() - kDay, Now() + kDay);
  // The name has 60 characters. The refusal comes before anything is stored, as the empty database
  // at the end shows.
  EXPECT_EQ(system_.Register(cert, 0, kUserCertificate), kInputTooLong);
  pki::CertObject object;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), cert, object), kOk);
  EXPECT_EQ(BuildUserRecordFromCertBag(system_.ctx(), object.get(), 0), kInputTooLong);
  UREC user{};
  // Looks for the first 47 characters, the name under which a cut record would have been stored.
  EXPECT_EQ(system_.User(name.substr(0, 47), user), kUserNotFound);
  MappingRecord mapping;
  EXPECT_EQ(RetrieveMappingRecord(name, {}, mapping), kMappingRecordNotFound);
  EXPECT_TRUE(system_.Stored(false).empty());
}

TEST_F(Registration, APublicKeyOver512BytesIsRefused) {
  const Der& spki = testing::LargePublicKey();
  // Without a key above the limit, the refusal below would prove nothing, so the size is asserted
  // first.
  ASSERT_GT(spki.size(), 512u);
  pki::CertObject cert;
  // Loading accepts the large key; it is the building of the user record that refuses it, and no
  // user HUGE is left behind.
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), Root().Issue({{{"CN", "HUGE"}}, 71}, spki), cert), kOk);
  EXPECT_EQ(BuildUserRecordFromCertBag(system_.ctx(), cert.get(), 0), kPublicKeyTooLong);
  UREC user{};
  EXPECT_EQ(system_.User("HUGE", user), kUserNotFound);
}

}  // namespace
}  // namespace guard
