// Revocation checking by OCSP: the settings and the distinguished names they
// give, answers a responder could send (honest, forged, stale), and checks
// against the OpenSSL responder on loopback, through the cache and through
// the protection calls.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "guard_api.h"
#include "keystore/records.h"
#include "pki/cert_context.h"
#include "pki/cert_table.h"
#include "pki/ocsp_cache.h"
#include "pki/ocsp_dn.h"
#include "pki/ocsp_request.h"
#include "pki/ocsp_settings.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_list.h"
#include "platform/certs/cert_name.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/ocsp_responder.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/range_crypt.h"
#include "protect/revocation.h"
#include "protect/sign.h"
#include "tests/pki/loopback_http.h"
#include "tests/pki/ocsp_fixture.h"
#include "tests/pki/ocsp_pki.h"
#include "tests/pki/ocsp_responder.h"
#include "tests/pki/pki_system.h"
#include "tests/support/capability.h"
#include "tests/support/silent_listener.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::ForwardTo;
using testing::LoopbackHttp;
using testing::kDay;
using testing::KeyPairFor;
using testing::Now;
using testing::OcspAnswerSpec;
using testing::OcspIndexEntry;
using testing::OcspResponderProcess;
using testing::OcspResponderSpec;
using testing::Subject;
using namespace testing::ocsp;

// Statuses that the tests expect for faults of the certificate layer. They are taken through
// StatusOf instead of being written as numbers, so the expectations follow that mapping when its
// values change.
const int kUnreachable = certs::StatusOf(certs::Fault::kOcspUnreachable);
const int kBadAnswer = certs::StatusOf(certs::Fault::kOcspBadResponse);
const int kUnverified = certs::StatusOf(certs::Fault::kOcspUnverified);
const int kStale = certs::StatusOf(certs::Fault::kOcspStale);
// In these tests this means that a configured DN, of the responder or of the requestor, has no
// stored certificate.
const int kNotStored = certs::StatusOf(certs::Fault::kNotFound);
// Expected when the certificates a message carried do not lead to a trust anchor.
const int kNoIssuer = certs::StatusOf(certs::Fault::kPathNotFound);

// A responder that has answered all its requests ends soon after.
bool EndsSoon(OcspResponderProcess& responder) {
  // Polls every 10 ms for up to 5 seconds, on the steady clock so that a change of the system time
  // does not matter. Ended() is asked before the deadline is looked at, so a responder that is
  // already gone gives true at once. False tells the caller that fewer requests arrived than the
  // responder was started for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!responder.Ended()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each row gives the settings and what the data area must hold afterwards. Where the expected
// status is not kOk, the loop stops after the status, the initialised bit and the null pointer, so
// the flag, profile and retention of those rows are not compared.
TEST_F(Ocsp, TheSettingsDecideWhetherAndWhereChecksHappen) {
  struct Case {
    const char* what;
    Settings settings;
    int status;
    // Compared as a whole byte. In the rows that succeed with VALICERT the low digit is 6 where a
    // number is given as retention, 0 included, and 5 where the retention is unset or NONE; scope
    // CHANNEL gives a high digit of 6, the default scope one of 5.
    unsigned char flag;
    int profile;
    long retention;
  } cases[] = {
      {"unset", {}, kOk, 0, 0, 0},
      {"none in lower case", {{"REVOCATION_CHECKING", "none"}}, kOk, 0x40, -1, 0},
      {"YES", {{"REVOCATION_CHECKING", "YES"}}, kOcspSettingInvalid, 0, 0, 0},
      {"VALICERT followed by more", {{"REVOCATION_CHECKING", "VALICERTX"}}, kOcspSettingInvalid, 0, 0, 0},
      {"ValiCert, scope unset", {{"REVOCATION_CHECKING", "ValiCert"}, {"RESPONSE_CERT", kResponderDn}}, kOk, 0x55, 1,
       0},
      {"scope CHANNEL, retention 0",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"SCOPE", "channel"}, {"RESPONSE_CERT", kResponderDn},
        {"CACHE_RETENTION", "0"}},
       kOk, 0x66, 1, 0},
      {"scope other", {{"REVOCATION_CHECKING", "VALICERT"}, {"SCOPE", "LOCAL"}, {"RESPONSE_CERT", kResponderDn}},
       kOcspSettingInvalid, 0, 1, 0},
      {"no response certificate", {{"REVOCATION_CHECKING", "VALICERT"}}, kOcspSettingInvalid, 0, 1, 0},
      {"retention 99999",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"CACHE_RETENTION", "99999"}}, kOk,
       0x56, 1, 99999},
      {"retention NONE",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"CACHE_RETENTION", "NONE"}}, kOk,
       0x55, 1, 0},
      {"retention 123456",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"CACHE_RETENTION", "123456"}},
       kOcspSettingInvalid, 0, 1, 0},
      {"retention 12a",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"CACHE_RETENTION", "12a"}},
       kOcspSettingInvalid, 0, 1, 0},
      {"time-out 0", {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"TIMEOUT", "0"}},
       kOcspSettingInvalid, 0, 1, 0},
      {"maximum age 0", {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"MAX_AGE", "0"}},
       kOk, 0x55, 1, 0},
      {"maximum age a day and one second",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"MAX_AGE", "86401"}},
       kOcspSettingInvalid, 0, 1, 0},
      {"maximum age 5m", {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"MAX_AGE", "5m"}},
       kOcspSettingInvalid, 0, 1, 0},
      {"nonce required", {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"REQUIRE_NONCE", "Yes"}},
       kOk, 0x55, 1, 0},
      {"nonce required MAYBE",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", kResponderDn}, {"REQUIRE_NONCE", "MAYBE"}},
       kOcspSettingInvalid, 0, 1, 0},
      {"response certificate not stored",
       {{"REVOCATION_CHECKING", "VALICERT"}, {"RESPONSE_CERT", "cn=Nobody,o=Minted,c=US"}}, kNotStored, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as null in each round, so that the check after a failure proves that this call handed
    // out no options.
    POCSP_OPTS opts = nullptr;
    const int rc = Init(c.settings, opts);
    ASSERT_EQ(rc, c.status);
    PPLRDAT area = nullptr;
    // The options are read back from the data area itself and not through `opts`, which a failed
    // call leaves null.
    ASSERT_EQ(SetStaticArea(&area, 1), kOk);
    const OCSP_OPTS& read = area->OCSPOpts;
    if (rc != kOk) {
      EXPECT_EQ(read.ContinueFlag & kOcspInitialised, 0) << "a failure is tried again";
      EXPECT_EQ(opts, nullptr);
      continue;
    }
    // The caller gets a pointer to the options inside the data area, not a copy of them.
    EXPECT_EQ(opts, &read);
    EXPECT_EQ(read.ContinueFlag & kOcspInitialised, kOcspInitialised);
    EXPECT_EQ(read.Flag, c.flag);
    EXPECT_EQ(read.resp_profile, c.profile);
    EXPECT_EQ(read.lCacheRet, c.retention);
    // A responder object exists exactly for profile 1: neither the unset row (0) nor the "none"
    // row (-1) may make one.
    EXPECT_EQ(read.responder != nullptr, c.profile == 1);
    if (c.profile == 1) {
      // Bit 0x20 of the flag must agree with the stored scope text: 0x66 & 0x20 is 0x20, so
      // CHANNEL; 0x55 & 0x20 and 0x56 & 0x20 are 0, so GLOBAL, which is therefore also what an
      // unset SCOPE gives.
      EXPECT_STREQ(reinterpret_cast<const char*>(read.Scope), c.flag & 0x20 ? "CHANNEL" : "GLOBAL");
    }
  }
}

TEST_F(Ocsp, AFailedInitialisationIsTriedAgainOnTheNextCallAndADoneOneIsReused) {
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init({{"REVOCATION_CHECKING", "YES"}}, opts), kOcspSettingInvalid);
  EXPECT_EQ(CheckUser("ALICE"), kOcspSettingInvalid) << "every operation fails while the setting is wrong";
  // The variable is changed directly and OCSPSrvInit is called without the Init helper, so the
  // retry starts from the very state that the failures left in the data area.
  setenv("PELORINE_OCSP_REVOCATION_CHECKING", "NONE", 1);
  int reason = -1;
  ASSERT_EQ(OCSPSrvInit(&reason, system_.ctx(), &opts, 0), kOk);
  EXPECT_EQ(reason, kOk);
  // The second call also returns kOk; what tells a reuse from a fresh initialisation is the
  // reason, kOcspOptionsReused, together with the unchanged pointer.
  POCSP_OPTS again = nullptr;
  ASSERT_EQ(OCSPSrvInit(&reason, system_.ctx(), &again, 0), kOk);
  EXPECT_EQ(reason, kOcspOptionsReused);
  EXPECT_EQ(again, opts);
  EXPECT_EQ(CheckUser("ALICE"), kOk) << "OCSP off checks nothing";
}

