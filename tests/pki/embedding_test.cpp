// Certificates in signed messages: what a sender embeds, and a receiver that
// has never met the signer accepting it through the chain, or refusing it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/status.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "pki/chain.h"
#include "pki/registration.h"
#include "protect/analyze.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "tests/pki/pki_system.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::kDay;
using testing::KeyPair;
using testing::KeyPairFor;
using testing::Now;
using testing::PkiSystem;
using testing::Subject;

const std::string kText = "A message from a signer the receiver has never met.";

// The genuine path runs from root through inter to the signer. The impostor repeats the
// intermediate's subject and serial, so only the signature on a leaf tells the two apart.
// otherRoot is registered by neither the sender nor the receiver.
struct Pki {
  Authority root = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Embedding Root"}}, 1}, 120);
  Authority inter = root.Subordinate({{{"C", "US"}, {"O", "Minted"}, {"CN", "Embedding Intermediate"}}, 2}, 121);
  // Claims to be the intermediate, with a key of its own.
  Authority impostor = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Embedding Intermediate"}}, 2}, 122);
  Authority otherRoot = Authority::Root({{{"CN", "Unknown Root"}}, 1}, 123);

  // Whichever authority issues it, the certificate holds key pair 6, the same pair Sender gives
  // its user. A message signature therefore matches the leaf even in the forged cases, and a
  // refusal has to come from the chain or the name.
  Der Signer(const Authority& ca, const Subject& subject, long serial) const {
    return ca.Issue({subject, serial, Now() - kDay, Now() + 30 * kDay}, KeyPairFor(1024, 6).public_key);
  }
};

// Built on first use and then shared, so every test compares against the same certificate bytes.
const Pki& Minted() {
  static const Pki pki;
  return pki;
}

const Subject kSignerName = {{"O", "Minted"}, {"CN", "SIGNER"}};

// The certificate area of a signed message: table and certificates.
Der CertificateArea(const Der& msg) {
  // The area runs from the table's offset up to the fixed-size trailer that ends the message. A
  // table length of zero means nothing is embedded and gives an empty result.
  TRAILER tr;
  EXPECT_EQ(GetTrailer(kAnchorAppl, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
  if (tr.cert_tbl_length == 0) return {};
  return Der(msg.begin() + tr.cert_tbl_offset, msg.end() - static_cast<long>(kTrailerSize));
}

// What the area holds for a chain: big-endian entries, then the DER.
Der AreaOf(const std::vector<Der>& chain) {
  // Offsets count from the first DER byte, not from the start of the table. For certificates of
  // 700 and 800 bytes the entries are (0, 700, 0, 1) and (700, 800, 0, 0), which take 32 bytes,
  // and 1500 bytes of DER follow.
  Der area, ders;
  auto put = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) area.push_back(static_cast<uint8_t>(v >> shift));
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    // The size is taken before this certificate is appended, which makes it the certificate's own
    // offset.
    put(static_cast<uint32_t>(ders.size()));
    put(static_cast<uint32_t>(chain[i].size()));
    put(0);                   // the signer's mapping trust flag
    put(i == 0 ? 1u : 0u);    // and its name attribute
    ders.insert(ders.end(), chain[i].begin(), chain[i].end());
  }
  area.insert(area.end(), ders.begin(), ders.end());
  return area;
}

// A null value removes the variable, which is a different case from any value it could hold. The
// environment belongs to the whole process, so a setting lasts until the next call.
void Settings(const char* frequency, const char* chain) {
  for (auto [name, value] : {std::pair{"PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE", frequency},
                             std::pair{"PELORINE_EMBED_CERT_CHAIN", chain}}) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
}

