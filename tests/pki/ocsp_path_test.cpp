// OCSP checking against someone on the path between the system and its
// responder who also sends messages: a relay the test controls sits in front
// of the OpenSSL responder, passes on, holds back or replays answers, and
// strangers' messages carry genuine chains. What the system learnt of a
// revocation stays learnt; strangers cost no exchange; a responder whose
// certificate was revoked vouches for nothing; the time-out is kept to the
// millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keystore/records.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/ocsp_responder.h"
#include "tests/pki/ocsp_fixture.h"
#include "tests/pki/ocsp_relay.h"

namespace guard {
namespace {

using testing::Der;
using testing::KeyPairFor;
using testing::Now;
using testing::OcspAnswerSpec;
using testing::OcspIndexEntry;
using testing::OcspRelay;
using testing::OcspResponderProcess;
using testing::OcspResponderSpec;
using testing::PkiSystem;
using namespace testing::ocsp;
using namespace std::chrono_literals;

const int kUnreachable = certs::StatusOf(certs::Fault::kOcspUnreachable);
const int kUnverified = certs::StatusOf(certs::Fault::kOcspUnverified);

// `der` with the length of its outermost SEQUENCE written in `zeros` more
// bytes, each a leading zero: BER that OpenSSL reads as the same
// certificate, whose signature still verifies, as it covers only what lies
// inside.
Der ReEncoded(const Der& der, int zeros) {
  const size_t lengthBytes = der.at(1) & 0x7f;
  Der out;
  // Room for all of it up front, which also keeps an optimised build's
  // bounds warning about the growing copies quiet.
  out.reserve(der.size() + static_cast<size_t>(zeros));
  out.push_back(der[0]);
  out.push_back(static_cast<uint8_t>(0x80 | (lengthBytes + static_cast<size_t>(zeros))));
  out.insert(out.end(), static_cast<size_t>(zeros), 0);
  out.insert(out.end(), der.begin() + 2, der.end());
  return out;
}

// The responder of the minted PKI on loopback, behind the relay.
class OcspPath : public Ocsp {
 protected:
  void SetUp() override {
    Ocsp::SetUp();
    ASSERT_TRUE(relay_.Start(0));
  }

  // Starts the responder (again) with what `spec` says, CAROL as given.
  void Respond(OcspResponderSpec spec, bool carolRevoked) {
    spec.index.push_back({Minted().carol, carolRevoked});
    ASSERT_TRUE(responder_.Start(spec)) << responder_.Log();
    relay_.RelayTo(responder_.port());
  }
  void Respond(bool carolRevoked) { Respond(ResponderSpec(0), carolRevoked); }

  // An answer that CAROL is good, without a nonce, as anyone may ask the
  // responder for one; then CAROL is revoked, a second later, so that her
  // revocation comes with a later thisUpdate.
  Der TakeGoodThenRevokeCarol() {
    Respond(false);
    const Der good = responder_.AskWithoutNonce(Minted().carol, Minted().inter.der());
    EXPECT_FALSE(good.empty()) << responder_.Log();
    std::this_thread::sleep_for(1100ms);
    Respond(true);
    return good;
  }

  // The settings of a check through the relay, with a maximum age that lets
  // any replayed answer pass on its age: what stops a replay here is not
  // the age bound.
  Settings ThroughRelay(const char* retention) {
    Settings settings = Checking(relay_.Url(), retention);
    settings["MAX_AGE"] = "86400";
    return settings;
  }

