// Certificate chains: the chain block, path validation at every trust and
// verify level, completion from the directory, and signatures checked with
// a certificate.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/chain.h"
#include "pki/directory.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "tests/pki/pki_system.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::kDay;
using testing::KeyPairFor;
using testing::Now;

// Members are initialized in declaration order, so an authority has to stand above the ones it
// issues: root before inter and stray, hiddenRoot before trustedInter.
struct Pki {
  Authority root = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Chain Root"}}, 1}, 110);
  Authority inter = root.Subordinate({{{"C", "US"}, {"O", "Minted"}, {"CN", "Chain Intermediate"}}, 2}, 111);
  // An intermediate that is trusted itself while its root is stored nowhere.
  Authority hiddenRoot = Authority::Root({{{"CN", "Hidden Root"}}, 1}, 112);
  Authority trustedInter = hiddenRoot.Subordinate({{{"CN", "Trusted Intermediate"}}, 2}, 113);
  // An intermediate stored nowhere.
  Authority stray = root.Subordinate({{{"CN", "Stray Intermediate"}}, 3}, 114);

  // Validity starts two days ago, so a notAfter of yesterday gives a certificate that has expired
  // but whose period is still well formed. All leaves carry the public key of KeyPairFor(1024, 5),
  // which is why the tests add their users with that same pair.
  Der Leaf(const Authority& ca, const char* cn, long serial, int64_t notAfter = Now() + 30 * kDay) const {
    return ca.Issue({{{"O", "Minted"}, {"CN", cn}}, serial, Now() - 2 * kDay, notAfter}, KeyPairFor(1024, 5).public_key);
  }
};

// Built on the first call and shared by the tests of this program, hence const. What a test
// changes belongs in its own system_.
const Pki& Minted() {
  static const Pki pki;
  return pki;
}

class Chains : public ::testing::Test {
 protected:
  // Starting state of the tests: the root and trustedInter are trusted, inter is stored without
  // trust, and hiddenRoot and stray are left out on purpose. Serial 43 of inter and serial 50 of
  // trustedInter are revoked, so a leaf that should be valid must use other numbers.
  void SetUp() override {
    const Pki& p = Minted();
    ASSERT_EQ(system_.Register(p.root.der(), 1, kIssuerCertificate), kOk);
    ASSERT_EQ(system_.Register(p.inter.der(), 0, kIssuerCertificate), kOk);
    ASSERT_EQ(system_.Register(p.trustedInter.der(), 1, kIssuerCertificate), kOk);
    ASSERT_EQ(system_.RegisterCrl(p.inter.Crl({43}, Now() - kDay, Now() + kDay), 0), kOk);
    // Its next update has passed: what it lists is still revoked.
    ASSERT_EQ(system_.RegisterCrl(p.trustedInter.Crl({50}, Now() - 3 * kDay, Now() - kDay), 0), kOk);
  }

  int Verify(const Der& cert, int trustLevel, int verifyLevel) {
    pki::CertObject object;
    EXPECT_EQ(pki::LoadCertificate(system_.ctx(), cert, object), kOk);
    return VerifyCertificateOrCRL(system_.ctx(), object.get(), nullptr, nullptr, nullptr, trustLevel, verifyLevel,
                                  nullptr);
  }

  // The chain block of a registered user.
  int Chain(const char* user, int trustLevel, Der& block, long capacity, int& count) {
    // The capacity goes in through size and the length used or needed comes back in it. The block
    // is resized to that length even when the call fails, so after kOutputTooShort the caller
    // reads the required size from block.size().
    block.assign(static_cast<size_t>(capacity), 0);
    unsigned char* certificates = block.data();
    unsigned char* table = nullptr;
    long size = capacity;
    const int rc = GetCertificateChain(system_.ctx(), user, nullptr, trustLevel, kVerifyAll, &certificates, &size,
                                       &table, &count);
    // The table sits at the very start of the caller's buffer, and this holds for the call that is
    // one byte short as well.
    EXPECT_EQ(table, block.data());
    block.resize(static_cast<size_t>(size));
    return rc;
  }

  testing::PkiSystem system_;
};