TEST_F(Ocsp, DestinationIIsReachedThroughProxyI) {
  POCSP_OPTS opts = nullptr;
  Settings settings = Checking("http://a.example:8080/ocsp, http://b.example,http://c.example/x?y");
  // Proxies are paired with destinations by position, and an empty place means a direct
  // connection. "proxy.example:3128,," therefore gives the first destination a proxy and leaves
  // the second and third without one.
  settings["TRANSPORT_PROXIES"] = "proxy.example:3128,,";
  ASSERT_EQ(Init(settings, opts), kOk);
  const std::vector<certs::OcspDestination>& to = opts->responder->destinations;
  ASSERT_EQ(to.size(), 3u);
  // Joins the fields into one text, "host:port/path|proxyHost:proxyPort", so that one comparison
  // covers them all. The colon before the proxy's port is left out when there is no proxy, so a
  // direct destination ends in a bare "|".
  const auto shown = [](const certs::OcspDestination& d) {
    return d.host + ":" + d.port + d.path + "|" + d.proxyHost + (d.proxyHost.empty() ? "" : ":") + d.proxyPort;
  };
  EXPECT_EQ(shown(to[0]), "a.example:8080/ocsp|proxy.example:3128");
  EXPECT_EQ(shown(to[1]), "b.example:80/|");
  EXPECT_EQ(shown(to[2]), "c.example:80/x?y|");

  // An address that is not an http URL, or is one without its "http://",
  // ends the list there.
  for (const char* destinations : {"http://a.example,https://b.example,http://c.example",
                                   "http://a.example,b.example:80/ocsp,http://c.example"}) {
    SCOPED_TRACE(destinations);
    // A bad entry is not an error: initialisation succeeds with the destinations before it. The
    // valid c.example behind it is dropped too, so exactly one of three remains.
    ASSERT_EQ(Init(Checking(destinations), opts), kOk);
    ASSERT_EQ(opts->responder->destinations.size(), 1u);
    EXPECT_EQ(opts->responder->destinations[0].host, "a.example");
  }
}

// The DER of a name made of (short name, value) pairs in the order given.
Der NameDer(const std::vector<std::pair<const char*, const char*>>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (auto [field, value] : entries) {
    const int nid = OBJ_txt2nid(field);
    // The expected name is compared byte for byte, so the string types must match those the parser
    // chooses: IA5String for domain components and e-mail addresses, PrintableString for the other
    // attributes.
    const int type = nid == NID_domainComponent || nid == NID_pkcs9_emailAddress ? V_ASN1_IA5STRING
                                                                                 : V_ASN1_PRINTABLESTRING;
    // The two -1 mean "take the length of the text" and "append at the end"; the 0 starts a new
    // component, so every attribute stands in one of its own, in the order given.
    X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  }
  // The first call measures and the second writes. i2d_X509_NAME moves the pointer it is given
  // past the written bytes, which is why it gets the copy `p`.
  Der der(static_cast<size_t>(i2d_X509_NAME(name, nullptr)));
  unsigned char* p = der.data();
  i2d_X509_NAME(name, &p);
  X509_NAME_free(name);
  return der;
}

// The expected names show the rules. Attributes come out in a fixed order whatever the order of
// the text, blanks around a component are dropped, and of two OUs the first counts. A key must
// start its component: "dc=example" contains "c=" and "title=Boss" contains "e=", yet the first
// gives no country and the second no e-mail address. A text without a known attribute, such as
// "uid=nobody,x=y", is refused like an empty one.
TEST(OcspDn, AttributesFollowTheTableOrderAndMatchOnlyAtTheStartOfAComponent) {
  struct Case {
    const char* dn;
    int status;
    std::vector<std::pair<const char*, const char*>> name;
  } cases[] = {
      {"cn=Resp,o=Org,c=US", kOk, {{"C", "US"}, {"O", "Org"}, {"CN", "Resp"}}},
      {"cn=X,title=Boss", kOk, {{"CN", "X"}, {"title", "Boss"}}},
      {"dc=example,cn=Host", kOk, {{"CN", "Host"}, {"DC", "example"}}},
      {"ou=First,ou=Second,o=Org", kOk, {{"O", "Org"}, {"OU", "First"}}},
      {"  cn=Spaced , o=Org  ", kOk, {{"O", "Org"}, {"CN", "Spaced"}}},
      {"name=N,e=a@b.example,sn=S", kOk, {{"SN", "S"}, {"emailAddress", "a@b.example"}, {"name", "N"}}},
      {"CN=Upper", kOk, {{"CN", "Upper"}}},
      {"uid=nobody,x=y", kOcspSettingInvalid, {}},
      {"", kOcspSettingInvalid, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dn);
    NAME_OBJ name = nullptr;
    ASSERT_EQ(C_CreateNameObject(&name), kOk);
    // Takes over the raw handle, so the name is released at the end of the round, also when the
    // `continue` for a refused DN leaves it early.
    pki::NameObject owner(name);
    ASSERT_EQ(OCSPParseDN(nullptr, c.dn, name), c.status);
    if (c.status != kOk) continue;
    unsigned char* der = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(C_GetNameDER(name, &der, &len), kOk);
    // Comparing the DER checks the order, the string types and the values at once.
    EXPECT_EQ(Der(der, der + len), NameDer(c.name));
  }
  EXPECT_EQ(OCSPParseDN(nullptr, nullptr, nullptr), kOcspSettingInvalid);
}

// Answers as a responder could send them, read as a check reads them.
class OcspAnswers : public Ocsp {
 protected:
  // The answer as a check reads it that pins `configured` as the responder.
  int Read(const OcspAnswerSpec& spec, const Der& nonceSent, CERT_REVOCATION& revocation,
           const Der& configured = Minted().responder) {
    // The question is fixed: it is about ALICE, issued by the intermediate, whatever certificate
    // `spec` answers for. That is how a row can deliver a genuine answer about BOB and expect it
    // to be refused. Failures are reported with EXPECT, because ASSERT cannot be used in a
    // function that returns a value; so the responder object at the end is destroyed even after a
    // failed step.
    const Pki& p = Minted();
    OCSP_RESPONDER responder = nullptr;
    EXPECT_EQ(C_CreateOCSPResponder(&responder), kOk);
    pki::CertObject signer, cert, issuer;
    EXPECT_EQ(pki::LoadCertificate(system_.ctx(), configured, signer), kOk);
    EXPECT_EQ(C_SetOCSPResponderCert(responder, signer.get()), kOk);
    EXPECT_EQ(pki::LoadCertificate(system_.ctx(), p.alice, cert), kOk);
    EXPECT_EQ(pki::LoadCertificate(system_.ctx(), p.inter.der(), issuer), kOk);
    // The trusted list holds the root alone. The intermediate is passed as the issuer of the
    // certificate asked about, not as an anchor.
    pki::ListObject trusted;
    pki::CertObject root;
    EXPECT_EQ(pki::NewList(trusted), kOk);
    EXPECT_EQ(pki::LoadCertificate(system_.ctx(), p.root.der(), root), kOk);
    EXPECT_EQ(C_AddCertToList(trusted.get(), root.get()), kOk);
    const Der answer = testing::OcspAnswer(spec);
    // No maximum age is set on this responder object, so the default applies to answers that come
    // back without the nonce.
    OCSP_EVIDENCE evidence{};
    const int rc = C_ReadOCSPResponse(responder, cert.get(), issuer.get(), trusted.get(), nonceSent.data(),
                                      static_cast<unsigned int>(nonceSent.size()), answer.data(),
                                      static_cast<unsigned int>(answer.size()), &revocation, &evidence);
    C_DestroyOCSPResponder(&responder);
    return rc;
  }
};