// A sending system: SIGNER is its local user with a certificate, and its
// trusted database holds the root and the intermediate.
struct Sender {
  // The user's key pair must be the one Pki::Signer certifies. The issuers are registered from the
  // root downwards, ahead of the certificate that depends on them. ava is the name attribute
  // stored with the signer's certificate; its default of 1 is what AreaOf expects in the first
  // table entry.
  explicit Sender(const Der& signerCert, int ava = 1) {
    const Pki& p = Minted();
    system.AddUser("SIGNER", KeyPairFor(1024, 6), kLocalUser);
    EXPECT_EQ(system.Register(p.root.der(), 1, kIssuerCertificate), kOk);
    EXPECT_EQ(system.Register(p.inter.der(), 1, kIssuerCertificate), kOk);
    EXPECT_EQ(system.Register(signerCert, 0, kUserCertificate, ava), kOk);
  }
  // len carries the buffer's capacity in and the message's length out. After a failure msg is left
  // empty, so a caller cannot mistake the zeroed buffer for a message. Use comes first because a
  // test may hold a sending and a receiving system at the same time.
  int Sign(Der& msg, uint8_t algorithm = kSignRsaSha1, const CERT_OPTIONS* options = nullptr) {
    system.Use();
    msg.assign(8192, 0);
    long len = static_cast<long>(msg.size());
    const int rc = SignMessage(kAnchorAppl, "SIGNER", "pw", reinterpret_cast<const unsigned char*>(kText.data()),
                               static_cast<long>(kText.size()), msg.data(), &len, 4, options, system.ctx(), algorithm);
    msg.resize(rc == kOk ? static_cast<size_t>(len) : 0);
    return rc;
  }
  PkiSystem system;
};

// A receiving system that trusts the root and knows nobody but its
// administrator.
struct Receiver {
  // Only the root is registered, so the intermediate has to arrive inside the message. That is
  // also why a chain sent without its root can still be verified here.
  Receiver() { EXPECT_EQ(system.Register(Minted().root.der(), 1, kIssuerCertificate), kOk); }
  // The output buffer is as large as the whole message, which leaves room for the shorter text
  // inside it. payload is written only on kOk and keeps its old value otherwise.
  int Open(const Der& msg, std::string* payload = nullptr) {
    system.Use();
    Der out(msg.size());
    long len = static_cast<long>(out.size());
    const int rc = AnalyzeMsg(kAnchorAppl, "ANYONE", "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len,
                              nullptr, nullptr, nullptr, 0, nullptr, system.ctx());
    if (rc == kOk && payload) payload->assign(out.begin(), out.begin() + len);
    return rc;
  }
  PkiSystem system;
};

// Clears both variables after each test, even one that stopped at a failed assertion, so no
// setting leaks into the next.
class Embedding : public ::testing::Test {
 protected:
  void TearDown() override { Settings(nullptr, nullptr); }
};