  OcspResponderProcess responder_{system_.dir().path()};
  OcspRelay relay_;
};

TEST_F(OcspPath, AStrangerCarryingAGenuineChainEncodedAnewCostsNoExchangeAndNoRoomAndARevocationStays) {
  const Pki& p = Minted();
  // MALLORY, a user of the stranger's own system, signs messages that carry
  // ALICE's genuine chain, her certificate encoded another way in each.
  PkiSystem stranger;
  stranger.AddUser("MALLORY", KeyPairFor(1024, kOtherKey), kLocalUser);
  std::vector<Der> flood;
  for (int zeros = 1; zeros <= 20; ++zeros)
    flood.push_back(testing::SignCarrying(stranger, "MALLORY", {ReEncoded(p.alice, zeros), p.inter.der(), p.root.der()},
                                          "flood"));
  const Der good = TakeGoodThenRevokeCarol();
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(ThroughRelay("300"), opts), kOk);
  ASSERT_EQ(CheckUser("CAROL"), kOcspRevoked);
  const size_t asked = relay_.Requests();
  const size_t kept = ProcessAnswerCache().Entries();
  for (const Der& msg : flood) EXPECT_EQ(testing::Open(system_, msg), kNotSignedByUser);
  EXPECT_EQ(relay_.Requests(), asked) << "a stranger's message cost a responder exchange";
  EXPECT_EQ(ProcessAnswerCache().Entries(), kept) << "a stranger's message took room among the answers";
  relay_.Replay(good);
  system_.Use();
  EXPECT_EQ(CheckUser("CAROL"), kOcspRevoked);
}

TEST_F(OcspPath, ACertificateEncodedManyWaysIsOneCertificateAskedAboutOnce) {
  const Pki& p = Minted();
  Respond(false);
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(ThroughRelay("300"), opts), kOk);
  for (int zeros = 0; zeros <= 8; ++zeros) {
    SCOPED_TRACE(zeros);
    EXPECT_EQ(CheckCarried({zeros == 0 ? p.alice : ReEncoded(p.alice, zeros), p.inter.der(), p.root.der()}, opts),
              kOcspNoAnswer);
  }
  EXPECT_EQ(relay_.Requests(), 3u) << "the root, the intermediate and ALICE, once each";
  EXPECT_EQ(ProcessAnswerCache().Entries(), 3u);
}

TEST_F(OcspPath, ARevocationSeenStaysSeenPastItsAnswerAndAnOlderGoodAnswerReplayedNeverCounts) {
  struct Case {
    const char* retention;
    std::chrono::milliseconds wait;  // before the last check: past the revoked answer's retention
  } cases[] = {{"2", 3000ms}, {"0", 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention);
    ProcessAnswerCache().Clear();
    relay_.Replay({});
    const Der good = TakeGoodThenRevokeCarol();
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(ThroughRelay(c.retention), opts), kOk);
    EXPECT_EQ(CheckUser("CAROL"), kOcspRevoked);
    relay_.Replay(good);
    EXPECT_EQ(CheckUser("CAROL"), kOcspRevoked) << "while the revoked answer is kept";
    std::this_thread::sleep_for(c.wait);
    EXPECT_EQ(CheckUser("CAROL"), kOcspRevoked) << "once it is not";
  }
}

TEST_F(OcspPath, WithTheNonceRequiredOnlyAnAnswerToTheRequestItselfCounts) {
  const Pki& p = Minted();
  Respond(false);
  // Anyone may take an answer without a nonce; this one is fresh.
  const Der taken = responder_.AskWithoutNonce(p.alice, p.inter.der());
  ASSERT_FALSE(taken.empty()) << responder_.Log();
  struct Case {
    const char* what;
    const char* required;  // nullptr: unset
    bool replayed;
    int status;
  } cases[] = {
      {"not required, the taken answer", nullptr, true, kOcspNoAnswer},
      {"required, the taken answer", "YES", true, kUnverified},
      {"required, the responder's own answers", "yes", false, kOcspNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_.Replay(c.replayed ? taken : Der{});
    Settings settings = Checking(relay_.Url());
    if (c.required != nullptr) settings["REQUIRE_NONCE"] = c.required;
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(settings, opts), kOk);
    EXPECT_EQ(CheckUser("ALICE"), c.status);
  }
}