TEST_F(Chains, AThreeCertificateBlockHasItsOffsetsAndTheSignersMapping) {
  const Pki& p = Minted();
  const Der leaf = p.Leaf(p.inter, "BLOCK", 41);
  system_.AddUser("BLOCK", KeyPairFor(1024, 5), kLocalUser);
  ASSERT_EQ(system_.Register(leaf, 0, kUserCertificate, 1), kOk);
  const Der parts[] = {leaf, p.inter.der(), p.root.der()};
  // Three table entries of 16 bytes make the 48 in front of the certificates.
  const long size = static_cast<long>(48 + leaf.size() + p.inter.der().size() + p.root.der().size());

  Der block;
  int count = 0;
  // One byte too few must be refused, and the size reported must be exactly the one that succeeds
  // in the next call.
  EXPECT_EQ(Chain("BLOCK", kTrustRoots, block, size - 1, count), kOutputTooShort);
  EXPECT_EQ(block.size(), static_cast<size_t>(size));
  ASSERT_EQ(Chain("BLOCK", kTrustRoots, block, size, count), kOk);
  ASSERT_EQ(count, 3);
  int32_t offset = 0;
  Der ders;
  for (int i = 0; i < 3; ++i) {
    // Offsets count from the end of the table, not from the start of the block. With a leaf of 600
    // bytes the second entry says 600 and its certificate starts at byte 648.
    const CERT_TABLE entry = GetTableEntry(block.data() + 16 * i);
    EXPECT_EQ(entry.offset, offset) << i;
    EXPECT_EQ(entry.length, static_cast<int32_t>(parts[i].size())) << i;
    // The flag is 0 for the root too, although it was registered as trusted: the block does not
    // pass the receiver the sender's trust.
    EXPECT_EQ(entry.trustFlag, 0) << i;
    // Only the leaf was registered with the mapping argument 1, and that is what its entry
    // carries.
    EXPECT_EQ(entry.AVAFlag, i == 0 ? 1 : 0) << i;
    offset += entry.length;
    ders.insert(ders.end(), parts[i].begin(), parts[i].end());
  }
  EXPECT_EQ(Der(block.begin() + 48, block.end()), ders);
}

TEST_F(Chains, EveryTrustLevelAndVerifyLevelDecidesAsItShould) {
  const Pki& p = Minted();
  const Der valid = p.Leaf(p.inter, "VALID", 42);
  const Der expired = p.Leaf(p.inter, "EXPIRED", 44, Now() - kDay);
  const Der revoked = p.Leaf(p.inter, "REVOKED", 43);
  const Der orphan = p.Leaf(p.stray, "ORPHAN", 45);
  const Der underTrusted = p.Leaf(p.trustedInter, "UNDER TRUSTED", 46);
  const Der revokedLate = p.Leaf(p.trustedInter, "REVOKED LATE", 50);
  // One status covers an expired, a revoked and an unreachable path, so a row tells the causes
  // apart only through its trust and verify levels.
  const int kPath = 1872;
  // kTrustRoots wants the path to end at a trusted root, so the leaf under trustedInter fails
  // because Hidden Root is not stored, while kTrustAnyTrusted stops at the trusted intermediate
  // and passes. kTrustItself takes the certificate as its own anchor: a missing issuer or a
  // revocation no longer matters, but an expired date still does. Verify level 0 checks neither
  // dates nor CRLs, yet the path must still be complete.
  struct Case {
    const char* what;
    const Der* cert;
    int trustLevel;
    int verifyLevel;
    int expected;
  } cases[] = {
      {"valid", &valid, kTrustAnyTrusted, kVerifyAll, kOk},
      {"valid", &valid, kTrustRoots, kVerifyAll, kOk},
      {"valid", &valid, kTrustItself, kVerifyAll, kOk},
      {"expired", &expired, kTrustRoots, 0, kOk},
      {"expired", &expired, kTrustRoots, kVerifyRevocation, kOk},
      {"expired", &expired, kTrustRoots, kVerifyValidity, kPath},
      {"expired", &expired, kTrustAnyTrusted, kVerifyAll, kPath},
      {"expired", &expired, kTrustItself, kVerifyAll, kPath},
      {"revoked", &revoked, kTrustRoots, kVerifyValidity, kOk},
      {"revoked", &revoked, kTrustRoots, kVerifyRevocation, kPath},
      {"revoked", &revoked, kTrustAnyTrusted, kVerifyAll, kPath},
      {"revoked", &revoked, kTrustItself, kVerifyAll, kOk},  // its own anchor is not checked
      {"issuer missing", &orphan, kTrustRoots, 0, kPath},
      {"issuer missing", &orphan, kTrustAnyTrusted, kVerifyAll, kPath},
      {"issuer missing", &orphan, kTrustItself, kVerifyAll, kOk},
      {"trusted intermediate", &underTrusted, kTrustAnyTrusted, kVerifyAll, kOk},
      {"trusted intermediate", &underTrusted, kTrustRoots, kVerifyAll, kPath},
      {"trusted intermediate", &underTrusted, kTrustItself, kVerifyAll, kOk},
      {"revoked by an expired CRL", &revokedLate, kTrustAnyTrusted, kVerifyAll, kPath},
      {"revoked by an expired CRL", &revokedLate, kTrustAnyTrusted, kVerifyValidity, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " trust " + std::to_string(c.trustLevel) + " verify " +
                 std::to_string(c.verifyLevel));
    EXPECT_EQ(Verify(*c.cert, c.trustLevel, c.verifyLevel), c.expected);
  }
}