// The signer's certificate comes first and each issuer follows the certificate it signed. Leaving
// the chain setting unset gives the same result as ONE. The comparison covers the whole area byte
// for byte, table included.
TEST_F(Embedding, TheMessageCarriesTheChainTheSettingsAskFor) {
  const Pki& p = Minted();
  const Der signer = p.Signer(p.inter, kSignerName, 61);
  Sender sender(signer);
  struct Case {
    const char* chain;
    std::vector<Der> carried;
  } cases[] = {{"ONE", {signer}},
               {nullptr, {signer}},
               {"TRUSTED", {signer, p.inter.der()}},
               {"ROOT", {signer, p.inter.der(), p.root.der()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain ? c.chain : "unset");
    Settings("ALWAYS", c.chain);
    Der msg;
    ASSERT_EQ(sender.Sign(msg), kOk);
    EXPECT_EQ(CertificateArea(msg), AreaOf(c.carried));
  }
}

// Without options the two variables decide, and their values are case-sensitive: "always" and
// "root" are errors, not synonyms. A user without a certificate can still sign under AS_AVAILABLE
// but not under ALWAYS. Options win over the environment in both directions: {16, 2, 0} embeds two
// certificates despite NEVER, and {0, 3, 0} embeds none despite ALWAYS.
TEST_F(Embedding, SettingsAndOptionsDecideWhetherAndWhatIsEmbedded) {
  const Pki& p = Minted();
  Sender sender(p.Signer(p.inter, kSignerName, 62));
  PkiSystem& system = sender.system;
  system.AddUser("NOCERT", KeyPairFor(1024, 7), kLocalUser);
  struct Case {
    const char* frequency;
    const char* chain;
    CERT_OPTIONS options;
    const char* user;
    int status;
    size_t carried;
  } cases[] = {
      {nullptr, nullptr, {}, "SIGNER", kOk, 0},
      {"NEVER", "ROOT", {}, "SIGNER", kOk, 0},
      {"AS_AVAILABLE", "ROOT", {}, "SIGNER", kOk, 3},
      {"AS_AVAILABLE", "ROOT", {}, "NOCERT", kOk, 0},
      {"ALWAYS", "ONE", {}, "NOCERT", kCertificateRequired, 0},
      {"always", "ONE", {}, "SIGNER", kInvalidParameters, 0},
      {"ALWAYS", "root", {}, "SIGNER", kInvalidParameters, 0},
      {"NEVER", nullptr, {16, 2, 0}, "SIGNER", kOk, 2},
      {"ALWAYS", nullptr, {0, 3, 0}, "SIGNER", kOk, 0},
      {nullptr, nullptr, {16, 7, 0}, "SIGNER", kInvalidParameters, 0},
      {nullptr, nullptr, {8, 1, 0}, "SIGNER", kInvalidParameters, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frequency ? c.frequency : "unset") + "/" + (c.chain ? c.chain : "unset") + "/" +
                 std::to_string(c.options.trustLevel) + "." + std::to_string(c.options.embedFreq) + "/" + c.user);
    Settings(c.frequency, c.chain);
    Der msg(8192);
    long len = static_cast<long>(msg.size());
    ASSERT_EQ(SignMessage(kAnchorAppl, c.user, "pw", reinterpret_cast<const unsigned char*>(kText.data()),
                          static_cast<long>(kText.size()), msg.data(), &len, 4, &c.options, system.ctx(),
                          kSignRsaSha1),
              c.status);
    // A refused call leaves no message whose trailer could be read.
    if (c.status != kOk) continue;
    msg.resize(static_cast<size_t>(len));
    TRAILER tr;
    ASSERT_EQ(GetTrailer(kAnchorAppl, msg.data(), len, &tr), kOk);
    // Each table entry is four 32-bit numbers, 16 bytes, so three certificates give a table length
    // of 48.
    EXPECT_EQ(static_cast<size_t>(tr.cert_tbl_length), 16 * c.carried);
  }
}

// Each case builds a new sender and receiver. With a shared receiver, the first message would
// register the signer and the later cases would no longer meet a stranger.
TEST_F(Embedding, AStrangerWithAChainToATrustedRootIsVerifiedAndRegistered) {
  const Pki& p = Minted();
  const Der signer = p.Signer(p.inter, kSignerName, 63);
  struct Case {
    const char* chain;
    uint8_t algorithm;
  } cases[] = {{"ROOT", kSignRsaSha1}, {"TRUSTED", kSignRsaSha1}, {"TRUSTED", kSignHmacSha1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chain) + " algorithm " + std::to_string(c.algorithm));
    Sender sender(signer);
    Settings("ALWAYS", c.chain);
    Der msg;
    ASSERT_EQ(sender.Sign(msg, c.algorithm), kOk);
    Receiver receiver;
    std::string payload;
    ASSERT_EQ(receiver.Open(msg, &payload), kOk);
    EXPECT_EQ(payload, kText);
    UREC user{};
    // The receiver added no such user, so this record, with its name and public key, can only come
    // from opening the message.
    ASSERT_EQ(receiver.system.User("SIGNER", user), kOk);
    EXPECT_EQ(user.uType, kForeignUser);
    EXPECT_EQ(user.pkiStatus, 1);
    EXPECT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), KeyPairFor(1024, 6).public_key);
    // The message lists the leaf first, but the database ends up with issuers first. The root
    // appears once even when the message carried it too, since the receiver already had it.
    EXPECT_EQ(receiver.system.Stored(false), (std::vector<Der>{p.root.der(), p.inter.der(), signer}));
    EXPECT_TRUE(receiver.system.StoredMapping(testing::Sha1("SIGNER")));
    // From now on the signer is known: the stored key verifies the message.
    EXPECT_EQ(receiver.Open(msg), kOk);
  }
}

