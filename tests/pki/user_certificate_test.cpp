// A user's certificate is a certificate of the key in the user's record:
// another certificate under her name (a look-alike brought in beside
// something else, or the certificate of a key she no longer has) is never
// taken for hers, whether her chain is embedded, validated or asked about by
// OCSP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/chain.h"
#include "pki/ocsp_settings.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "protect/envelope.h"
#include "protect/revocation.h"
#include "protect/sign.h"
#include "tests/pki/ocsp_pki.h"
#include "tests/pki/ocsp_responder.h"
#include "tests/pki/pki_system.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::kDay;
using testing::KeyPairFor;
using testing::Now;
using testing::PkiSystem;
using testing::Subject;

const Subject kAliceName = {{"O", "Minted"}, {"CN", "ALICE"}};
constexpr int kAliceKey = 170;
constexpr int kOtherKey = 171;

const Authority& Root() {
  static const Authority root = Authority::Root({{{"CN", "User Certificate Root"}}, 1}, 172);
  return root;
}

// Alice's genuine certificate, and a look-alike: her subject, another key,
// valid longer, from an authority nobody trusts.
const Der& Genuine() {
  static const Der der = Root().Issue({kAliceName, 10, Now() - kDay, Now() + 30 * kDay}, KeyPairFor(1024, kAliceKey).public_key);
  return der;
}
const Der& LookAlike() {
  static const Der der = Authority::Root({{{"CN", "Nobody's Root"}}, 1}, 173)
                             .Issue({kAliceName, 11, Now() - kDay, Now() + 300 * kDay}, KeyPairFor(1024, kOtherKey).public_key);
  return der;
}

// The first certificate of a user's chain as GetCertificateChain gives it:
// 0 and the DER, or the status.
int FirstOfChain(PkiSystem& system, const char* user, Der& der) {
  system.Use();
  std::vector<unsigned char> block(16384);
  unsigned char* certificates = block.data();
  unsigned char* table = nullptr;
  long size = static_cast<long>(block.size());
  int count = 0;
  const int rc = GetCertificateChain(system.ctx(), user, nullptr, kTrustItself, kVerifyAll, &certificates, &size,
                                     &table, &count);
  if (rc != kOk) return rc;
  const CERT_TABLE first = GetTableEntry(table);
  der.assign(certificates + first.offset, certificates + first.offset + first.length);
  return kOk;
}

// A system with ALICE, a local user with her key, her certificate and the
// look-alike, brought in as an authority's certificate is (PKCS #12 extra
// certificates, the chain of a stranger's message).
struct AliceSystem {
  AliceSystem() {
    system.AddUser("ALICE", KeyPairFor(1024, kAliceKey), kLocalUser);
    EXPECT_EQ(system.Register(Root().der(), 1, kIssuerCertificate), kOk);
    EXPECT_EQ(system.Register(Genuine(), 0, kUserCertificate, 1), kOk);
    EXPECT_EQ(system.Register(LookAlike(), 0, kIssuerCertificate), kOk);
  }
  PkiSystem system;
};

TEST(UserCertificate, ALookAlikeUnderHerNameIsNeverHerCertificate) {
  AliceSystem alice;
  Der first;
  ASSERT_EQ(FirstOfChain(alice.system, "ALICE", first), kOk);
  EXPECT_EQ(first, Genuine());

  // Her signed messages carry her own certificate, which a receiver trusting
  // her root accepts.
  setenv("PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE", "ALWAYS", 1);
  const std::string text = "from alice";
  Der msg(8192);
  long len = static_cast<long>(msg.size());
  alice.system.Use();
  const int signedRc = SignMessage(kAnchorAppl, "ALICE", "pw", reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<long>(text.size()), msg.data(), &len, 4, nullptr, alice.system.ctx(),
                                   kSignRsaSha1);
  unsetenv("PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE");
  ASSERT_EQ(signedRc, kOk);
  msg.resize(static_cast<size_t>(len));
  PkiSystem receiver;
  ASSERT_EQ(receiver.Register(Root().der(), 1, kIssuerCertificate), kOk);
  EXPECT_EQ(testing::Open(receiver, msg), kOk);
  UREC user{};
  ASSERT_EQ(receiver.User("ALICE", user), kOk);
  EXPECT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), KeyPairFor(1024, kAliceKey).public_key);
}