// Each row changes a detail of an otherwise acceptable answer: its nonce, its signer, its times or
// how they are written, how it names its signer, or the certificate it speaks of. The status tells
// which check must refuse it: kUnverified for a wrong nonce or signer, kStale for times,
// kBadAnswer for another certificate.
TEST_F(OcspAnswers, OnlyACurrentAnswerOfTheConfiguredResponderWithOurNonceCounts) {
  const Pki& p = Minted();
  // Both nonces are 16 bytes long, so a wrong one can only be told by its content, not by its
  // length.
  const Der nonce(16, 0x5A);
  const Der otherNonce(16, 0xA5);
  const Der responderKey = KeyPairFor(1024, kResponderKey).private_key;
  // One reading of the clock serves all rows. The offsets are at least a minute, so the seconds
  // that minting and checking take do not move a row across a limit.
  const int64_t now = Now();
  struct Case {
    const char* what;
    Der cert, signer, signerKey;
    // In seconds since the epoch; a nextUpdate of 0 leaves the field out. Without a returned nonce
    // the age of thisUpdate decides: 60 s is within the maximum age of 300 s and passes, 600 s
    // does not. A nextUpdate still to come does not extend that: the year-old answer with one an
    // hour ahead is stale as well.
    int64_t thisUpdate, nextUpdate;
    // An empty nonceReturned means that the answer carries none, which is accepted within the age
    // limit. A nonce that differs from the one sent is refused however fresh the answer is.
    Der nonceSent, nonceReturned;
    int status;
    // Off by default, so rows that do not concern the notation of times leave them out. In the row
    // within the clock skew, thisUpdate is now + 100 and nextUpdate now - 100: either may pass the
    // skew on its own, and only comparing the two as points in time shows that the answer ends
    // before it begins.
    bool thisUpdateFraction = false, nextUpdateFraction = false;
    // Either way of naming the signer is accepted, but the name alone is not enough: another
    // responder named by its key is still refused.
    bool responderByKey = false;
  } cases[] = {
      {"good", p.alice, p.responder, responderKey, now - 60, now + 3600, nonce, nonce, kOk},
      {"no nonce returned", p.alice, p.responder, responderKey, now - 60, now + 3600, nonce, {}, kOk},
      {"no next update", p.alice, p.responder, responderKey, now - 60, 0, nonce, nonce, kOk},
      // Without our nonce an answer may be a replay: it counts for the
      // maximum age (300 s), and only while its next update is to come.
      {"no nonce returned, no next update, a minute old", p.alice, p.responder, responderKey, now - 60, 0, nonce, {},
       kOk},
      {"no nonce returned, no next update, a year old", p.alice, p.responder, responderKey, now - 365 * kDay, 0, nonce,
       {}, kStale},
      {"no nonce returned, no next update, ten minutes old", p.alice, p.responder, responderKey, now - 600, 0, nonce,
       {}, kStale},
      {"no nonce returned, next update a minute ago", p.alice, p.responder, responderKey, now - 7200, now - 60, nonce,
       {}, kStale},
      {"no nonce returned, a year old, next update to come", p.alice, p.responder, responderKey, now - 365 * kDay,
       now + 3600, nonce, {}, kStale},
      {"another nonce", p.alice, p.responder, responderKey, now - 60, now + 3600, nonce, otherNonce, kUnverified},
      {"signed by another responder", p.alice, p.other, KeyPairFor(1024, kOtherKey).private_key, now - 60,
       now + 3600, nonce, nonce, kUnverified},
      {"signed by the issuer", p.alice, p.inter.der(), p.inter.privateKey(), now - 60, now + 3600, nonce, nonce,
       kUnverified},
      {"next update passed", p.alice, p.responder, responderKey, now - 7200, now - 3600, nonce, nonce, kStale},
      {"this update in the future", p.alice, p.responder, responderKey, now + 3600, now + 7200, nonce, nonce, kStale},
      // OpenSSL compares only times written without a fraction, and the two
      // times as texts: these pass its checks.
      {"next update passed, written with a fraction", p.alice, p.responder, responderKey, now - 7200, now - 3600,
       nonce, nonce, kStale, true, true},
      {"this update in the future, written with a fraction", p.alice, p.responder, responderKey, now + 3600,
       now + 7200, nonce, nonce, kStale, true, true},
      {"next update before this update, within the clock skew", p.alice, p.responder, responderKey, now + 100,
       now - 100, nonce, nonce, kStale, false, true},
      {"current, written with a fraction", p.alice, p.responder, responderKey, now - 60, now + 3600, nonce, nonce, kOk,
       true, true},
      {"the responder named by its key", p.alice, p.responder, responderKey, now - 60, now + 3600, nonce, nonce, kOk,
       false, false, true},
      {"another responder named by its key", p.alice, p.other, KeyPairFor(1024, kOtherKey).private_key, now - 60,
       now + 3600, nonce, nonce, kUnverified, false, false, true},
      {"answer for another certificate", p.bob, p.responder, responderKey, now - 60, now + 3600, nonce, nonce,
       kBadAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OcspAnswerSpec spec;
    spec.cert = c.cert;
    spec.issuer = p.inter.der();
    spec.signerCert = c.signer;
    spec.signerKey = c.signerKey;
    spec.thisUpdate = c.thisUpdate;
    spec.nextUpdate = c.nextUpdate;
    spec.nonce = c.nonceReturned;
    spec.thisUpdateFraction = c.thisUpdateFraction;
    spec.nextUpdateFraction = c.nextUpdateFraction;
    spec.responderByKey = c.responderByKey;
    // The status starts at -1, so one that the call left untouched is not mistaken for good.
    CERT_REVOCATION revocation{-1, 0, nullptr};
    EXPECT_EQ(Read(spec, c.nonceSent, revocation), c.status);
    if (c.status == kOk) {
      EXPECT_EQ(revocation.status, CERT_STATUS_GOOD);
    }
  }
}

// In each row the certificate that signs is also the configured one, so the signature fits and the
// permission to sign OCSP answers decides. The issuer passes here because it is configured; in the
// test above an answer signed by the same intermediate is refused, since another responder is
// configured there.
TEST_F(OcspAnswers, TheConfiguredResponderMustAllowOcspSigningUnlessItIsTheIssuer) {
  const Pki& p = Minted();
  // Certified by the root like the responder, but for signatures only.
  const Der plain = Pki::Leaf(p.root, "Plain Responder", 40, kOtherKey);
  struct Case {
    const char* what;
    Der configured, signerKey;
    int status;
  } cases[] = {
      {"a responder allowed to sign OCSP answers", p.responder, KeyPairFor(1024, kResponderKey).private_key, kOk},
      {"a responder without OCSPSigning", plain, KeyPairFor(1024, kOtherKey).private_key, kUnverified},
      {"the issuer of the certificate asked about", p.inter.der(), p.inter.privateKey(), kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OcspAnswerSpec spec;
    spec.cert = p.alice;
    spec.issuer = p.inter.der();
    spec.signerCert = c.configured;
    spec.signerKey = c.signerKey;
    // The answer has no nonce and none is sent, so it counts only within the maximum age;
    // thisUpdate is left at its default, the present time, which keeps it inside.
    spec.nextUpdate = Now() + 3600;
    CERT_REVOCATION revocation{-1, 0, nullptr};
    // Passing `c.configured` replaces the default of Read, the minted responder.
    EXPECT_EQ(Read(spec, {}, revocation, c.configured), c.status);
  }
}

// Plays a replay from start to end: an answer "good" is taken, the certificate is revoked, the
// genuine responder says so, and then the old answer is sent instead. The maximum age must refuse
// it, whether or not it carries a nextUpdate that is still to come.
TEST_F(OcspAnswers, AnAnswerTakenWithoutANonceAndSentAgainAfterARevocationFailsOnceItIsOlderThanTheMaximumAge) {
  const Pki& p = Minted();
  pki::CertObject signer, bob, inter, root;
  pki::ListObject trusted;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), p.responder, signer), kOk);
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), p.bob, bob), kOk);
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), p.inter.der(), inter), kOk);
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), p.root.der(), root), kOk);
  ASSERT_EQ(pki::NewList(trusted), kOk);
  ASSERT_EQ(C_AddCertToList(trusted.get(), root.get()), kOk);
  // Asks `url` about BOB, counting answers without our nonce for 1 s.
  const auto ask = [&](const std::string& url, CERT_REVOCATION& revocation) {
    OCSP_RESPONDER made = nullptr;
    EXPECT_EQ(C_CreateOCSPResponder(&made), kOk);
    // Owns the handle until the lambda returns; the calls below go on using the raw `made`. It is
    // declared straight after the creation so that every later way out destroys the object.
    std::unique_ptr<CertcOcspResponder, pki::ReleaseWith<OCSP_RESPONDER, C_DestroyOCSPResponder>> asker(made);
    EXPECT_EQ(C_SetOCSPResponderCert(made, signer.get()), kOk);
    // With one second the test can outlast the maximum age by a short sleep; the default would
    // mean minutes of waiting.
    EXPECT_EQ(C_SetOCSPMaxAge(made, 1), kOk);
    EXPECT_EQ(C_AddOCSPDestination(made, url.data(), static_cast<unsigned int>(url.size()), nullptr, 0), kOk);
    OCSP_EVIDENCE evidence{};
    return C_CheckCertRevocation(made, bob.get(), inter.get(), trusted.get(), &revocation, &evidence);
  };
  // "openssl ocsp" as run by default, answers without a nextUpdate; and
  // with "-nmin 60", answers whose nextUpdate is an hour on, which says
  // nothing of when an answer was taken.
  for (const bool nextUpdate : {false, true}) {
    SCOPED_TRACE(nextUpdate ? "next update an hour on" : "no next update");
    OcspResponderSpec spec = ResponderSpec(0);
    spec.nextUpdate = nextUpdate;
    // BOB is listed as good for now. The same `spec` is changed to revoked further down, so
    // between the two starts the index is the only difference.
    spec.index = {OcspIndexEntry{p.bob, false}};
    OcspResponderProcess responder(system_.dir().path());
    ASSERT_TRUE(responder.Start(spec));
    // Anyone on the path asks about BOB without a nonce while he is good...
    const Der taken = responder.AskWithoutNonce(p.bob, p.inter.der());
    ASSERT_FALSE(taken.empty()) << responder.Log();
    // ...then BOB is revoked, and a relay sends the taken answer to every request.
    spec.index = {OcspIndexEntry{p.bob, true}};
    ASSERT_TRUE(responder.Start(spec));
    LoopbackHttp relay;
    ASSERT_TRUE(relay.Start([&taken](const testing::HttpRequest&) { return testing::OcspReply(taken); }));
    CERT_REVOCATION direct{-1, 0, nullptr};
    // Proves that the revocation is visible to an honest question before the replay is tried;
    // without this, a refusal below would say little.
    ASSERT_EQ(ask(responder.Url(), direct), kOk) << responder.Log();
    EXPECT_EQ(direct.status, CERT_STATUS_REVOKED);
    // Past the maximum age (1 s here) the taken answer no longer counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    CERT_REVOCATION replayed{-1, 0, nullptr};
    EXPECT_EQ(ask("http://" + relay.Address() + "/", replayed), kStale);
    // The status field is checked as well: a refused answer must not leave "good" behind for a
    // caller that reads the field and not the return value.
    EXPECT_NE(replayed.status, CERT_STATUS_GOOD);
  }
}