TEST_F(Chains, WithoutATrustAnchorTheChainComesBackWith1147) {
  const Pki& p = Minted();
  const Der orphan = p.Leaf(p.stray, "ORPHAN", 45);
  system_.AddUser("ORPHAN", KeyPairFor(1024, 5), kLocalUser);
  ASSERT_EQ(system_.Register(orphan, 0, kUserCertificate), kOk);
  Der block;
  int count = 0;
  // The status is an error, but the output is filled in all the same: the chain holds what was
  // found, here the leaf alone, as its issuer is stored nowhere.
  ASSERT_EQ(Chain("ORPHAN", kTrustRoots, block, 8192, count), kChainNotToTrustPoint);
  ASSERT_EQ(count, 1);
  // One entry of 16 bytes, then the leaf up to the end of the block, which Chain has cut down from
  // 8192 bytes to the size reported.
  EXPECT_EQ(Der(block.begin() + 16, block.end()), orphan);
}

TEST_F(Chains, CrlCheckingSetToNoLetsARevokedCertificatePass) {
  const Pki& p = Minted();
  const Der revoked = p.Leaf(p.inter, "REVOKED", 43);
  setenv("PELORINE_CRL_CHECKING", "no", 1);
  // An EXPECT, not an ASSERT, so that a failure still reaches unsetenv and the setting does not
  // leak into later tests. The second check shows that the variable is read again for a later
  // verification in the same process.
  EXPECT_EQ(Verify(revoked, kTrustRoots, kVerifyAll), kOk);
  unsetenv("PELORINE_CRL_CHECKING");
  EXPECT_EQ(Verify(revoked, kTrustRoots, kVerifyAll), 1872);
}

// A directory that knows one certificate authority.
class OneAuthority final : public CertificateDirectory {
 public:
  OneAuthority(Der cert, int trustFlag) : cert_(std::move(cert)), trustFlag_(trustFlag) {}
  // Finds its authority by key: the first 20 bytes must be the SHA-1 of the certificate's subject
  // and the rest zero. A miss leaves cert and trustFlag untouched; a hit loads the certificate
  // into the object the caller supplied.
  int CertificateAuthority(std::span<const uint8_t, kDirectoryKeySize> key, CERT_OBJ cert, int& trustFlag) override {
    // Counted before the comparison, so lookups that miss count as well.
    ++asked_;
    const Der digest = testing::Sha1(testing::SubjectOf(cert_));
    if (!std::equal(digest.begin(), digest.end(), key.begin()) ||
        !std::all_of(key.begin() + 20, key.end(), [](uint8_t b) { return b == 0; }))
      return kLdapNoSuchObject;
    trustFlag = trustFlag_;
    return C_SetCertBER(cert, cert_.data(), static_cast<unsigned int>(cert_.size()));
  }
  int asked_ = 0;

 private:
  Der cert_;
  int trustFlag_;
};

TEST_F(Chains, AnIssuerKnownOnlyToTheDirectoryIsStoredAndThePathFound) {
  const Pki& p = Minted();
  const Der orphan = p.Leaf(p.stray, "ORPHAN", 45);
  for (int trustFlag : {0, 1}) {
    SCOPED_TRACE(trustFlag);
    // A system of its own for each flag, holding only the root: the issuer stored in the first
    // round would otherwise be found in the second without asking the directory.
    testing::PkiSystem system;
    ASSERT_EQ(system.Register(p.root.der(), 1, kIssuerCertificate), kOk);
    OneAuthority directory(p.stray.der(), trustFlag);
    SetCertificateDirectory(&directory);
    pki::CertObject object;
    ASSERT_EQ(pki::LoadCertificate(system.ctx(), orphan, object), kOk);
    EXPECT_EQ(VerifyCertificateOrCRL(system.ctx(), object.get(), nullptr, nullptr, nullptr, kTrustRoots, kVerifyAll,
                                     nullptr),
              kOk);
    // The directory is a local of this round and was registered by pointer, so it is taken out
    // before it is destroyed.
    SetCertificateDirectory(nullptr);
    EXPECT_GT(directory.asked_, 0);
    // The issuer is now in the store behind the root, whatever its flag. Only with flag 1 does it
    // also count as trusted, giving two trusted certificates instead of one.
    EXPECT_EQ(system.Stored(false), (std::vector<Der>{p.root.der(), p.stray.der()}));
    EXPECT_EQ(system.Stored(true).size(), trustFlag == 1 ? 2u : 1u);
  }
}