// Each case breaks one link between message, certificate, name and receiver, and expects the
// status belonging to that link. Whatever the reason for refusal, the receiver's database and
// users must be as they were before.
TEST_F(Embedding, StrangersThatDoNotProveWhoTheyAreAreRefusedAndNothingIsRegistered) {
  const Pki& p = Minted();
  const Der genuine = p.Signer(p.inter, kSignerName, 64);
  const KeyPair revoked;  // no keys: a revoked user
  // senderAttribute is the name attribute the sender registers its certificate with.
  // localAtReceiver, when not null, gives the receiver its own SIGNER with those keys: an empty
  // pair stands for a revoked user, and pair 8 differs from the pair 6 that signs the message.
  struct Case {
    const char* what;
    Der signerCert;
    int senderAttribute;
    const KeyPair* localAtReceiver;
    int status;
    bool listedAsAdministrator = false;
  } cases[] = {
      {"forged leaf", p.Signer(p.impostor, kSignerName, 65), 1, nullptr, kEmbeddedCertsUnverified},
      {"untrusted root", p.Signer(p.otherRoot, kSignerName, 66), 1, nullptr, kEmbeddedCertsUnverified},
      // The sender maps its users by organizational unit; the receiver by common name.
      {"name not the certificate's", p.Signer(p.inter, {{"OU", "SIGNER"}, {"CN", "MALLORY"}}, 67), 5, nullptr,
       kNotSignedByUser},
      {"revoked local user", genuine, 1, &revoked, kInvalidUpdateRequest},
      {"local user", genuine, 1, &KeyPairFor(1024, 8), kNotSignedByUser},
      // Listed in plrs.admins with no record: its key comes only from the
      // administrator's import of its export.
      {"administrator of another system", genuine, 1, nullptr, kInvalidUpdateRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender(c.signerCert, c.senderAttribute);
    Settings("ALWAYS", "ROOT");
    Der msg;
    ASSERT_EQ(sender.Sign(msg), kOk);
    // Makes sure certificates really were sent, so that the refusal below is about their content
    // and not their absence.
    ASSERT_FALSE(CertificateArea(msg).empty());
    Receiver receiver;
    if (c.localAtReceiver) receiver.system.AddUser("SIGNER", *c.localAtReceiver, kLocalUser);
    if (c.listedAsAdministrator) {
      // AddForeignAdmin takes no context argument, so the receiver's system has to be the one in
      // use before the call.
      receiver.system.Use();
      ASSERT_EQ(AddForeignAdmin("SIGNER"), kOk);
    }
    EXPECT_EQ(receiver.Open(msg), c.status);
    // Not even the genuine intermediate may stay behind from a refused chain; the root is the one
    // the receiver registered itself.
    EXPECT_EQ(receiver.system.Stored(false), std::vector<Der>{p.root.der()});
    EXPECT_FALSE(receiver.system.StoredMapping(testing::Sha1("SIGNER")));
    UREC user{};
    const int found = receiver.system.User("SIGNER", user);
    // An existing local user keeps its type and its key, which for the revoked one means a key
    // that is still empty. In the other cases no record may appear, including for the listed
    // administrator.
    if (c.localAtReceiver) {
      EXPECT_EQ(user.uType, kLocalUser);
      EXPECT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), c.localAtReceiver->public_key);
    } else {
      EXPECT_EQ(found, kUserNotFound);
    }
  }
}

}  // namespace
}  // namespace guard