// A certificate of her own key from an authority nobody trusts, valid
// longer, is not hers either: the one that reaches a trust anchor is what her
// messages carry.
TEST(UserCertificate, OfHerKeysCertificatesTheOneThatReachesATrustAnchorIsHers) {
  AliceSystem alice;
  const Der untrusted = Authority::Root({{{"CN", "Nobody's Root"}}, 1}, 173)
                            .Issue({kAliceName, 12, Now() - kDay, Now() + 300 * kDay},
                                   KeyPairFor(1024, kAliceKey).public_key);
  ASSERT_EQ(alice.system.Register(untrusted, 0, kIssuerCertificate), kOk);
  Der first;
  ASSERT_EQ(FirstOfChain(alice.system, "ALICE", first), kOk);
  EXPECT_EQ(first, Genuine());
}

TEST(UserCertificate, AUserWhoseKeyNoStoredCertificateCarriesHasNoCertificate) {
  struct Case {
    const char* what;
    const testing::KeyPair* recorded;  // nullptr: no user record
  };
  static const testing::KeyPair kRevoked;  // no keys
  const Case cases[] = {
      {"only the look-alike's subject matches", &KeyPairFor(1024, kAliceKey)},
      {"a revoked user", &kRevoked},
      {"no user record", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiSystem system;
    if (c.recorded) system.AddUser("ALICE", *c.recorded, kLocalUser);
    ASSERT_EQ(system.Register(LookAlike(), 0, kUserCertificate, 1), kOk);
    Der first;
    EXPECT_EQ(FirstOfChain(system, "ALICE", first), kCertificateNotFound);
  }
}

using namespace testing::ocsp;

// ALICE, a user of another system, first with the key of her minted
// certificate, which the responder reports revoked, then renewed with a new
// key in a certificate the responder reports good.
class RenewedKey : public ::testing::Test {
 protected:
  static constexpr int kNewKey = 174;

  void SetUp() override {
    const Pki& p = Minted();
    renewed_ = p.inter.Issue({{{"C", "US"}, {"O", "Minted"}, {"CN", "ALICE"}}, 20, Now() - kDay, Now() + 60 * kDay},
                             KeyPairFor(1024, kNewKey).public_key);
    ASSERT_EQ(system_.Register(p.root.der(), 1, kIssuerCertificate), kOk);
    for (const Der* cert : {&p.inter.der(), &p.responder})
      ASSERT_EQ(system_.Register(*cert, 0, kIssuerCertificate), kOk);
    system_.AddUser("ALICE", KeyPairFor(1024, kAlice), kForeignUser);
    ASSERT_EQ(system_.Register(p.alice, 0, kUserCertificate, 1), kOk);
    // The renewed certificate arrives on its own, before her new key.
    ASSERT_EQ(system_.Register(renewed_, 0, kIssuerCertificate), kOk);

    testing::OcspResponderSpec spec = ResponderSpec(0);
    for (testing::OcspIndexEntry& entry : spec.index)
      if (entry.cert == p.alice) entry.revoked = true;
    spec.index.push_back({renewed_, false});
    ASSERT_TRUE(responder_.Start(spec)) << responder_.Log();
    Apply(Checking(responder_.Url()));
  }
  void TearDown() override { Apply({}); }

  // The OCSP answer for ALICE and her envelope's status, on a fresh data area.
  void Check(int ocsp, int envelope) {
    system_.Use();
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(OCSPSrvInit(nullptr, system_.ctx(), &opts, 0), kOk);
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 1), kOk);
    EXPECT_EQ(Revocation().CheckUser("ALICE"), ocsp) << responder_.Log();
    const std::string text = "for alice";
    std::vector<unsigned char> out(4096);
    long outLen = static_cast<long>(out.size());
    EXPECT_EQ(EnvelopeMsg(kAnchorAppl, "ALICE", reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<long>(text.size()), out.data(), &outLen, 4, nullptr, nullptr),
              envelope);
  }

  PkiSystem system_;
  testing::OcspResponderProcess responder_{system_.dir().path()};
  Der renewed_;
};

TEST_F(RenewedKey, OcspAsksAboutTheCertificateOfTheKeyHerRecordHolds) {
  // Her record still holds the old key: its revoked certificate is asked
  // about, not the renewed one of a key she does not use yet.
  Check(kOcspRevoked, kOcspRevoked);
  // Once her record holds the new key, the renewed certificate is asked about.
  pki::CertObject renewed;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), renewed_, renewed), kOk);
  ASSERT_EQ(BuildUserRecordFromCertBag(system_.ctx(), renewed.get(), 1), kOk);
  UREC user{};
  ASSERT_EQ(system_.User("ALICE", user), kOk);
  ASSERT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), KeyPairFor(1024, kNewKey).public_key);
  Check(kOcspNoAnswer, kOk);
}

}  // namespace
}  // namespace guard