// The number of requests is tested from both sides. A responder asked less often than `requests`
// does not end, so EndsSoon fails; one asked more often is already gone, so the check ends in
// another status. For DAVE that proves the stop: the root and the revoked intermediate make two
// requests, and a third for DAVE himself would find nobody.
TEST_F(Ocsp, TheChainIsAskedFromTheRootDownAndARevocationEndsTheCheck) {
  struct Case {
    const char* user;
    int requests;  // the responder answers exactly these, then ends
    // kOcspNoAnswer is what CheckUser gives when nothing in the chain is revoked, and the
    // protection calls turn it into kOk, as the envelope made for ALICE further down shows. An
    // unknown root leaves it at that, while an unknown status of the user's own certificate, as
    // for CAROL, gives kOcspUnknown.
    int status;
  } cases[] = {
      {"ALICE", 3, kOcspNoAnswer},  // root unknown, intermediate good, ALICE good
      {"CAROL", 3, kOcspUnknown},
      {"BOB", 3, kOcspRevoked},
      {"DAVE", 2, kOcspRevoked},  // its intermediate is revoked: DAVE is never asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    OcspResponderProcess responder(system_.dir().path());
    ASSERT_TRUE(Serve(responder, c.requests)) << responder.Log();
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(Checking(responder.Url()), opts), kOk);
    EXPECT_EQ(CheckUser(c.user), c.status) << responder.Log();
    EXPECT_TRUE(EndsSoon(responder)) << "the responder was asked fewer times than expected";
  }
}

// A self-signed certificate and its key as "openssl req" makes them with its
// defaults (names as UTF8String), the key in `<dir>/<file>.key` (mode 0600).
struct MadeByReq {
  // Both in DER, and both empty when a step of making them failed; callers test `cert` before they
  // go on.
  Der cert, key;
  std::string keyFile;
};

MadeByReq OpensslReq(const std::string& dir, const std::string& file, const std::string& subject,
                     const std::string& extra = "") {
  MadeByReq made;
  made.keyFile = dir + "/" + file + ".key";
  const std::string certFile = dir + "/" + file + ".pem";
  // The subject and the paths stand in single quotes, so they may contain blanks but no single
  // quote. `extra` is left unquoted so that it can hold an option together with its value.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '" + subject + "' " + extra +
                              " -keyout '" + made.keyFile + "' -out '" + certFile + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return made;
  // A requestor's key that the group may read is refused by the settings, so the mode is set here
  // and does not depend on the umask or on what openssl chose.
  chmod(made.keyFile.c_str(), 0600);
  using certs::FreeWith;
  std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>> certIn(BIO_new_file(certFile.c_str(), "r"));
  std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>> keyIn(BIO_new_file(made.keyFile.c_str(), "r"));
  if (!certIn || !keyIn) return made;
  certs::X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  // Nothing has been stored yet at this point, so a caller sees either both the certificate and
  // the key or neither.
  if (!cert || !key) return made;
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself, and it must be given back with
  // OPENSSL_free. On failure it returns a negative length and leaves the pointer null; the max()
  // then makes an empty range of it.
  int len = i2d_X509(cert.get(), &der);
  made.cert.assign(der, der + std::max(len, 0));
  OPENSSL_free(der);
  // Needed before the next call: with a pointer that is not null, i2d_PrivateKey would write into
  // the buffer just freed instead of allocating one.
  der = nullptr;
  len = i2d_PrivateKey(key.get(), &der);
  made.key.assign(der, der + std::max(len, 0));
  OPENSSL_free(der);
  return made;
}

// Whether a certificate's subject writes its organisation as a UTF8String,
// as "openssl req" writes names.
bool UsesUtf8Names(const Der& der) {
  // d2i_X509 moves the pointer forward, so it gets a copy. The steps after it pass a failure on as
  // null or -1, so bytes that are no certificate, or a subject without an organisation, give
  // false.
  const unsigned char* p = der.data();
  certs::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  const X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
  // The -1 at the end starts the search at the first entry of the name; the result is -1 when
  // there is no organisation.
  const int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1;
  const X509_NAME_ENTRY* organisation = at >= 0 ? X509_NAME_get_entry(subject, at) : nullptr;
  return organisation != nullptr && ASN1_STRING_type(X509_NAME_ENTRY_get_data(organisation)) == V_ASN1_UTF8STRING;
}

// A responder of the test's own: each request is answered for the
// certificate of its serial number with that certificate's status, signed by
// the minted responder (no nonce; a nextUpdate an hour on).
struct Answered {
  Der cert, issuer;
  // One of the V_OCSP_CERTSTATUS values; it goes unchanged into the answer.
  int status;
};
LoopbackHttp::Handler AnswersFor(std::vector<Answered> known) {
  // The handler owns the list, so it may be called after the arguments of AnswersFor are gone.
  // `request` is only read: the pointer into its body is a copy that d2i_OCSP_REQUEST moves.
  return [known = std::move(known)](const testing::HttpRequest& request) {
    const unsigned char* p = request.body.data();
    std::unique_ptr<OCSP_REQUEST, certs::FreeWith<OCSP_REQUEST, OCSP_REQUEST_free>> asked(
        d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request.body.size())));
    ASN1_INTEGER* serial = nullptr;
    // Takes exactly one certificate per request; zero, several or an unreadable body get a 400.
    // The serial is borrowed from the parsed request, so `asked` has to live until the search
    // below is over.
    if (!asked || OCSP_request_onereq_count(asked.get()) != 1 ||
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial,
                          OCSP_onereq_get0_id(OCSP_request_onereq_get0(asked.get(), 0))) != 1)
      return std::string("HTTP/1.0 400 Bad Request\r\n\r\n");
    // The search goes by serial number alone and the first match wins, so the certificates in
    // `known` need different serials even when their issuers differ. Ignoring the issuer's hashes
    // is deliberate: it lets a certificate whose issuer field is written unusually still find its
    // answer.
    for (const Answered& a : known) {
      const unsigned char* c = a.cert.data();
      certs::X509Ptr cert(d2i_X509(nullptr, &c, static_cast<long>(a.cert.size())));
      if (!cert || ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), serial) != 0) continue;
      OcspAnswerSpec spec;
      spec.cert = a.cert;
      spec.issuer = a.issuer;
      // The minted responder signs, so the settings under test must name it as RESPONSE_CERT. As
      // the answers carry no nonce, they count by their age, and thisUpdate is the moment of the
      // request.
      spec.signerCert = Minted().responder;
      spec.signerKey = KeyPairFor(1024, kResponderKey).private_key;
      spec.status = a.status;
      spec.nextUpdate = Now() + 3600;
      return testing::OcspReply(testing::OcspAnswer(spec));
    }
    // A certificate that is not in the list gets an HTTP error, not the OCSP status "unknown".
    return std::string("HTTP/1.0 404 Not Found\r\n\r\n");
  };
}

