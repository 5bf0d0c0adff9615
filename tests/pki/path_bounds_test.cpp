// Certificates that a hostile partner sends so that the path search never
// ends: same-name, same-key certificates that each verify the other, issuers
// in circles, crowds of same-name issuers in the database, chains longer than
// any real one. Each is refused with the path status, quickly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/chain.h"
#include "pki/databases.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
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

const int kPathNotFound = certs::StatusOf(certs::Fault::kPathNotFound);
// Far more than the refusal takes, far less than the search took unbounded.
constexpr auto kQuickly = std::chrono::seconds(1);
// Reading hundreds of stored certificates costs the address sanitizer's
// builds about eight times what it costs others (0.8 s against 0.1 s on an
// idle machine), and a CI machine running the suite in parallel slows both.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSlowdown = 10;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

constexpr int kMalloryKey = 150;

Subject Named(const std::string& cn) { return {{"O", "Hostile"}, {"CN", cn}}; }

// `count` self-issued certificates of one name, all with one key: each
// one's key verifies every other one's signature.
std::vector<Der> SameNameSameKey(const std::string& cn, int count, int seed) {
  std::vector<Der> certs;
  for (int i = 0; i < count; ++i) certs.push_back(Authority::Root({Named(cn), 100 + i}, seed).der());
  return certs;
}

// Names A and B issuing each other, `copies` certificates of each (one key
// per name), and a leaf issued by A first.
std::vector<Der> Circle(int copies) {
  const Authority a = Authority::Root({Named("A"), 1}, 151);
  std::vector<Authority> bs, as;
  for (int i = 0; i < copies; ++i) bs.push_back(a.Subordinate({Named("B"), 10 + i}, 152));
  for (int i = 0; i < copies; ++i) as.push_back(bs[0].Subordinate({Named("A"), 20 + i}, 151));
  std::vector<Der> certs{as[0].Issue({Named("MALLORY"), 30}, KeyPairFor(1024, kMalloryKey).public_key)};
  for (int i = 0; i < copies; ++i) {
    certs.push_back(as[static_cast<size_t>(i)].der());
    certs.push_back(bs[static_cast<size_t>(i)].der());
  }
  return certs;
}

// A leaf under `levels` authorities of distinct names, none of them trusted.
std::vector<Der> LongChain(int levels) {
  std::vector<Authority> chain{Authority::Root({Named("Level 0"), 1}, 153)};
  for (int i = 1; i < levels; ++i)
    chain.push_back(chain.back().Subordinate({Named("Level " + std::to_string(i)), 1 + i}, 154 + i % 2));
  std::vector<Der> certs{chain.back().Issue({Named("MALLORY"), 99}, KeyPairFor(1024, kMalloryKey).public_key)};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) certs.push_back(it->der());
  return certs;
}

// A receiver that trusts a root of its own and knows nobody else.
struct Receiver {
  Receiver() {
    const Authority root = Authority::Root({{{"CN", "Receiver Root"}}, 1}, 155);
    EXPECT_EQ(system.Register(root.der(), 1, kIssuerCertificate), kOk);
  }
  PkiSystem system;
};

// Validates the first certificate with the others as further candidates,
// as a message's chain or a signed file's certificates are.
int Validate(PkiSystem& system, const std::vector<Der>& certs) {
  pki::CertObject leaf;
  pki::ListObject extra;
  int rc = pki::LoadCertificate(system.ctx(), certs.front(), leaf);
  if (rc == kOk) rc = pki::NewList(extra);
  for (size_t i = 1; rc == kOk && i < certs.size(); ++i) {
    pki::CertObject cert;
    rc = pki::LoadCertificate(system.ctx(), certs[i], cert);
    if (rc == kOk) rc = C_AddCertToList(extra.get(), cert.get());
  }
  if (rc != kOk) return rc;
  return ValidatePath(system.ctx(), leaf.get(), extra.get(), kTrustAnyTrusted, kVerifyAll, nullptr, nullptr, nullptr);
}

TEST(PathBounds, HostileCertificateSetsAreRefusedQuickly) {
  const std::vector<Der> sameName = SameNameSameKey("MALLORY", 15, kMalloryKey);
  struct Case {
    const char* what;
    std::vector<Der> carried;
    std::vector<Der> stored;  // in the receiver's untrusted database beforehand
  } cases[] = {
      {"15 self-issued certificates of one name and key", sameName, {}},
      {"issuers in a circle", Circle(7), {}},
      {"many same-name issuers in the database", {sameName.front()}, sameName},
      {"a chain longer than any path", LongChain(15), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver receiver;
    for (const Der& cert : c.stored) ASSERT_EQ(receiver.system.Register(cert, 0, kIssuerCertificate), kOk);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Validate(receiver.system, c.carried), kPathNotFound);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kQuickly);
  }
}