TEST_F(Chains, AWalkThroughCertificatesThatIssueEachOtherEnds) {
  // A and B certify each other; neither is self-signed where they are stored.
  const Authority a = Authority::Root({{{"CN", "Circle A"}}, 1}, 115);
  // The self-signed forms of A and B serve only to sign and are not registered. What gets stored
  // is A issued by B and B issued by A, so the issuer search finds no end by itself.
  const Authority b = Authority::Root({{{"CN", "Circle B"}}, 1}, 116);
  const Authority aByB = b.Subordinate({{{"CN", "Circle A"}}, 2}, 115);
  const Authority bByA = a.Subordinate({{{"CN", "Circle B"}}, 2}, 116);
  ASSERT_EQ(system_.Register(aByB.der(), 0, kIssuerCertificate), kOk);
  ASSERT_EQ(system_.Register(bByA.der(), 0, kIssuerCertificate), kOk);
  pki::CertObject leaf;
  ASSERT_EQ(pki::LoadCertificate(system_.ctx(), Minted().Leaf(a, "CIRCLED", 47), leaf), kOk);
  pki::ListObject chain;
  ASSERT_EQ(pki::NewList(chain), kOk);
  EXPECT_EQ(BuildCertificateChainUsingLDAP(system_.ctx(), leaf.get(), chain.get()), 1872);
  // The leaf, A and B: the walk stops when the next issuer would be A again, and the list keeps
  // what was gathered before the failure.
  EXPECT_EQ(pki::CountOf(chain.get()), 3u);
  EXPECT_EQ(VerifyCertificateOrCRL(system_.ctx(), leaf.get(), nullptr, nullptr, nullptr, kTrustRoots, kVerifyAll,
                                   nullptr),
            1872);
}

TEST_F(Chains, ASignatureWithTheChainVerifiesWithTheCertificateAndNotAfterAChange) {
  const Pki& p = Minted();
  const Der leaf = p.Leaf(p.inter, "SIGNER", 48);
  system_.AddUser("SIGNER", KeyPairFor(1024, 5), kLocalUser);
  ASSERT_EQ(system_.Register(leaf, 0, kUserCertificate), kOk);
  const std::string data = "Data signed together with the signer's chain";
  unsigned char signature[256];
  long signatureLen = 0;
  unsigned char* certificates = nullptr;
  unsigned char* table = nullptr;
  long certsLen = 0;
  int count = 0;
  ASSERT_EQ(SignBufferAndBuildCertificateChain(system_.ctx(), "SIGNER", "pw",
                                               reinterpret_cast<const unsigned char*>(data.data()),
                                               static_cast<long>(data.size()), signature, &signatureLen, kTrustRoots,
                                               kVerifyAll, &certificates, &certsLen, &table, &count),
            kOk);
  ASSERT_EQ(count, 3);
  // Both pointers lead into one allocation, with the certificates right behind three table entries
  // of 16 bytes. Only table may be freed.
  EXPECT_EQ(certificates, table + 48);
  const CERT_TABLE first = GetTableEntry(table);
  // Copied out because the verifications below still need the certificate after the block is
  // freed.
  const Der signer(certificates + first.offset, certificates + first.offset + first.length);
  EXPECT_EQ(signer, leaf);
  std::free(table);

  auto verify = [&](std::string signed_data) {
    return VerifySignatureUsingCertificate(system_.ctx(), reinterpret_cast<const unsigned char*>(signed_data.data()),
                                           static_cast<long>(signed_data.size()), signature, signatureLen, 0,
                                           kTrustRoots, kVerifyAll, signer.data(), static_cast<long>(signer.size()),
                                           nullptr, 0);
  };
  EXPECT_EQ(verify(data), kOk);
  std::string changed = data;
  // Flips the lowest bit of the fourth character, turning 'a' (0x61) into 0x60. The length stays
  // the same, so only the content can give the change away.
  changed[3] ^= 1;
  EXPECT_EQ(verify(changed), kMessageModified);
  // A certificate whose path reaches no anchor does not vouch for anything.
  const Der orphan = p.Leaf(p.stray, "SIGNER", 49);
  // The orphan has the signer's name and key, so the unchanged data and signature would match it.
  // The refusal therefore comes from the path alone, and it is reported as kChainNotToTrustPoint,
  // not as the 1872 that VerifyCertificateOrCRL gives.
  EXPECT_EQ(VerifySignatureUsingCertificate(system_.ctx(), reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<long>(data.size()), signature, signatureLen, 0, kTrustRoots,
                                            kVerifyAll, orphan.data(), static_cast<long>(orphan.size()), nullptr, 0),
            kChainNotToTrustPoint);
}

}  // namespace
}  // namespace guard