TEST_F(OcspPath, AResponderWhoseCertificateARegisteredCrlListsVouchesForNothing) {
  const Pki& p = Minted();
  Respond(true);
  // Whoever took the responder's key signs that CAROL is good.
  OcspAnswerSpec forged;
  forged.cert = p.carol;
  forged.issuer = p.inter.der();
  forged.signerCert = p.responder;
  forged.signerKey = KeyPairFor(1024, kResponderKey).private_key;
  forged.nextUpdate = Now() + 3600;
  relay_.Replay(testing::OcspAnswer(forged));
  POCSP_OPTS opts = nullptr;
  ::testing::internal::CaptureStdout();
  const int init = Init(Checking(relay_.Url()), opts);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(init, kOk);
  EXPECT_NE(logged.find("\"C = US, O = Minted, CN = OCSP Responder\" (issued by \"C = US, O = Minted, CN = OCSP "
                        "Root\") is delegated (OCSPSigning) without id-pkix-ocsp-nocheck"),
            std::string::npos)
      << logged;
  EXPECT_EQ(CheckUser("CAROL"), kOcspNoAnswer) << "nothing tells the forged answer from a true one";
  // The administrator registers the root's CRL that lists the responder.
  ASSERT_EQ(system_.RegisterCrl(p.root.Crl({4}, Now() - 60, Now() + testing::kDay), 0), kOk);
  ASSERT_EQ(Init(Checking(relay_.Url()), opts), kOk);
  EXPECT_EQ(CheckUser("CAROL"), kUnverified);
  EXPECT_EQ(CheckUser("ALICE"), kUnverified) << "no answer of it counts";

  // A CA that answers for itself is no delegated responder.
  Settings byTheCa = Checking(relay_.Url());
  byTheCa["RESPONSE_CERT"] = "cn=OCSP Intermediate,o=Minted,c=US";
  ::testing::internal::CaptureStdout();
  const int again = Init(byTheCa, opts);
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(again, kOk);
  EXPECT_EQ(quiet.find("id-pkix-ocsp-nocheck"), std::string::npos) << quiet;
}

TEST_F(OcspPath, EachExchangeHasTheWholeTimeOutToTheMillisecond) {
  Respond(false);
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    int status;
  } cases[] = {
      {"every answer 1.3 s late, time-out 2 s", 1300ms, kOcspNoAnswer},
      {"every answer 2.6 s late, time-out 2 s", 2600ms, kUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_.Delay(c.delay);
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(Checking(relay_.Url()), opts), kOk);
    ASSERT_EQ(opts->responder->timeout, 2);
    EXPECT_EQ(CheckUser("ALICE"), c.status);
  }
}

TEST_F(OcspPath, AStrangersOwnChainIsAskedAboutOnceItsSignatureVerifiesAndARevokedStrangerIsNeverRegistered) {
  const Pki& p = Minted();
  constexpr int kErinKey = 140, kFrankKey = 141;
  const Der erin = Pki::Leaf(p.inter, "ERIN", 20, kErinKey);
  const Der frank = Pki::Leaf(p.inter, "FRANK", 21, kFrankKey);
  OcspResponderSpec spec = ResponderSpec(0);
  spec.index.push_back(OcspIndexEntry{erin, true});
  spec.index.push_back(OcspIndexEntry{frank, false});
  Respond(spec, false);
  PkiSystem stranger;
  stranger.AddUser("ERIN", KeyPairFor(1024, kErinKey), kLocalUser);
  stranger.AddUser("FRANK", KeyPairFor(1024, kFrankKey), kLocalUser);
  struct Case {
    const char* signer;
    Der msg;
    int status;
  } cases[] = {
      {"ERIN", testing::SignCarrying(stranger, "ERIN", {erin, p.inter.der(), p.root.der()}, "from ERIN"),
       kOcspRevoked},
      {"FRANK", testing::SignCarrying(stranger, "FRANK", {frank, p.inter.der(), p.root.der()}, "from FRANK"), kOk},
  };
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking(relay_.Url()), opts), kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer);
    const size_t asked = relay_.Requests();
    EXPECT_EQ(testing::Open(system_, c.msg), c.status);
    EXPECT_EQ(relay_.Requests() - asked, 3u) << "the root, the intermediate and the signer";
    UREC user{};
    EXPECT_EQ(system_.User(c.signer, user), c.status == kOk ? kOk : kUserNotFound);
  }
}

}  // namespace
}  // namespace guard