TEST_F(Ocsp, ResponderAndRequestorCertificatesOfOpensslReqAreFoundWhateverTheStringTypeAndCaseOfTheirNames) {
  const std::string dir = system_.dir().path();
  // The extended key usage is needed: a configured responder without OCSPSigning is refused unless
  // it is the issuer itself. The requestor below gets no such extension.
  const MadeByReq responderCert = OpensslReq(dir, "responder", "/C=US/O=Minted/CN=Req Responder",
                                             "-addext extendedKeyUsage=OCSPSigning");
  const MadeByReq requestorCert = OpensslReq(dir, "requestor", "/C=US/O=Minted/CN=Req Requestor");
  ASSERT_FALSE(responderCert.cert.empty());
  ASSERT_FALSE(requestorCert.cert.empty());
  // Guards the purpose of the test: should openssl write these names in another string type by
  // default, the lookups below would no longer cross from one type to the other.
  ASSERT_TRUE(UsesUtf8Names(responderCert.cert));
  // The responder is its own anchor; the requestor is only stored.
  ASSERT_EQ(system_.Register(responderCert.cert, 1, kIssuerCertificate), kOk);
  // The 0 stores the requestor without making it an anchor, in contrast to the 1 for the
  // responder, which is self-signed and has no other root to be validated through.
  ASSERT_EQ(system_.Register(requestorCert.cert, 0, kIssuerCertificate), kOk);
  OcspResponderSpec spec = ResponderSpec(0);
  spec.signerCert = responderCert.cert;
  spec.signerKey = responderCert.key;
  OcspResponderProcess responder(dir);
  ASSERT_TRUE(responder.Start(spec)) << responder.Log();
  struct Case {
    const char* responderDn;
    const char* requestorDn;
  } cases[] = {
      {"cn=Req Responder,o=Minted,c=US", "cn=Req Requestor,o=Minted,c=US"},
      {"CN=req   RESPONDER, O=MINTED, C=us", "cn=REQ requestor,o=minted,c=Us"},
  };
  // The second pair of DNs differs from the stored names in upper and lower case and in the number
  // of blanks, and must find the same two certificates.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.responderDn);
    Settings settings = Checking(responder.Url());
    settings["RESPONSE_CERT"] = c.responderDn;
    settings["REQUESTOR_CERT"] = c.requestorDn;
    settings["REQUESTOR_KEY"] = requestorCert.keyFile;
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(settings, opts), kOk);
    // The flag proves that the requestor and its key were found and match, before the check sends
    // the signed requests.
    EXPECT_NE(opts->Flag2 & kOcspRequestsSigned, 0);
    EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer) << responder.Log();
  }
}

TEST_F(Ocsp, ACertificateWhoseIssuerFieldWritesItsCaNameOtherwiseIsCheckedThroughThatCa) {
  const Pki& p = Minted();
  // ERIN's issuer field: the intermediate's name as UTF8String, in another
  // case and with more blanks.
  testing::CertSpec erinSpec{{{"C", "US"}, {"O", "Minted"}, {"CN", "ERIN"}}, 14, Now() - kDay, Now() + 30 * kDay};
  // Replaces the issuer field alone. The certificate is still signed with the intermediate's key,
  // so it is valid once the names are compared without regard to string type, case and repeated
  // blanks.
  erinSpec.issuer = {{"C", "us", V_ASN1_UTF8STRING},
                     {"O", "MINTED", V_ASN1_UTF8STRING},
                     {"CN", "ocsp  intermediate", V_ASN1_UTF8STRING}};
  const Der erin = p.inter.Issue(erinSpec, KeyPairFor(1024, kOtherKey).public_key);
  system_.AddUser("ERIN", KeyPairFor(1024, kOtherKey), kLocalUser);
  ASSERT_EQ(system_.Register(erin, 0, kUserCertificate, 1), kOk);
  // The certificate identifier of a request hashes the issuer field of the
  // certificate asked about, which "openssl ocsp" does not match with its
  // CA's name: a responder of the test's own answers.
  LoopbackHttp responder;
  // The root and the intermediate are good and ERIN is revoked, so kOcspRevoked can only come from
  // her own certificate, asked about last.
  ASSERT_TRUE(responder.Start(AnswersFor({{p.root.der(), p.root.der(), V_OCSP_CERTSTATUS_GOOD},
                                          {p.inter.der(), p.root.der(), V_OCSP_CERTSTATUS_GOOD},
                                          {erin, p.inter.der(), V_OCSP_CERTSTATUS_REVOKED}})));
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking("http://" + responder.Address() + "/"), opts), kOk);
  EXPECT_EQ(CheckUser("ERIN"), kOcspRevoked);
  // Three requests show that the whole chain was built across the differently written name; a
  // chain that ended at ERIN would give fewer.
  EXPECT_EQ(responder.Requests().size(), 3u) << "the root, the intermediate and ERIN are asked about";
}

TEST_F(Ocsp, AnAnswerSignedByAnotherCertificateThanTheConfiguredOneIsRefused) {
  OcspResponderProcess responder(system_.dir().path());
  // The index stays that of the usual responder, only the signer changes. With 0 requests it runs
  // on, so the same process serves the second half, where the setting is the one thing that
  // differs.
  ASSERT_TRUE(Serve(responder, 0, Minted().other, kOtherKey));
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking(responder.Url()), opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kUnverified);
  // The same responder is believed once the settings name its certificate.
  Settings named = Checking(responder.Url());
  named["RESPONSE_CERT"] = kOtherDn;
  ASSERT_EQ(Init(named, opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
}

TEST_F(Ocsp, AStrangersLookAlikeOfTheResponderChangesNothingAndTwoOfTheAdministratorsAreRefused) {
  // The stranger's own root issues a certificate of the responder's name,
  // valid for longer, that may sign OCSP answers; it comes with a message.
  const Authority strangerRoot =
      Authority::Root({{{"C", "US"}, {"O", "Stranger"}, {"CN", "Stranger Root"}}, 70}, kCarol);
  // It has the subject of the genuine responder but another issuer, which is what lets the log
  // messages at the end tell the two apart.
  testing::CertSpec lookAlikeSpec{{{"C", "US"}, {"O", "Minted"}, {"CN", "OCSP Responder"}}, 71, Now() - kDay,
                                  Now() + 300 * kDay};
  // Given so that the certificate cannot be refused for want of the permission; what must count
  // against it is where it came from.
  lookAlikeSpec.extendedKeyUsage = "OCSPSigning";
  const Der lookAlike = strangerRoot.Issue(lookAlikeSpec, KeyPairFor(1024, kOtherKey).public_key);
  pki::CertObject arrived;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), lookAlike, arrived), kOk);
  // Registering succeeds, and the origin is recorded as a message. The DN in the settings still
  // leads to one certificate afterwards, so the Init below works.
  ASSERT_EQ(RegisterCertificatesFrom(system_.ctx(), arrived.get(), 0, kIssuerCertificate, 1, CERT_ORIGIN_MESSAGE), kOk);

  OcspResponderProcess genuine(system_.dir().path());
  ASSERT_TRUE(Serve(genuine, 0));
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking(genuine.Url()), opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer) << "the genuine responder's answers still count";
  // The second responder runs beside the first and gets a directory of its own, since each writes
  // its index, certificates and log there. The constructor only keeps the path, so it is enough
  // that the directory exists before Start.
  OcspResponderProcess stranger(system_.dir().path() + "/stranger");
  ASSERT_EQ(mkdir((system_.dir().path() + "/stranger").c_str(), 0700), 0);
  ASSERT_TRUE(stranger.Start(ResponderSpec(0, lookAlike, kOtherKey)));
  ASSERT_EQ(Init(Checking(stranger.Url()), opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kUnverified) << "the stranger's answers do not";

  // Two certificates of the name that the administrator registered: no
  // responder, until one is removed, and the log names both.
  ASSERT_EQ(system_.Register(lookAlike, 0, kIssuerCertificate), kOk);
  ::testing::internal::CaptureStdout();
  const int rc = Init(Checking(genuine.Url()), opts);
  // Ends the capture before the expectations, as their failure messages go to standard output too
  // and would be swallowed.
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kOcspSettingInvalid);
  // Both certificates have the same subject, so the log has to give the issuers for the
  // administrator to know which one to remove.
  EXPECT_NE(logged.find("Stranger Root"), std::string::npos) << logged;
  EXPECT_NE(logged.find("OCSP Root"), std::string::npos) << logged;
}

TEST_F(Ocsp, AResponderCertifiedByAnIntermediateIsValidatedThroughTheStoredIntermediate) {
  const Pki& p = Minted();
  // "openssl ocsp -rsigner" with a responder that the intermediate
  // certified; only the root is trusted, the intermediate is stored.
  const Der delegated = Pki::Responder(p.inter, "Delegated Responder", 30, kOtherKey);
  // Stored with 0, so it is no anchor: its path has to run through the stored intermediate to the
  // root.
  ASSERT_EQ(system_.Register(delegated, 0, kIssuerCertificate), kOk);
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(responder.Start(ResponderSpec(0, delegated, kOtherKey)));
  Settings settings = Checking(responder.Url());
  settings["RESPONSE_CERT"] = "cn=Delegated Responder,o=Minted,c=US";
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(settings, opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer) << responder.Log();
  // A revoked user is still found, so the answers of the delegated responder are really read and
  // not merely tolerated.
  EXPECT_EQ(CheckUser("BOB"), kOcspRevoked);
}