TEST(PathBounds, AMessageCarryingFifteenSameNameSameKeyCertificatesIsRefusedQuickly) {
  // MALLORY signs with the key all fifteen certificates carry.
  PkiSystem sender;
  sender.AddUser("MALLORY", KeyPairFor(1024, kMalloryKey), kLocalUser);
  const Der msg = testing::SignCarrying(sender, "MALLORY", SameNameSameKey("MALLORY", 15, kMalloryKey), "hang");
  ASSERT_FALSE(msg.empty());

  Receiver receiver;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::Open(receiver.system, msg), kEmbeddedCertsUnverified);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQuickly);
  UREC user{};
  EXPECT_EQ(receiver.system.User("MALLORY", user), kUserNotFound);
  EXPECT_EQ(receiver.system.Stored(false).size(), 1u) << "only the receiver's root";
}

// Stores certificates in the untrusted database in one update, as a file's
// many certificate bags end up there.
void StoreAll(PkiSystem& system, const std::vector<Der>& certs) {
  CERTC_CTX ctx = system.ctx();
  SERVICE bound = nullptr;
  ASSERT_EQ(RegisterDefaultDBs(&ctx, &bound, 0), kOk);
  pki::Binding db(bound);
  pki::Update update(db.get());
  for (const Der& der : certs) {
    pki::CertObject cert;
    ASSERT_EQ(pki::LoadCertificate(ctx, der, cert), kOk);
    ASSERT_EQ(C_InsertCert(db.get(), cert.get()), kOk);
  }
  ASSERT_EQ(update.Commit(), kOk);
}

// 520 self-signed certificates named like an intermediate, stored before
// it: the key identifiers of a new signer's certificate name the
// intermediate's key, so that they take no signature check from it, whether
// they carry key identifiers of their own or none.
TEST(PathBounds, CertificatesNamedLikeAnIntermediateDoNotCrowdItOut) {
  const Authority root = Authority::Root({{{"CN", "Crowded Root"}}, 1}, 156);
  const Subject name = Named("Crowded Intermediate");
  const Authority intermediate = root.Subordinate({name, 2}, 157);
  const Der newcomer = intermediate.Issue({Named("NEWCOMER"), 30}, KeyPairFor(1024, kMalloryKey).public_key);
  for (bool identifiers : {true, false}) {
    SCOPED_TRACE(identifiers ? "with key identifiers" : "without key identifiers");
    std::vector<Der> crowd;
    for (int i = 0; i < 520; ++i) {
      testing::CertSpec spec{name, 1000 + i};
      spec.keyIdentifiers = identifiers;
      crowd.push_back(Authority::Root(spec, 158).der());
    }
    PkiSystem system;
    ASSERT_EQ(system.Register(root.der(), 1, kIssuerCertificate), kOk);
    StoreAll(system, crowd);
    ASSERT_EQ(system.Register(intermediate.der(), 0, kIssuerCertificate), kOk);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Validate(system, {newcomer}), kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kQuickly * kSanitizerSlowdown);
  }
}

// Sixteen same-name certificates of a 3072-bit key whose public exponent
// has 3070 bits: each check of one's signature with another's key costs a
// private-key operation, so none is tried.
TEST(PathBounds, KeysWithLongExponentsAreNeverTried) {
  PkiSystem sender;
  sender.AddUser("MALLORY", KeyPairFor(1024, kMalloryKey), kLocalUser);
  std::vector<Der> heavy;
  for (int i = 0; i < 16; ++i)
    heavy.push_back(Authority::Root({Named("MALLORY"), 200 + i}, testing::LongExponentKeyPair(3072)).der());
  const Der msg = testing::SignCarrying(sender, "MALLORY", heavy, "slow");
  ASSERT_FALSE(msg.empty());

  Receiver receiver;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::Open(receiver.system, msg), kEmbeddedCertsUnverified);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQuickly);
}

TEST(PathBounds, AnEmbeddedCertificateLargerThanAnyRealOneMakesTheTableInvalid) {
  struct Case {
    size_t size;
    int status;
  } cases[] = {{kMaxEmbeddedCertificateSize, kOk}, {kMaxEmbeddedCertificateSize + 1, kInvalidCertTable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Der area{0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) area.push_back(static_cast<uint8_t>(c.size >> shift));
    area.resize(kCertTableEntrySize + c.size, 0x30);
    std::vector<EmbeddedCertificate> read;
    EXPECT_EQ(ReadCertificateTable(area, kCertTableEntrySize, read), c.status);
  }
}

}  // namespace
}  // namespace guard