// The status of the second check tells where the answer came from: kUnreachable means that it
// asked again and found nobody, the first check's status means that the cache answered.
TEST_F(Ocsp, WithARetentionTheSecondCheckIsAnsweredFromTheCacheAloneAndWithoutOneItAsksAgain) {
  // The responder answers the first check's three requests and ends: a
  // second check that asks finds nobody.
  struct Case {
    const char* retention;
    int second;
  } cases[] = {{"0", kUnreachable}, {"300", kOcspNoAnswer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention);
    OcspResponderProcess responder(system_.dir().path());
    ASSERT_TRUE(Serve(responder, 3));
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(Checking(responder.Url(), c.retention), opts), kOk);
    EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
    // The responder must be gone before the second check; while it still ran, an answer from it
    // could be taken for one from the cache.
    ASSERT_TRUE(EndsSoon(responder));
    EXPECT_EQ(CheckUser("ALICE"), c.second);
  }
  // Another data area (another thread or channel) shares the cache.
  POCSP_OPTS opts = nullptr;
  // Nobody listens on this port, so the good result can only come from the cache. It rests on the
  // entries that the "300" round above left, which is why that round comes last, and it shows that
  // an answer is found although the destination has changed.
  ASSERT_EQ(Init(Checking("http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/", "300"), opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
}

TEST_F(Ocsp, ACheckTheCacheAnswersTakesTheUsersChainKeptForHerKeyAndReadsNoCertificateDatabase) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 3));
  POCSP_OPTS opts = nullptr;
  // The three requests of this first check use up the responder, and the retention of 300 keeps
  // both the answers and the chain for the second check.
  ASSERT_EQ(Init(Checking(responder.Url(), "300"), opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
  // The certificate databases go: a check that read them would fail.
  for (const char* file : {"PLRS.CERTS", "PLRS.TCERTS"})
    ASSERT_EQ(rename(system_.dir().File(file).c_str(), system_.dir().File(std::string(file) + ".away").c_str()), 0);
  // Passes with the databases and the responder both out of reach, so the chain and the three
  // answers must have been kept in memory.
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
  // The counterpart: without a kept chain the revocation of BOB cannot be found. Which other
  // status results is left open here.
  EXPECT_NE(CheckUser("BOB"), kOcspRevoked) << "BOB's chain was never kept: it cannot be built now";
}

TEST_F(Ocsp, ARevokedUsersEnvelopeSignatureAndRangesFailThroughTheProtectionCalls) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 0));
  const std::string text = "ab<cd>ef";
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const long inLen = static_cast<long>(text.size());
  // BOB signs while OCSP is off.
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init({}, opts), kOk);
  // The length goes in as the room in the buffer and comes out as the length written, here that of
  // the signed message, which AnalyzeMsg needs below.
  std::vector<unsigned char> signedByBob(4096);
  long signedLen = static_cast<long>(signedByBob.size());
  ASSERT_EQ(SignMessage(kAnchorAppl, "BOB", "pw", in, inLen, signedByBob.data(), &signedLen, 4, nullptr,
                        system_.ctx(), kSignRsaSha1),
            kOk);

  ASSERT_EQ(Init(Checking(responder.Url()), opts), kOk);
  std::vector<unsigned char> out(4096);
  long outLen = static_cast<long>(out.size());
  EXPECT_EQ(EnvelopeMsg(kAnchorAppl, "BOB", in, inLen, out.data(), &outLen, 4, nullptr, nullptr), kOcspRevoked);
  // Set back to the full size before each call, because the call before may have changed it, and a
  // shorter room could cause another error than the one expected.
  outLen = static_cast<long>(out.size());
  // Offset 2 and length 4 cover "<cd>" in "ab<cd>ef".
  const RANGE range{2, 4, 0};
  EXPECT_EQ(EncryptWithRanges(kAnchorAppl, "BOB", in, inLen, out.data(), &outLen, 1, &range, nullptr, 4),
            kOcspRevoked);
  outLen = static_cast<long>(out.size());
  // ALICE, who opens the message, is a good user, so the revocation found here is that of the
  // signer, BOB. That he signed while checks were off does not help him.
  EXPECT_EQ(AnalyzeMsg(kAnchorAppl, "ALICE", "pw", signedByBob.data(), signedLen, out.data(), &outLen, nullptr,
                       nullptr, nullptr, 0, nullptr, system_.ctx()),
            kOcspRevoked);
  outLen = static_cast<long>(out.size());
  // Shows that the refusals above come from BOB's certificate and not from checking as such:
  // kOcspNoAnswer, the result for a chain without a revoked certificate, lets the call succeed.
  EXPECT_EQ(EnvelopeMsg(kAnchorAppl, "ALICE", in, inLen, out.data(), &outLen, 4, nullptr, nullptr), kOk)
      << "a good user's envelope is made";
}

TEST_F(Ocsp, AResponderThatNeverAnswersFailsTheCheckWithinTheTimeOut) {
  const testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  // Two ways of being dead: the listener lets the connection come about but sends nothing, the
  // closed port refuses it. Both must end in the same status.
  for (const std::string& url : {silentUrl, closedUrl}) {
    SCOPED_TRACE(url);
    POCSP_OPTS opts = nullptr;
    Settings settings = Checking(url);
    settings["TIMEOUT"] = "1";
    ASSERT_EQ(Init(settings, opts), kOk);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckUser("ALICE"), kUnreachable);
    // The time-out is one second and the check ends at the first certificate, so ten seconds is a
    // loose bound that only catches a check that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(Ocsp, DestinationsThatRefuseTheConnectionCostTheirTimeOutEachAndNoMore) {
  // Six dead destinations of a time-out of one second each: the check
  // fails at the root, the first certificate asked about, after six
  // seconds. (Before, each refused connection was tried again in naps that
  // ran up to a second past its time-out: about ten seconds in all. The
  // upper bound leaves room for a loaded machine.)
  std::string destinations;
  for (int i = 0; i < 6; ++i) destinations += (i > 0 ? "," : "") + std::string("http://127.0.0.1:") +
                                              std::to_string(testing::FreePort()) + "/";
  Settings settings = Checking(destinations);
  settings["TIMEOUT"] = "1";
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(settings, opts), kOk);
  // Asserted before the clock starts: a list cut short would make the check quicker and the lower
  // bound below would fail for the wrong reason.
  ASSERT_EQ(opts->responder->destinations.size(), 6u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CheckUser("ALICE"), kUnreachable);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Six times one second is 6000 ms; the 100 ms less allow for rounding in the timers.
  EXPECT_GE(spent, std::chrono::milliseconds(5900)) << "each destination is tried until its time-out";
  EXPECT_LT(spent, std::chrono::milliseconds(8500));
}

TEST_F(Ocsp, ARevokedUsersEnvelopeSignatureAndRangesFailThroughTheApplicationInterface) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 0));
  const std::string text = "ab<cd>ef";
  const auto len = static_cast<PLRLONG>(text.size());
  PLR_APICONTEXT api{};
  // BOB signs on a context of its own while OCSP is off.
  Apply({});
  system_.Use();
  ASSERT_EQ(PLR_CreateAPIContext(&api), kOk);
  std::vector<unsigned char> signedByBob(4096);
  PLRLONG signedLen = static_cast<PLRLONG>(signedByBob.size());
  ASSERT_EQ(PLR_Sign("BOB", "pw", text.data(), len, signedByBob.data(), &signedLen), kOk);
  // The context that signed has run with OCSP off. It is destroyed first so that the next one does
  // not take over its options.
  ASSERT_EQ(PLR_DestroyAPIContext(&api), kOk);

  // A new context reads the settings on its first protection call.
  Apply(Checking(responder.Url()));
  ASSERT_EQ(PLR_CreateAPIContext(&api), kOk);
  std::vector<unsigned char> out(4096);
  PLRLONG outLen = static_cast<PLRLONG>(out.size());
  EXPECT_EQ(PLR_Encrypt("BOB", text.data(), len, out.data(), &outLen, nullptr, nullptr), kOcspRevoked);
  outLen = static_cast<PLRLONG>(out.size());
  const RANGE range{2, 4, 0};
  RANGE rangeOut{};
  EXPECT_EQ(PLR_EncryptAtOffsets("BOB", text.data(), len, out.data(), &outLen, &range, 1, &rangeOut), kOcspRevoked);
  outLen = static_cast<PLRLONG>(out.size());
  // The same part of the text as above, marked this time by its delimiters "<" and ">" instead of
  // by offsets, so the revocation check is tested on that way in as well.
  EXPECT_EQ(PLR_Encrypt("BOB", text.data(), len, out.data(), &outLen, "<", ">"), kOcspRevoked);
  outLen = static_cast<PLRLONG>(out.size());
  EXPECT_EQ(PLR_Analyze("pw", signedByBob.data(), signedLen, out.data(), &outLen), kOcspRevoked);
  outLen = static_cast<PLRLONG>(out.size());
  EXPECT_EQ(PLR_Encrypt("ALICE", text.data(), len, out.data(), &outLen, nullptr, nullptr), kOk)
      << "a good user's envelope is made";
  EXPECT_EQ(PLR_DestroyAPIContext(&api), kOk);
}

TEST_F(Ocsp, DestinationsAreTriedInOrderEachThroughItsOwnProxy) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 0));
  // A port that was free a moment ago, so a connection to it is refused and the next destination
  // has its turn.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  struct Case {
    const char* what;
    std::string destinations;
    bool proxied;  // whether the answers came through the proxy of the second destination
  } cases[] = {
      {"the first does not answer", closed + ",http://ocsp.example/ocsp", true},
      {"the first answers", responder.Url() + ",http://ocsp.example/ocsp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The proxy sends every request on to the responder, whatever host it names.
    LoopbackHttp proxy;
    ASSERT_TRUE(proxy.Start(ForwardTo(responder.port())));
    Settings settings = Checking(c.destinations);
    // The empty place before the comma belongs to the first destination, which is reached
    // directly; the proxy belongs to the second.
    settings["TRANSPORT_PROXIES"] = "," + proxy.Address();
    // A refused connection is tried again until the time-out.
    settings["TIMEOUT"] = "1";
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(settings, opts), kOk);
    EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
    // One request each for the root, the intermediate and ALICE.
    const std::vector<std::string> expected(c.proxied ? 3 : 0, "POST http://ocsp.example:80/ocsp HTTP/1.0");
    EXPECT_EQ(proxy.Requests(), expected);
  }
}

// Restores an environment variable when it goes out of scope.
class SavedVariable {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object; the string
  // literals used here do.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = getenv(name);
    // Copied at once, because a later setenv may change or release the text that getenv points to.
    if (value != nullptr) value_ = value;
    // Tells a variable that was unset from one set to an empty text, so that the destructor
    // restores exactly the one or the other.
    had_ = value != nullptr;
  }
  ~SavedVariable() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time when it is destroyed.
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;

 private:
  const char* name_;
  std::string value_;
  bool had_ = false;
};

TEST_F(Ocsp, AProxyOfTheEnvironmentIsNeverUsedWhenTheSettingsGiveNone) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 0));
  LoopbackHttp proxy;
  ASSERT_TRUE(proxy.Start(ForwardTo(responder.port())));
  // Saved before the changes below, in both spellings, since programs differ in which of them they
  // read. The array goes out of scope at the end of the test, which restores all four, also after
  // a failed assertion.
  SavedVariable saved[] = {SavedVariable("http_proxy"), SavedVariable("HTTP_PROXY"), SavedVariable("no_proxy"),
                           SavedVariable("NO_PROXY")};
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) setenv(name, ("http://" + proxy.Address()).c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking(responder.Url()), opts), kOk);
  EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
  EXPECT_TRUE(proxy.Requests().empty()) << "the environment's proxy was asked";
}

TEST_F(Ocsp, AStaleOrMalformedAnswerFromTheResponderIsRefused) {
  const Pki& p = Minted();
  const int64_t now = Now();
  // Answers about the root, the first certificate of a chain asked for.
  const auto rootAnswer = [&](int64_t thisUpdate, int64_t nextUpdate) {
    OcspAnswerSpec spec;
    spec.cert = p.root.der();
    spec.issuer = p.root.der();
    spec.signerCert = p.responder;
    spec.signerKey = KeyPairFor(1024, kResponderKey).private_key;
    spec.thisUpdate = thisUpdate;
    spec.nextUpdate = nextUpdate;
    return testing::OcspAnswer(spec);
  };
  struct Case {
    const char* what;
    Der answer;
    int status;
    // Together with the status this shows where the check stopped: 1 means that the answer about
    // the root was refused, 2 that it was accepted and the next certificate was asked about.
    size_t asked;  // requests the server received
  } cases[] = {
      {"next update passed", rootAnswer(now - 7200, now - 3600), kStale, 1},
      {"this update to come", rootAnswer(now + 3600, now + 7200), kStale, 1},
      {"DER, but not an OCSP answer", Der{0x30, 0x03, 0x02, 0x01, 0x05}, kBadAnswer, 1},
      // The HTTP layer takes only an ASN.1 SEQUENCE: anything else is no answer.
      {"not DER", Der{'n', 'o', 't', ' ', 'D', 'E', 'R'}, kUnreachable, 1},
      // The root's answer counts; the same answer says nothing of the
      // intermediate asked next.
      {"current", rootAnswer(now - 60, now + 3600), kBadAnswer, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttp server;
    // The handler refers to the row itself, which outlives the server: the server is made anew in
    // each round and ends with it.
    ASSERT_TRUE(server.Start([&c](const testing::HttpRequest&) { return testing::OcspReply(c.answer); }));
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(Checking("http://" + server.Address() + "/"), opts), kOk);
    EXPECT_EQ(CheckUser("ALICE"), c.status);
    EXPECT_EQ(server.Requests().size(), c.asked);
  }
}

TEST_F(Ocsp, RequestsCarryANonceAndAreSignedWhenARequestorAndItsOwnKeyAreConfigured) {
  const std::string keyFile = system_.dir().path() + "/requestor.key";
  struct Case {
    const char* what;
    const char* cert;  // nullptr: unset
    // Separate from `key`, so that a setting that is empty can be told from one that is not there.
    // Both are refused once a requestor certificate is named.
    bool keySet;
    std::string key;
    // The key written to the file. It belongs to the requestor's certificate when it is kOtherKey;
    // kResponderKey makes the row where the key does not match.
    Seed keySeed;
    mode_t mode;
    int status;
    bool signedRequests;
  } cases[] = {
      {"unset", nullptr, false, "", kOtherKey, 0600, kOk, false},
      {"NONE", "NONE", false, "", kOtherKey, 0600, kOk, false},
      {"a key of its own, owner only", kOtherDn, true, keyFile, kOtherKey, 0600, kOk, true},
      {"a key the group may read", kOtherDn, true, keyFile, kOtherKey, 0640, kOcspSettingInvalid, false},
      {"a key of another certificate", kOtherDn, true, keyFile, kResponderKey, 0600, kOcspSettingInvalid, false},
      {"no key setting", kOtherDn, false, "", kOtherKey, 0600, kOcspSettingInvalid, false},
      {"an empty key setting", kOtherDn, true, "", kOtherKey, 0600, kOcspSettingInvalid, false},
      {"no key file", kOtherDn, true, keyFile + ".missing", kOtherKey, 0600, kOcspSettingInvalid, false},
      {"a requestor not stored", "cn=Nobody,o=Minted,c=US", true, keyFile, kOtherKey, 0600, kNotStored, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first, so that each row starts with a new file and neither the key nor the mode of
    // the row before lives on.
    unlink(keyFile.c_str());
    testing::WriteKeyPem(keyFile, KeyPairFor(1024, c.keySeed).private_key);
    ASSERT_EQ(chmod(keyFile.c_str(), c.mode), 0);
    OcspResponderProcess responder(system_.dir().path());
    // ALICE's chain takes three requests, after which the responder ends and its log is complete.
    OcspResponderSpec spec = ResponderSpec(3);
    spec.logRequests = true;
    ASSERT_TRUE(responder.Start(spec));
    Settings settings = Checking(responder.Url());
    if (c.cert != nullptr) settings["REQUESTOR_CERT"] = c.cert;
    if (c.keySet) settings["REQUESTOR_KEY"] = c.key;
    POCSP_OPTS opts = nullptr;
    ASSERT_EQ(Init(settings, opts), c.status);
    if (c.status != kOk) continue;
    EXPECT_EQ((opts->Flag2 & kOcspRequestsSigned) != 0, c.signedRequests);
    // Set only when the setting says NONE: an unset requestor also gives unsigned requests, but
    // not this flag.
    EXPECT_EQ((opts->Flag2 & kOcspRequestorNone) != 0, c.cert != nullptr && std::string(c.cert) == "NONE");
    EXPECT_EQ(CheckUser("ALICE"), kOcspNoAnswer);
    ASSERT_TRUE(EndsSoon(responder));
    const std::string log = responder.Log();
    const size_t extensions = log.find("Request Extensions:");
    EXPECT_NE(extensions, std::string::npos);
    // The search starts at the heading of the request's extensions. If the heading is missing,
    // `extensions` is npos and this fails as well.
    EXPECT_NE(log.find("OCSP Nonce", extensions), std::string::npos) << "the request carries a nonce";
    // The subject of the requestor certificate must appear in the log exactly when requests are
    // signed: an unsigned request must not name a requestor.
    EXPECT_EQ(log.find("Requestor Name: DirName:C = US, O = Minted, CN = Other Responder") != std::string::npos,
              c.signedRequests)
        << log;
  }
  // Only root can give a file to another user; root reads any file, so
  // ownership is what keeps another user's key out.
  if (geteuid() == 0) {
    // The file is the one that the last row left: the right key with mode 0600. Its owner is
    // therefore the one thing wrong with it, and the test depends on that row staying last or
    // leaving the same file.
    ASSERT_EQ(chown(keyFile.c_str(), 65534, 65534), 0);
    // Initialisation is expected to fail on the key file, so nothing is sent to this address.
    Settings settings = Checking("http://127.0.0.1:1/");
    settings["REQUESTOR_CERT"] = kOtherDn;
    settings["REQUESTOR_KEY"] = keyFile;
    POCSP_OPTS opts = nullptr;
    EXPECT_EQ(Init(settings, opts), kOcspSettingInvalid) << "a key file of another user";
  } else {
    GUARD_SKIP_WITHOUT("root (to give a key file to another user)");
  }
}

TEST_F(Ocsp, TheExportedCheckTakesACertificateObjectOrATableWithinItsBounds) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 0));
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking(responder.Url()), opts), kOk);
  const Pki& p = Minted();
  // The chains of ALICE and BOB in one block: ALICE, BOB, intermediate, root.
  Der block;
  std::vector<CERT_TABLE> at;
  for (const Der* cert : {&p.alice, &p.bob, &p.inter.der(), &p.root.der()}) {
    // The offset is the size of the block before the certificate is added, so the entry has to be
    // made before the insert. With an ALICE of 700 bytes, her entry is at 0 and BOB's at 700.
    at.push_back({static_cast<int32_t>(block.size()), static_cast<int32_t>(cert->size()), 0, 0});
    block.insert(block.end(), cert->begin(), cert->end());
  }
  const auto blockLen = static_cast<long>(block.size());
  // The first two rows pick their entries out of the shared block and leave a gap where the other
  // user's certificate lies. In the row past the end, the root's entry ends exactly at blockLen,
  // so passing one byte less puts it outside. The row with 17 entries is one more than a message
  // carries.
  struct Case {
    const char* what;
    unsigned char kind;
    std::vector<CERT_TABLE> entries;
    long count;  // the count passed, which may exceed the entries given
    long chainLen;
    int status;
  } cases[] = {
      {"the chain of ALICE", OCSP_VALIDATE_TABLE, {at[0], at[2], at[3]}, 3, blockLen, kOcspNoAnswer},
      {"the chain of BOB", OCSP_VALIDATE_TABLE, {at[1], at[2], at[3]}, 3, blockLen, kOcspRevoked},
      {"no kind", 0, {at[0], at[2], at[3]}, 3, blockLen, kInvalidParameters},
      {"no entries", OCSP_VALIDATE_TABLE, {at[0]}, 0, blockLen, kInvalidParameters},
      {"more entries than a message carries", OCSP_VALIDATE_TABLE, std::vector<CERT_TABLE>(17, at[0]), 17, blockLen,
       kInvalidParameters},
      {"an entry past the end of the chain", OCSP_VALIDATE_TABLE, {at[0], at[2], at[3]}, 3, blockLen - 1,
       kInvalidParameters},
      {"a negative offset", OCSP_VALIDATE_TABLE, {{-1, at[0].length, 0, 0}}, 1, blockLen, kInvalidParameters},
      {"a length of 0", OCSP_VALIDATE_TABLE, {{0, 0, 0, 0}}, 1, blockLen, kInvalidParameters},
      {"no chain", OCSP_VALIDATE_TABLE, {at[0]}, 1, 0, kInvalidParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is passed as packed bytes of kCertTableEntrySize per entry, written by
    // PutTableEntry, and not as an array of the CERT_TABLE structure.
    std::vector<uint8_t> table(c.entries.size() * kCertTableEntrySize);
    for (size_t i = 0; i < c.entries.size(); ++i) PutTableEntry(table.data() + i * kCertTableEntrySize, c.entries[i]);
    OCSP_PLIST plist{};
    plist.cert_flag1 = c.kind;
    plist.Validate = table.data();
    plist.cert_count = c.count;
    plist.certChain = c.chainLen > 0 ? block.data() : nullptr;
    plist.certChainLen = c.chainLen;
    OCSP_RESULT result{};
    CERT_REVOCATION revocation{};
    int reason = -1;
    EXPECT_EQ(OCSPSrvRequest(&reason, system_.ctx(), &plist, opts, &result, &revocation), c.status);
    // The reason starts at -1, so this also proves that it is written on refused parameters, not
    // only after a check.
    EXPECT_EQ(reason, c.status);
  }
  // A certificate object: its chain comes from the databases.
  for (auto [cert, status] : {std::pair{&p.alice, kOcspNoAnswer}, std::pair{&p.bob, kOcspRevoked}}) {
    pki::CertObject object;
    ASSERT_EQ(pki::LoadCertificate(system_.ctx(), *cert, object), kOk);
    OCSP_PLIST plist{};
    plist.cert_flag1 = OCSP_VALIDATE_CERT;
    plist.Validate = object.get();
    OCSP_RESULT result{};
    CERT_REVOCATION revocation{};
    // The reason may be null: the status is returned all the same.
    EXPECT_EQ(OCSPSrvRequest(nullptr, system_.ctx(), &plist, opts, &result, &revocation), status);
    // The exported call also fills in the revocation, so a caller can read a good status there
    // although the return value is kOcspNoAnswer.
    EXPECT_EQ(revocation.status, status == kOcspRevoked ? CERT_STATUS_REVOKED : CERT_STATUS_GOOD);
  }
}

TEST_F(Ocsp, OnlyThePathOfAMessagesTableToATrustAnchorIsAskedAboutAndCached) {
  const Pki& p = Minted();
  // Sixteen self-signed certificates of a stranger, as an unauthenticated
  // message may carry them; then ALICE's chain with twelve of them mixed in.
  std::vector<Der> junk;
  for (long i = 0; i < 16; ++i)
    junk.push_back(Authority::Root({{{"C", "US"}, {"O", "Junk"}, {"CN", "Junk " + std::to_string(i)}}, 100 + i},
                                   kOtherKey)
                       .der());
  std::vector<Der> mixed = {p.alice};
  // Twelve strangers with ALICE, the intermediate and the root make 15 entries, within what a
  // message may carry, so the table is not refused for its size. ALICE stands first, and the
  // certificates of her path are torn apart by the junk.
  mixed.insert(mixed.end(), junk.begin(), junk.begin() + 12);
  mixed.push_back(p.inter.der());
  mixed.push_back(p.root.der());
  LoopbackHttp server;
  // A stranger's certificate is not listed, so asking about one would get a 404, and it would show
  // in the number of requests as well.
  ASSERT_TRUE(server.Start(AnswersFor({{p.root.der(), p.root.der(), V_OCSP_CERTSTATUS_GOOD},
                                       {p.inter.der(), p.root.der(), V_OCSP_CERTSTATUS_GOOD},
                                       {p.alice, p.inter.der(), V_OCSP_CERTSTATUS_GOOD}})));
  POCSP_OPTS opts = nullptr;
  ASSERT_EQ(Init(Checking("http://" + server.Address() + "/", "300"), opts), kOk);
  struct Case {
    const char* what;
    std::vector<Der> carried;
    int status;
    size_t asked;   // requests the responder received
    size_t cached;  // entries the check added to the cache
  } cases[] = {
      {"a chain that reaches no trust anchor", junk, kNoIssuer, 0, 0},
      {"a valid chain among junk", mixed, kOcspNoAnswer, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache belongs to the process and the server serves both rows, so what counts is the
    // growth during this check and not the totals.
    const size_t before = ProcessAnswerCache().Entries();
    const size_t askedBefore = server.Requests().size();
    EXPECT_EQ(CheckCarried(c.carried, opts), c.status);
    EXPECT_EQ(server.Requests().size() - askedBefore, c.asked);
    // One entry each for the root, the intermediate and ALICE. The retention of 300 matters here:
    // it is what makes the check store its answers.
    EXPECT_EQ(ProcessAnswerCache().Entries() - before, c.cached);
  }
}

TEST_F(Ocsp, EightThreadsCheckAtOnceEachOnItsOwnDataAreaThroughTheSharedCache) {
  OcspResponderProcess responder(system_.dir().path());
  ASSERT_TRUE(Serve(responder, 0));
  // Puts the settings in place without initialising: every thread reads them into the data area it
  // makes for itself.
  Apply(Checking(responder.Url(), "300"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  // The threads only count what went wrong; the verdict is given once, after they have ended.
  // Eight threads with five rounds of two checks make 80 checks.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The context's making gives the thread its data area.
      CERTC_CTX ctx = nullptr;
      PPLRDAT area = nullptr;
      if (SetDefaultContext(&ctx) != kOk || SetStaticArea(&area, 1) != kOk) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        if (Revocation().CheckUser("ALICE") != kOcspNoAnswer) ++wrong;
        if (Revocation().CheckUser("BOB") != kOcspRevoked) ++wrong;
      }
      // The data area belongs to the thread, so the thread itself gives it back before it ends.
      DeleteThreadStorage();
    });
  }
  // All threads are joined before `wrong` is read and before the responder they ask goes out of
  // scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << responder.Log();
}

}  // namespace
}  // namespace guard
