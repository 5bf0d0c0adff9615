// Certificates brought in and handed out by the administration program, run
// as an administrator runs it: DER certificates and CRLs, PKCS #12 files
// (set-up, users, export) and the signed PKCS #7 certificate file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/status.h"
#include "guard_api.h"
#include "tests/admin/admin_system.h"
#include "tests/admin/pkcs12_files.h"
#include "tests/pki/minted_pki.h"
#include "tests/protect/memory_keys.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AdminSystem;
using testing::Authority;
using testing::ChildResult;
using testing::Contains;
using testing::Der;
using testing::KeyPair;
using testing::KeyPairFor;
using testing::Now;
using testing::Pkcs12Content;

constexpr int kKeyBits = 1024;
const testing::Subject kRootName = {{"C", "US"}, {"O", "Minted"}, {"CN", "Admin Test Root"}};
const char kAdmin[] = "PKIADMIN";
const char kAdminPassword[] = "admin-pw";
// The administrator of a system that takes users from the PKIADMIN of
// another: the two must not share an id.
const char kPartnerAdmin[] = "BADMIN";
const char kFilePassword[] = "p12-pass";

const Authority& Root() {
  static const Authority root = Authority::Root({kRootName, 1}, 61);
  return root;
}

// Another root under the same name: what a forger signs with.
const Authority& ForgedRoot() {
  static const Authority forged = Authority::Root({kRootName, 1}, 62);
  return forged;
}

const KeyPair& PairOf(int seed) { return KeyPairFor(kKeyBits, seed); }

// One start for every certificate of the run, so that a certificate made
// twice is the same certificate.
int64_t Start() {
  static const int64_t start = Now() - testing::kDay;
  return start;
}

Der UserCert(const std::string& cn, long serial, int seed) {
  return Root().Issue({{{"O", "Minted"}, {"CN", cn}}, serial, Start(), Start() + 365 * testing::kDay},
                      PairOf(seed).public_key);
}

Pkcs12Content KeyFile(const std::string& cn, long serial, int seed) {
  return {PairOf(seed).private_key, UserCert(cn, serial, seed), {}, {}, kFilePassword};
}

void WriteFile(const std::string& path, const Der& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// A database file as it lies on disk, with its write-ahead log.
std::string DatabaseBytes(const AdminSystem& system, const std::string& name) {
  return testing::FileContents(system.dir().File(name)) + testing::FileContents(system.dir().File(name + "-wal"));
}

bool InUntrusted(const AdminSystem& system, const Der& der) {
  return Contains(DatabaseBytes(system, "PLRS.CERTS"), der);
}
bool InTrusted(const AdminSystem& system, const Der& der) {
  return Contains(DatabaseBytes(system, "PLRS.TCERTS"), der);
}

// A stretch from the middle of a PKCS #8 key: inside its private exponent
// or primes, whatever encoding of the key a file would hold.
Der SecretPartOf(const Der& privateKey) {
  const auto middle = static_cast<std::ptrdiff_t>(privateKey.size() / 2);
  return Der(privateKey.begin() + middle, privateKey.begin() + middle + 32);
}

// How often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// `line` `count` times over.
std::string Lines(int count, const std::string& line) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += line;
  return lines;
}

class Certificates : public ::testing::Test {
 protected:
  // Runs plr_adm as the administrator `id` in command-line mode.
  static ChildResult Adm(const AdminSystem& system, std::vector<std::string> options, const std::string& id = kAdmin,
                         const std::string& input = {}) {
    options.insert(options.begin(), {id, kAdminPassword});
    return system.Adm(options, input);
  }
  static std::string Ok(const AdminSystem& system, const std::vector<std::string>& options,
                        const std::string& id = kAdmin, const std::string& input = {}) {
    ChildResult result = Adm(system, options, id, input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }
  std::string File(const std::string& name, const Der& bytes) const {
    WriteFile(files_.File(name), bytes);
    return files_.File(name);
  }
  std::string Path(const std::string& name) const { return files_.File(name); }

  // A system whose administrator PKIADMIN comes from a PKCS #12 file, with
  // a certificate of the minted root.
  void SetUpFromPkcs12(const AdminSystem& system) {
    const std::string file = File("admin.p12", testing::Pkcs12File(KeyFile(kAdmin, 10, 63)));
    const std::string out = Ok(system, {"-s", "-f", file, "-h", kFilePassword}, "");
    EXPECT_THAT(out, HasSubstr("Administrator ID <PKIADMIN> successfully created")) << out;
  }
  // Alice of the minted root, with her key pair, from a PKCS #12 file.
  void AddAlice(const AdminSystem& system) const {
    Ok(system, {"-f", File("alice.p12", testing::Pkcs12File(KeyFile("ALICE", 20, 64))), "-p", "alice-pw", "-h",
                kFilePassword, "-g"});
  }
  // A system with a plain administrator, without certificate.
  static void SetUpPlain(const AdminSystem& system, const std::string& id = kAdmin) { Ok(system, {"-s"}, id); }

  testing::TempDir files_;
};

// ---- DER certificates and CRLs (action 5 with -c) ----

TEST_F(Certificates, ADerCertificateIsRegisteredUntrustedOrWithTAsATrustAnchor) {
  AdminSystem system;
  SetUpPlain(system);
  const Der alice = UserCert("ALICE", 20, 64);
  std::string out = Ok(system, {"-i", "-c", "-f", File("alice.der", alice)});
  EXPECT_THAT(out, HasSubstr("1 certificates imported, 0 rejected by user request"));
  EXPECT_THAT(out, Not(HasSubstr("Fingerprint")));
  EXPECT_TRUE(InUntrusted(system, alice));
  EXPECT_FALSE(InTrusted(system, alice));

  out = Ok(system, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  EXPECT_THAT(out, HasSubstr("SHA1 Fingerprint="));
  EXPECT_TRUE(InTrusted(system, Root().der()));
  EXPECT_TRUE(InUntrusted(system, Root().der()));
}

TEST_F(Certificates, ADerCrlIsRegisteredOnlyWhenItsIssuersCertificateVerifiesIt) {
  AdminSystem system;
  SetUpPlain(system);
  const Der crl = Root().Crl({20}, Now() - 120, Now() + testing::kDay);
  const std::string crlFile = File("root.crl", crl);

  // No certificate of the issuer yet: nothing can vouch for the CRL.
  ChildResult refused = Adm(system, {"-i", "-c", "-f", crlFile});
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("CRL not imported"));
  EXPECT_FALSE(InUntrusted(system, crl));

  Ok(system, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  std::string out = Ok(system, {"-i", "-c", "-f", crlFile});
  EXPECT_THAT(out, HasSubstr("1 CRLs imported, 0 rejected by user request"));
  EXPECT_TRUE(InUntrusted(system, crl));
  EXPECT_FALSE(InTrusted(system, crl));
  const Der newer = Root().Crl({20, 21}, Now() - 60, Now() + testing::kDay);
  Ok(system, {"-i", "-c", "-f", File("newer.crl", newer), "-t"});
  EXPECT_TRUE(InTrusted(system, newer));
  EXPECT_TRUE(InUntrusted(system, newer));

  // A still newer CRL in the root's name, signed with another key, changes
  // nothing.
  const Der forged = ForgedRoot().Crl({}, Now(), Now() + 2 * testing::kDay);
  refused = Adm(system, {"-i", "-c", "-f", File("forged.crl", forged), "-t"});
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("CRL not imported"));
  EXPECT_FALSE(InUntrusted(system, forged));
  EXPECT_FALSE(InTrusted(system, forged));
  EXPECT_TRUE(InTrusted(system, newer));

  // Nor does a look-alike certificate of the root, which verifies the forged
  // CRL, vouch for it: stored untrusted, it reaches no trust anchor.
  Ok(system, {"-i", "-c", "-f", File("look-alike.der", ForgedRoot().der())});
  for (const std::vector<std::string>& trust : {std::vector<std::string>{}, std::vector<std::string>{"-t"}}) {
    std::vector<std::string> options = {"-i", "-c", "-f", File("forged.crl", forged)};
    options.insert(options.end(), trust.begin(), trust.end());
    refused = Adm(system, options);
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("CRL not imported"));
    EXPECT_FALSE(InUntrusted(system, forged));
    EXPECT_FALSE(InTrusted(system, forged));
    EXPECT_TRUE(InUntrusted(system, newer));
    EXPECT_TRUE(InTrusted(system, newer));
  }
}

TEST_F(Certificates, FilesThatAreNoCertificateOrCrlAreRefused) {
  AdminSystem system;
  SetUpPlain(system);

  ChildResult empty = Adm(system, {"-i", "-c", "-f", File("empty", {})});
  EXPECT_NE(empty.exit_code, 0);
  EXPECT_THAT(empty.output, HasSubstr("Import file length is invalid (zero)"));

  ChildResult garbage = Adm(system, {"-i", "-c", "-f", File("garbage", Der(300, 0x5a))});
  EXPECT_NE(garbage.exit_code, 0);
  EXPECT_THAT(garbage.output, HasSubstr("Import file is not supported PKCS#7 file type, DER-encoded Certificate, "
                                        "or DER-encoded CRL"));

  // An enveloped message to a certificate of the root.
  const unsigned char* p = Root().der().data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(Root().der().size())),
                                                    X509_free);
  struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> to(sk_X509_new_null());
  sk_X509_push(to.get(), cert.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf("hello", 5), BIO_free);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> enveloped(
      PKCS7_encrypt(to.get(), data.get(), EVP_aes_128_cbc(), PKCS7_BINARY), PKCS7_free);
  ASSERT_NE(enveloped, nullptr);
  Der der(static_cast<size_t>(i2d_PKCS7(enveloped.get(), nullptr)));
  unsigned char* out = der.data();
  i2d_PKCS7(enveloped.get(), &out);
  ChildResult notYet = Adm(system, {"-i", "-c", "-f", File("enveloped.p7", der)});
  EXPECT_NE(notYet.exit_code, 0);
  EXPECT_THAT(notYet.output, HasSubstr("Import of certificates from this type of PKCS#7 message not yet supported"));
  EXPECT_FALSE(InUntrusted(system, Root().der()));
}

// Runs an interface call on a thread of its own, whose record cache holds
// nothing yet: it sees the database as it is now.
template <typename Call>
int OnFreshThread(Call call) {
  int rc = -1;
  std::thread([&] {
    PLR_APICONTEXT context{};
    rc = PLR_CreateAPIContext(&context);
    if (rc == kOk) rc = call();
    PLR_DestroyAPIContext(&context);
  }).join();
  return rc;
}

using Message = std::vector<unsigned char>;

// A message signed by `id`, or empty.
Message SignedBy(const char* id, const char* password) {
  static const std::string text = "pay 100 to bob";
  Message out(text.size() + 4096);
  PLRLONG len = static_cast<PLRLONG>(out.size());
  const int rc = OnFreshThread([&] {
    return PLR_Sign(id, password, text.data(), static_cast<PLRLONG>(text.size()), out.data(), &len);
  });
  out.resize(rc == kOk ? static_cast<size_t>(len) : 0);
  return out;
}

int Analyze(const Message& message) {
  Message out(message.size());
  PLRLONG len = static_cast<PLRLONG>(out.size());
  return OnFreshThread(
      [&] { return PLR_Analyze("any", message.data(), static_cast<PLRLONG>(message.size()), out.data(), &len); });
}

int EncryptFor(const char* id) {
  Message out(4096);
  PLRLONG len = static_cast<PLRLONG>(out.size());
  return OnFreshThread([&] { return PLR_Encrypt(id, "secret", 6, out.data(), &len, nullptr, nullptr); });
}

// A message sealed for `id`, or empty.
Message SealedFor(const char* id) {
  Message out(4096);
  PLRLONG len = static_cast<PLRLONG>(out.size());
  const int rc = OnFreshThread([&] { return PLR_Encrypt(id, "secret", 6, out.data(), &len, nullptr, nullptr); });
  out.resize(rc == kOk ? static_cast<size_t>(len) : 0);
  return out;
}

// Opens a message sealed for the user whose password is given: its status,
// and what it held in `text`.
int OpenWith(const char* password, const Message& message, std::string& text) {
  Message out(message.size());
  PLRLONG len = static_cast<PLRLONG>(out.size());
  const int rc = OnFreshThread(
      [&] { return PLR_Analyze(password, message.data(), static_cast<PLRLONG>(message.size()), out.data(), &len); });
  text.assign(out.begin(), out.begin() + (rc == kOk ? len : 0));
  return rc;
}

TEST_F(Certificates, ACrlRevokesTheCertificateUsersItListsAndTheirKeysAreRefusedFromThenOn) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  Ok(a, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  AddAlice(a);
  Ok(a, {"-f", File("carol.p12", testing::Pkcs12File(KeyFile("CAROL", 21, 66))), "-p", "carol-pw", "-h",
         kFilePassword, "-g"});
  // Bob, a user without certificate, is revoked by the revoke action.
  Ok(a, {"-g", "BOB", "-p", "bob-pw", "-l", "768"});
  const Message fromAlice = SignedBy("ALICE", "alice-pw");
  const Message fromBob = SignedBy("BOB", "bob-pw");
  ASSERT_FALSE(fromAlice.empty());
  ASSERT_FALSE(fromBob.empty());
  ASSERT_EQ(Analyze(fromAlice), kOk);
  ASSERT_EQ(EncryptFor("ALICE"), kOk);
  Ok(a, {"-d", "BOB"});
  const int revokedStatus = EncryptFor("BOB");
  ASSERT_NE(revokedStatus, kOk);
  ASSERT_EQ(Analyze(fromBob), revokedStatus);

  // Alice's certificate (serial 20) and the administrator's (10) listed, and
  // a serial of no certificate stored here.
  const std::string out = Ok(a, {"-i", "-c", "-f", File("root.crl", Root().Crl({20, 10, 99}, Now() - 60,
                                                                               Now() + testing::kDay))});
  EXPECT_THAT(out, HasSubstr("User ID <ALICE> revoked: its certificate is listed in the CRL"));
  EXPECT_THAT(out, HasSubstr("the CRL lists the certificate of Administrator <PKIADMIN> - the administrator is "
                             "not revoked"));
  EXPECT_THAT(out, Not(HasSubstr("<CAROL> revoked")));
  // Her record keeps its keys, which the CRL has refused as revoked (where
  // a revoked record is a user no longer found).
  EXPECT_THAT(Ok(a, {"-u"}), Not(HasSubstr("(R) ALICE")));
  EXPECT_EQ(EncryptFor("ALICE"), kUserRevoked);
  EXPECT_EQ(Analyze(fromAlice), kUserRevoked);
  EXPECT_EQ(SignedBy("ALICE", "alice-pw"), Message{});
  // Everyone else goes on as before.
  EXPECT_EQ(EncryptFor("CAROL"), kOk);
  EXPECT_EQ(Analyze(SignedBy("CAROL", "carol-pw")), kOk);
}

// Our intermediate authority and a partner's, each under a root the
// administrator trusts, under names X.509 takes as the same.
const testing::Subject kAuditName = {{"O", "audit"}, {"CN", "AUDIT INTERMEDIATE"}};
const testing::Subject kPartnerAuditName = {{"O", "audit"}, {"CN", "AUDIT  intermediate"}};

const Authority& Audit() {
  static const Authority audit = Root().Subordinate({kAuditName, 2, Start(), Start() + 365 * testing::kDay}, 75);
  return audit;
}
const Authority& PartnerRoot() {
  static const Authority root = Authority::Root({{{"O", "Partner"}, {"CN", "Partner Root"}}, 1}, 76);
  return root;
}
const Authority& PartnerAudit() {
  static const Authority audit =
      PartnerRoot().Subordinate({kPartnerAuditName, 2, Start(), Start() + 365 * testing::kDay}, 77);
  return audit;
}

// Alice of our intermediate, serial number 20.
Pkcs12Content AuditAliceFile() {
  return {PairOf(64).private_key,
          Audit().Issue({{{"O", "Minted"}, {"CN", "ALICE"}}, 20, Start(), Start() + 365 * testing::kDay},
                        PairOf(64).public_key),
          {},
          {},
          kFilePassword};
}

class AuditCertificates : public Certificates {
 protected:
  // A plain administrator who trusts both roots and knows both
  // intermediates, and alice of ours.
  void SetUpAudit(const AdminSystem& system) {
    SetUpPlain(system);
    Ok(system, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
    Ok(system, {"-i", "-c", "-f", File("partner-root.der", PartnerRoot().der()), "-t"});
    Ok(system, {"-i", "-c", "-f", File("audit.der", Audit().der())});
    Ok(system, {"-i", "-c", "-f", File("partner-audit.der", PartnerAudit().der())});
    Ok(system, {"-f", File("alice.p12", testing::Pkcs12File(AuditAliceFile())), "-p", "alice-pw", "-h",
                kFilePassword, "-g"});
    ASSERT_EQ(EncryptFor("ALICE"), kOk);
  }
};

// The holder of an ordinary certificate of our intermediate, named as the
// intermediate is, signs a CRL listing alice: neither in his PKCS #12 file
// nor on its own does it count.
TEST_F(AuditCertificates, ACrlOfAnEndEntityNamedLikeItsAuthorityRevokesNobody) {
  AdminSystem system;
  SetUpAudit(system);
  const Authority holder = Audit().EndEntity({kAuditName, 40, Start(), Start() + 365 * testing::kDay}, 78);
  const Der crl = holder.Crl({20}, Now() - 60, Now() + testing::kDay);
  const Pkcs12Content file{holder.privateKey(), holder.der(), {}, {crl}, kFilePassword};
  const std::string out = Ok(system, {"-f", File("holder.p12", testing::Pkcs12File(file)), "-p", "holder-pw", "-h",
                                      kFilePassword, "-g"});
  EXPECT_THAT(out, HasSubstr("CRL Issuer certificate could not be verified"));
  EXPECT_THAT(out, Not(HasSubstr("revoked")));

  const ChildResult refused = Adm(system, {"-i", "-c", "-f", File("holder.crl", crl)});
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("CRL not imported"));
  EXPECT_THAT(refused.output, Not(HasSubstr("revoked")));
  EXPECT_FALSE(InUntrusted(system, crl));
  EXPECT_EQ(EncryptFor("ALICE"), kOk);
}

// A CRL is kept, replaced and held off by the key that signed it: the
// partner's intermediate, named like ours, neither revokes our alice nor
// displaces or holds off our CRLs; a CRL from the future is refused; and a
// CRL that was not registered is never reported as imported.
TEST_F(AuditCertificates, ACrlCountsForTheKeyThatSignedItNeverForItsIssuersName) {
  AdminSystem system;
  SetUpAudit(system);
  const Der genuine = Audit().Crl({99}, Now() - 600, Now() + testing::kDay);
  EXPECT_THAT(Ok(system, {"-i", "-c", "-f", File("genuine.crl", genuine)}), HasSubstr("CRL imported successfully"));

  const Der partners = PartnerAudit().Crl({20}, Now() - 300, Now() + testing::kDay);
  std::string out = Ok(system, {"-i", "-c", "-f", File("partner.crl", partners)});
  EXPECT_THAT(out, Not(HasSubstr("<ALICE> revoked")));
  EXPECT_EQ(EncryptFor("ALICE"), kOk);
  EXPECT_TRUE(InUntrusted(system, genuine));
  EXPECT_TRUE(InUntrusted(system, partners));

  // Dated 2099: refused, whoever signed it.
  for (const Authority* authority : {&PartnerAudit(), &Audit()}) {
    const Der future = authority->Crl({}, 4070908800, 4070995200);
    const ChildResult refused = Adm(system, {"-i", "-c", "-f", File("future.crl", future)});
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("registration refused"));
    EXPECT_THAT(refused.output, Not(HasSubstr("CRL imported successfully")));
    EXPECT_FALSE(InUntrusted(system, future));
  }

  // Our own CRL again is not imported again.
  out = Ok(system, {"-i", "-c", "-f", File("genuine.crl", genuine)});
  EXPECT_THAT(out, HasSubstr("registration bypassed"));
  EXPECT_THAT(out, Not(HasSubstr("CRL imported successfully")));

  // Ours, newer than our last and older than the partner's, replaces only ours.
  const Der newer = Audit().Crl({98}, Now() - 400, Now() + testing::kDay);
  EXPECT_THAT(Ok(system, {"-i", "-c", "-f", File("newer.crl", newer)}), HasSubstr("CRL imported successfully"));
  EXPECT_TRUE(InUntrusted(system, newer));
  EXPECT_FALSE(InUntrusted(system, genuine));
  EXPECT_TRUE(InUntrusted(system, partners));
}

// A CRL never destroys keys: erin's certificate put on hold has her keys
// refused for every use, and once a later CRL of her authority no longer
// lists it they serve again, a message sealed for her before the hold
// included. Only the administrator's revoke action destroys them.
TEST_F(Certificates, ACertificateOnHoldIsRefusedUntilTheCrlReleasesItAndNoKeyIsLost) {
  AdminSystem a;
  SetUpPlain(a);
  Ok(a, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  Ok(a, {"-f", File("erin.p12", testing::Pkcs12File(KeyFile("ERIN", 24, 72))), "-p", "erin-pw", "-h", kFilePassword,
         "-g"});
  const Message sealed = SealedFor("ERIN");
  ASSERT_FALSE(sealed.empty());

  const Der hold = Root().Crl({24}, Now() - 120, Now() + testing::kDay, testing::kCertificateHold);
  EXPECT_THAT(Ok(a, {"-i", "-c", "-f", File("hold.crl", hold)}), HasSubstr("User ID <ERIN> revoked"));
  std::string text;
  EXPECT_EQ(EncryptFor("ERIN"), kUserRevoked);
  EXPECT_EQ(OpenWith("erin-pw", sealed, text), kUserRevoked);
  EXPECT_EQ(SignedBy("ERIN", "erin-pw"), Message{});
  EXPECT_THAT(Ok(a, {"-u"}), Not(HasSubstr("(R) ERIN")));

  const Der released = Root().Crl({}, Now() - 60, Now() + testing::kDay);
  Ok(a, {"-i", "-c", "-f", File("released.crl", released)});
  EXPECT_EQ(EncryptFor("ERIN"), kOk);
  ASSERT_EQ(OpenWith("erin-pw", sealed, text), kOk);
  EXPECT_EQ(text, "secret");
  EXPECT_EQ(Analyze(SignedBy("ERIN", "erin-pw")), kOk);

  EXPECT_THAT(Ok(a, {"-d", "ERIN"}), HasSubstr("User ID <ERIN> successfully revoked from the user key database."));
  EXPECT_THAT(Ok(a, {"-u"}), HasSubstr("(R) ERIN"));
  EXPECT_NE(EncryptFor("ERIN"), kOk);
}

// A thread that goes on encrypting for alice learns of the CRL another
// process registers within about a second (the guide's bound; five here for
// a loaded machine), whatever its record cache holds.
TEST_F(Certificates, ARunningThreadRefusesAKeyWithinTheBoundOnceACrlRevokesIt) {
  using Clock = std::chrono::steady_clock;
  AdminSystem a;
  SetUpPlain(a);
  Ok(a, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  AddAlice(a);
  std::atomic<bool> started{false};
  int status = kOk;
  Clock::time_point refusedAt{};
  std::thread worker([&] {
    PLR_APICONTEXT context{};
    if (PLR_CreateAPIContext(&context) != kOk) return;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    while (status == kOk && Clock::now() < end) {
      Message out(4096);
      PLRLONG len = static_cast<PLRLONG>(out.size());
      status = PLR_Encrypt("ALICE", "secret", 6, out.data(), &len, nullptr, nullptr);
      refusedAt = Clock::now();
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PLR_DestroyAPIContext(&context);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Ok(a, {"-i", "-c", "-f", File("root.crl", Root().Crl({20}, Now() - 60, Now() + testing::kDay))});
  const Clock::time_point registered = Clock::now();
  worker.join();
  EXPECT_EQ(status, kUserRevoked);
  EXPECT_LT(refusedAt - registered, std::chrono::seconds(5));
}

TEST_F(Certificates, APkcs12CertificateThatARegisteredCrlRevokesIsRefused) {
  AdminSystem system;
  SetUpPlain(system);
  Ok(system, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  Ok(system, {"-i", "-c", "-f", File("root.crl", Root().Crl({24, 25}, Now() - 60, Now() + testing::kDay))});

  // A key bag and a certificate bag whose certificates the CRL lists, each
  // valid as its own trust anchor.
  Pkcs12Content revoked = KeyFile("ERIN", 24, 72);
  const Der listed = UserCert("FRED", 25, 73);
  revoked.certificates = {listed};
  const std::string out = Ok(system, {"-f", File("erin.p12", testing::Pkcs12File(revoked)), "-p", "erin-pw", "-h",
                                      kFilePassword, "-g"});
  EXPECT_EQ(Occurrences(out, "Certificate is revoked by a registered CRL"), 2u) << out;
  EXPECT_THAT(out, Not(HasSubstr("successfully created")));
  EXPECT_THAT(Ok(system, {"-u"}), Not(HasSubstr("ERIN")));
  EXPECT_FALSE(InUntrusted(system, revoked.certificate));
  EXPECT_FALSE(InUntrusted(system, listed));

  // A certificate the CRL does not list comes in.
  EXPECT_THAT(Ok(system, {"-f", File("gina.p12", testing::Pkcs12File(KeyFile("GINA", 26, 74))), "-p", "gina-pw",
                          "-h", kFilePassword, "-g"}),
              HasSubstr("\n\n\t1 key pair(s) imported, 0 rejected by user request"));
}

// An id that looks like another user's (letter case and blanks aside), or
// that hides characters, is refused by the registration of users and in a
// PKCS #12 file alike, as are a pattern and bytes that are no UTF-8.
TEST_F(Certificates, AnIdThatLooksLikeAnotherUsersOrHidesCharactersIsRefusedByEveryRegistration) {
  AdminSystem system;
  SetUpPlain(system);
  Ok(system, {"-g", "alice", "-p", "alice-pw"});
  const std::vector<std::string> lookAlikes = {"alice ", "ALICE", "ali\xE2\x80\x8B" "ce",
                                               "evil\xE2\x80\xAE" "ecila", "bob\xE2\x80\xA8" "admin"};
  std::vector<std::string> refused = lookAlikes;
  refused.insert(refused.end(), {"star*", "\xFF\xFE"});
  for (const std::string& id : refused) {
    const ChildResult added = Adm(system, {"-g", id, "-p", "pw"});
    EXPECT_NE(added.exit_code, 0) << id << added.output;
    EXPECT_THAT(added.output, HasSubstr("A new user id is refused")) << id;
  }
  long serial = 80;
  for (const std::string& id : lookAlikes) {
    const Der cert = Root().Issue({{{"O", "Minted"}, {"CN", id, V_ASN1_UTF8STRING}}, ++serial, Start(),
                                   Start() + 365 * testing::kDay},
                                  PairOf(64).public_key);
    const Pkcs12Content file{PairOf(64).private_key, cert, {}, {}, kFilePassword};
    const ChildResult imported = Adm(system, {"-f", File("look-alike.p12", testing::Pkcs12File(file)), "-p", "pw", "-h",
                                              kFilePassword, "-g"});
    EXPECT_THAT(imported.output, Not(HasSubstr("successfully created"))) << id;
    EXPECT_FALSE(InUntrusted(system, cert)) << id;
  }
  const std::string listed = Ok(system, {"-u"});
  EXPECT_THAT(listed, HasSubstr("alice"));
  EXPECT_THAT(listed, Not(HasSubstr("ALICE")));
  EXPECT_THAT(listed, Not(HasSubstr("ce\n")));
}

// ---- PKCS #12 files (actions 19, 20 and 21) ----

TEST_F(Certificates, SetUpFromAPkcs12FileMakesTheAdministratorFromItsKeyBag) {
  AdminSystem system;
  SetUpFromPkcs12(system);
  // The administrator logs in with the password given at the set-up.
  Ok(system, {"-u"});
  const Pkcs12Content admin = KeyFile(kAdmin, 10, 63);
  EXPECT_TRUE(InUntrusted(system, admin.certificate));
  for (const char* file : {"PLRS.CERTS", "PLRS.TCERTS"})
    EXPECT_FALSE(Contains(DatabaseBytes(system, file), SecretPartOf(admin.privateKey))) << file;

  // A second set-up from a file never replaces the database.
  ChildResult again = Adm(system, {"-s", "-f", Path("admin.p12"), "-h", kFilePassword}, "");
  EXPECT_THAT(again.output, HasSubstr("Cannot reset existing database using imported PKCS#12 file"));
}

// The confirmation dialogue over a pipe: a blank answer asks again, a no
// must be confirmed, and the end of input ends the dialogue.
TEST_F(Certificates, DecliningTheKeyBagAtSetUpRemovesTheNewDatabase) {
  const std::string file = File("admin.p12", testing::Pkcs12File(KeyFile(kAdmin, 10, 63)));
  {
    AdminSystem system;
    ChildResult declined = system.Adm({"-s", "-f", file}, std::string(kFilePassword) + "\n\nn\nx\nn\ny\n");
    EXPECT_NE(declined.exit_code, 0) << declined.output;
    const std::string& out = declined.output;
    EXPECT_THAT(out, HasSubstr("Response was blank, please enter response"));
    EXPECT_EQ(Occurrences(out, "Do you wish to import this Lumivar Secure user ? (y/n): "), 3u) << out;
    EXPECT_THAT(out, HasSubstr("Because of user request, the Lumivar Secure user will not be imported"));
    EXPECT_THAT(out, HasSubstr("\n\n\tAdministrator ID and Password not imported\n"));
    EXPECT_FALSE(std::ifstream(system.DatabasePath()).good());
  }
  for (const std::string& input : {std::string(kFilePassword) + "\nn\n", std::string(kFilePassword) + "\n"}) {
    AdminSystem system;
    ChildResult ended = system.Adm({"-s", "-f", file}, input);
    EXPECT_NE(ended.exit_code, 0) << ended.output;
    EXPECT_THAT(ended.output, Not(HasSubstr("successfully created")));
    EXPECT_FALSE(std::ifstream(system.DatabasePath()).good());
  }
}

TEST_F(Certificates, UsersComeWithTheirKeysFromPkcs12FilesAndGoBackOutToAnotherSystem) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  Pkcs12Content users = KeyFile("ALICE", 20, 64);
  users.certificates = {Root().der(), Root().Subordinate({{{"O", "Minted"}, {"CN", "Admin Test Sub"}}, 2}, 65).der()};
  users.crls = {Root().Crl({30}, Now() - 60, Now() + testing::kDay)};
  // The CRL counts once its issuer is a trust anchor.
  Ok(a, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  std::string out = Ok(a, {"-f", File("users.p12", testing::Pkcs12File(users)), "-p", "alice-pw", "-h", kFilePassword,
                           "-g"});
  EXPECT_THAT(out, HasSubstr("\n\n\t1 key pair(s) imported, 0 rejected by user request"));
  EXPECT_THAT(out, HasSubstr("\n\n\t2 certificate(s) imported, 0 rejected by user request"));
  EXPECT_THAT(out, HasSubstr("\n\n\t1 CRL(s) imported, 0 rejected by user request"));
  EXPECT_TRUE(InUntrusted(a, users.crls.front()));
  EXPECT_THAT(Ok(a, {"-u"}), HasSubstr("ALICE"));

  // Out again with a generated password, shown once.
  out = Ok(a, {"-e", "ALICE", "-f", Path("alice.p12"), "-y", "-p", "alice-pw", "-h", ""});
  const std::string marker = "PKCS#12 Export File Password is <";
  const size_t from = out.find(marker);
  ASSERT_NE(from, std::string::npos) << out;
  const size_t to = out.find('>', from + marker.size());
  ASSERT_NE(to, std::string::npos) << out;
  const std::string generated = out.substr(from + marker.size(), to - from - marker.size());
  EXPECT_EQ(generated.size(), 19u) << generated;
  EXPECT_EQ(generated.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$#@"),
            std::string::npos)
      << generated;
  struct stat st {};
  ASSERT_EQ(stat(Path("alice.p12").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AdminSystem b;
  SetUpPlain(b);
  out = Ok(b, {"-f", Path("alice.p12"), "-p", "alice-pw2", "-h", generated, "-g"});
  EXPECT_THAT(out, HasSubstr("\n\n\t1 key pair(s) imported, 0 rejected by user request"));
  EXPECT_THAT(Ok(b, {"-u"}), HasSubstr("ALICE"));
  // With its new password the user's key goes out again on the second system.
  Ok(b, {"-e", "ALICE", "-f", Path("again.p12"), "-y", "-p", "alice-pw2", "-h", "file-pw"});

  for (const AdminSystem* system : {&a, &b}) {
    for (const char* file : {"PLRS.CERTS", "PLRS.TCERTS"}) {
      const std::string bytes = DatabaseBytes(*system, file);
      EXPECT_FALSE(Contains(bytes, SecretPartOf(users.privateKey))) << file;
      EXPECT_FALSE(Contains(bytes, SecretPartOf(KeyFile(kAdmin, 10, 63).privateKey))) << file;
    }
  }
}

TEST_F(Certificates, Pkcs12FilesOfOtherToolsAndWhatIsRefused) {
  AdminSystem system;
  SetUpPlain(system);
  // Certificates under RC2-40, a password with bytes beyond ASCII taken
  // byte by byte.
  const std::string typed = "p\xc3\xa4ss-w\xc3\xb6rd";
  Pkcs12Content rc2 = KeyFile("DAVE", 40, 67);
  rc2.certificateEncryption = NID_pbe_WithSHA1And40BitRC2_CBC;
  rc2.password = testing::BytewisePassword(typed);
  const std::string file = File("rc2.p12", testing::Pkcs12File(rc2));

  ChildResult wrong = Adm(system, {"-f", file, "-p", "dave-pw", "-h", "p\xc3\xa4ss-w\xc3\xb6rD", "-g"});
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_THAT(wrong.output, HasSubstr("Invalid password used to read PKCS#12 file"));
  EXPECT_THAT(wrong.output, Not(HasSubstr("import processing")));

  ChildResult noPassword = Adm(system, {"-f", file, "-g"});
  EXPECT_NE(noPassword.exit_code, 0);
  EXPECT_THAT(noPassword.output, Not(HasSubstr("DAVE")));

  std::string out = Ok(system, {"-f", file, "-p", "dave-pw", "-h", typed, "-g"});
  EXPECT_THAT(out, HasSubstr("\n\n\t1 key pair(s) imported, 0 rejected by user request"));

  // A file sealed with the EBCDIC form of the password opens on the second
  // try, with one summary.
  Pkcs12Content ebcdic = KeyFile("FRANK", 41, 69);
  ebcdic.password = testing::BytewisePassword("\x97\xf1\xf2\x60\x97\x81\xa2\xa2");  // "p12-pass" in IBM-037
  const std::string ebcdicFile = File("ebcdic.p12", testing::Pkcs12File(ebcdic));
  out = Ok(system, {"-f", ebcdicFile, "-p", "frank-pw", "-h", kFilePassword, "-g"});
  EXPECT_EQ(out.find("import processing completed"), out.rfind("import processing completed")) << out;
  EXPECT_THAT(out, HasSubstr("\n\n\t1 key pair(s) imported, 0 rejected by user request"));

  // A secret bag and a certificate that is not X.509 are reported and
  // passed over, counted neither as imported nor as errors.
  Pkcs12Content others = KeyFile("GRACE", 42, 70);
  others.secrets = {"a secret of another system"};
  others.sdsiCertificates = {"(cert (issuer (name minted)))"};
  out = Ok(system, {"-f", File("others.p12", testing::Pkcs12File(others)), "-p", "grace-pw", "-h", kFilePassword,
                    "-g"});
  EXPECT_THAT(out, HasSubstr("\nPKCS#12 file contains secret content not applicable to Lumivar Secure environment"));
  EXPECT_THAT(out, HasSubstr("\nPKCS#12 file contains content of unknown type <5>"));
  EXPECT_THAT(out, HasSubstr("\n\n\t1 key pair(s) imported, 0 rejected by user request"));
  EXPECT_THAT(out, Not(HasSubstr("certificate(s) imported")));
  EXPECT_THAT(out, HasSubstr("\n\n\tContents of file processed without any errors"));

  // A key bag of more than 2048 bits does not fit a user record.
  const KeyPair largePair = testing::NewKeyPair(3072);
  Pkcs12Content large{largePair.private_key, Root().Issue({{{"CN", "ERIN"}}, 50}, largePair.public_key), {}, {},
                      kFilePassword};
  ChildResult tooLarge =
      Adm(system, {"-f", File("large.p12", testing::Pkcs12File(large)), "-p", "erin-pw", "-h", kFilePassword, "-g"});
  EXPECT_NE(tooLarge.exit_code, 0);
  EXPECT_THAT(tooLarge.output, HasSubstr("longer than supported"));
  EXPECT_THAT(Ok(system, {"-u"}), Not(HasSubstr("ERIN")));
  EXPECT_FALSE(InUntrusted(system, large.certificate)) << "a refused key bag leaves nothing behind";
}

// Password dialogues over a pipe: a wrong or unconfirmed answer is asked
// for again, five times at most.
TEST_F(Certificates, PasswordDialoguesAskFiveTimesAtMost) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  AddAlice(a);
  const std::string heidi = File("heidi.p12", testing::Pkcs12File(KeyFile("HEIDI", 44, 71)));
  const std::string login = std::string(kAdmin) + "\n" + kAdminPassword + "\n";
  AdminSystem fresh;
  struct Case {
    const char* what;
    const AdminSystem* system;
    std::vector<std::string> args;
    std::string input;
    const char* again;  // shown after each attempt that failed
    const char* exceeded;
    const char* once = nullptr;
  } cases[] = {
      {"set-up, file password", &fresh, {"-s", "-f", Path("admin.p12")}, Lines(5, "wrong\n"),
       "Invalid password used to read PKCS#12 file", "\nMaximum of 5 password entry attempts exceeded"},
      {"users, file password", &a, {"-g", "-f", heidi}, login + Lines(5, "wrong\n"),
       "Invalid password used to read PKCS#12 file", "\nMaximum password entry attempts exceeded"},
      {"users, the new user's password", &a, {"-g", "-f", heidi},
       login + kFilePassword + "\ny\n" + Lines(5, "one\ntwo\n"),
       "\nConfirmation password and verification password don't match",
       "\nMaximum of 5 password entry attempts exceeded"},
      // The file password is confirmed first; a mismatch asks for both again.
      {"export, the user's password", &a, {"-e", "-y", "-f", Path("alice-out.p12")},
       login + "one\ntwo\nfile-pw\nfile-pw\nALICE\n" + Lines(5, "wrong\n"), "\nInvalid password entered",
       "\nMaximum of 5 password entry attempts exceeded", "\nPasswords don't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A line more: input that ends with the fifth answer ends the dialogue
    // before the last line is shown.
    ChildResult result = c.system->Adm(c.args, c.input + "\n");
    EXPECT_NE(result.exit_code, 0) << result.output;
    EXPECT_EQ(Occurrences(result.output, c.again), 5u) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.exceeded));
    if (c.once) {
      EXPECT_EQ(Occurrences(result.output, c.once), 1u) << result.output;
    }
  }
  EXPECT_FALSE(std::ifstream(fresh.DatabasePath()).good());
  EXPECT_THAT(Ok(a, {"-u"}), Not(HasSubstr("HEIDI")));
  EXPECT_FALSE(std::ifstream(Path("alice-out.p12")).good());
}

// ---- The signed PKCS #7 certificate file (action 23, action 5 with -c) ----

uint32_t U32At(const Der& block, size_t at) {
  return uint32_t{block[at]} << 24 | uint32_t{block[at + 1]} << 16 | uint32_t{block[at + 2]} << 8 | block[at + 3];
}

using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

Pkcs7Ptr Pkcs7Of(const std::string& fileBytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(fileBytes.data());
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(fileBytes.size())), PKCS7_free);
}

// The data a signed file carries, its signature checked by OpenSSL alone.
Der SignedContent(const std::string& fileBytes) {
  Pkcs7Ptr p7 = Pkcs7Of(fileBytes);
  if (p7 == nullptr) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, out.get(), PKCS7_NOVERIFY | PKCS7_BINARY) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return Der(data, data + size);
}

TEST_F(Certificates, ASignedCertificateFileCarriesTheChosenUsersToAnotherSystem) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  const Pkcs12Content alice = KeyFile("ALICE", 20, 64);
  const Pkcs12Content carol = KeyFile("CAROL", 21, 66);
  Ok(a, {"-f", File("alice.p12", testing::Pkcs12File(alice)), "-p", "alice-pw", "-h", kFilePassword, "-g"});
  Ok(a, {"-f", File("carol.p12", testing::Pkcs12File(carol)), "-p", "carol-pw", "-h", kFilePassword, "-g"});
  Ok(a, {"-g", "BOB", "-p", "bob-pw", "-l", "768"});

  const std::string p7 = Path("users.p7");
  ChildResult exported = a.Adm({"-e", "-c", "-f", p7}, std::string(kAdmin) + "\n" + kAdminPassword +
                                                          "\nALICE\nBOB\nCAROL\n/x\n");
  EXPECT_EQ(exported.exit_code, 0) << exported.output;
  EXPECT_THAT(exported.output, HasSubstr("User <BOB> not certificate owner - export bypassed"));
  EXPECT_THAT(exported.output, HasSubstr("One or more certificates were not exported - see message(s)."));

  // The administrator signed with its key in memory only.
  for (const char* file : {"PLRS.CERTS", "PLRS.TCERTS"})
    EXPECT_FALSE(Contains(DatabaseBytes(a, file), SecretPartOf(KeyFile(kAdmin, 10, 63).privateKey))) << file;

  // Entries 0 and 1 for Alice and Carol, slot 2 zero, certificates from 56.
  const Der block = SignedContent(testing::FileContents(p7));
  const size_t first = 8 + 3 * 16;
  ASSERT_EQ(block.size(), first + alice.certificate.size() + carol.certificate.size());
  EXPECT_EQ(std::string(block.begin(), block.begin() + 8), "pelorine");
  const uint32_t expected[12] = {
      first, static_cast<uint32_t>(alice.certificate.size()), 0, 1,
      static_cast<uint32_t>(first + alice.certificate.size()), static_cast<uint32_t>(carol.certificate.size()), 0, 1,
      0, 0, 0, 0};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(U32At(block, 8 + 4 * i), expected[i]) << "table word " << i;
  EXPECT_TRUE(std::equal(alice.certificate.begin(), alice.certificate.end(), block.begin() + first));
  EXPECT_TRUE(std::equal(carol.certificate.begin(), carol.certificate.end(),
                         block.begin() + static_cast<std::ptrdiff_t>(first + alice.certificate.size())));

  // A system that trusts the root and knows A's administrator takes the
  // two users.
  Ok(a, {"-a", "-f", Path("adminA.key")});
  AdminSystem b;
  SetUpPlain(b, kPartnerAdmin);
  Ok(b, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"}, kPartnerAdmin);
  Ok(b, {"-i", "-f", Path("adminA.key")}, kPartnerAdmin, "y\n");
  std::string out = Ok(b, {"-i", "-c", "-f", p7}, kPartnerAdmin);
  EXPECT_THAT(out, HasSubstr("2 certificates imported, 0 rejected by user request"));
  const std::string listed = Ok(b, {"-u"}, kPartnerAdmin);
  EXPECT_THAT(listed, HasSubstr("ALICE"));
  EXPECT_THAT(listed, HasSubstr("CAROL"));
  EXPECT_THAT(listed, Not(HasSubstr("BOB")));

  // Its administrator has no certificate to sign a file of its own with.
  ChildResult unsigned_ = Adm(b, {"-e", "ALICE", "-c", "-f", Path("b.p7")}, kPartnerAdmin);
  EXPECT_NE(unsigned_.exit_code, 0);
  EXPECT_THAT(unsigned_.output, HasSubstr("Administrator must heve certificate to export to PKCS#7 file"));
  EXPECT_FALSE(std::ifstream(Path("b.p7")).good());

  // A system that does not trust the signer's root takes nothing.
  AdminSystem c;
  SetUpPlain(c);
  ChildResult untrusted = Adm(c, {"-i", "-c", "-f", p7});
  EXPECT_NE(untrusted.exit_code, 0);
  EXPECT_THAT(untrusted.output, HasSubstr("C_ReadSignedDataMsg"));
  EXPECT_THAT(Ok(c, {"-u"}), Not(HasSubstr("ALICE")));
  EXPECT_FALSE(InUntrusted(c, alice.certificate));
}

TEST_F(Certificates, TheSignedFileCarriesAUsersOwnCertificateNotALookAlikeUnderHerName) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  const Pkcs12Content alice = KeyFile("ALICE", 20, 64);
  // CAROL's file brings a certificate of ALICE's name with another key, valid
  // longer, from a root nobody trusts.
  Pkcs12Content carol = KeyFile("CAROL", 21, 66);
  const Der lookAlike = ForgedRoot().Issue(
      {{{"O", "Minted"}, {"CN", "ALICE"}}, 40, Start(), Start() + 700 * testing::kDay}, PairOf(67).public_key);
  carol.certificates = {lookAlike};
  Ok(a, {"-f", File("alice.p12", testing::Pkcs12File(alice)), "-p", "alice-pw", "-h", kFilePassword, "-g"});
  Ok(a, {"-f", File("carol.p12", testing::Pkcs12File(carol)), "-p", "carol-pw", "-h", kFilePassword, "-g"});
  ASSERT_TRUE(InUntrusted(a, lookAlike));

  const std::string p7 = Path("alice.p7");
  Ok(a, {"-e", "ALICE", "-c", "-f", p7});
  const Der block = SignedContent(testing::FileContents(p7));
  const size_t first = 8 + 16;
  ASSERT_EQ(block.size(), first + alice.certificate.size());
  EXPECT_TRUE(std::equal(alice.certificate.begin(), alice.certificate.end(), block.begin() + first));
}

// A transfer block as another system's tools would write it.
struct TransferEntry {
  Der cert;
  uint32_t trustFlag = 0;
  uint32_t ava = 0;
};

Der TransferBlock(const std::vector<TransferEntry>& entries) {
  Der block = {'p', 'e', 'l', 'o', 'r', 'i', 'n', 'e'};
  auto put = [&block](size_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(value >> shift));
  };
  size_t at = 8 + 16 * entries.size();
  for (const TransferEntry& entry : entries) {
    put(at);
    put(entry.cert.size());
    put(entry.trustFlag);
    put(entry.ava);
    at += entry.cert.size();
  }
  for (const TransferEntry& entry : entries) block.insert(block.end(), entry.cert.begin(), entry.cert.end());
  return block;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr X509Of(const Der& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// The block signed as PKCS #7 data by `signer` with its PKCS #8 key,
// carrying the signer's certificate.
Der SignedFile(const Der& block, const Der& signer, const Der& key) {
  const unsigned char* p = key.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.size())), PKCS8_PRIV_KEY_INFO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr,
                                                          EVP_PKEY_free);
  X509Ptr cert = X509Of(signer);
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                BIO_free);
  if (!pkey || !cert || !data) return {};
  Pkcs7Ptr p7(PKCS7_sign(cert.get(), pkey.get(), nullptr, data.get(), PKCS7_BINARY | PKCS7_NOSMIMECAP), PKCS7_free);
  if (!p7) return {};
  Der der(static_cast<size_t>(i2d_PKCS7(p7.get(), nullptr)));
  unsigned char* out = der.data();
  i2d_PKCS7(p7.get(), &out);
  return der;
}

TEST_F(Certificates, ATransferBlockWithACertificateThatCannotBeReadOrUsedEndsWithErrors) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  AdminSystem b;
  SetUpPlain(b);
  Ok(b, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  EVP_PKEY* made = EVP_RSA_gen(3072);
  ASSERT_NE(made, nullptr);
  Der big(static_cast<size_t>(i2d_PUBKEY(made, nullptr)));
  unsigned char* out = big.data();
  i2d_PUBKEY(made, &out);
  EVP_PKEY_free(made);
  struct Case {
    const char* what;
    Der entry;
    const char* user;
  } cases[] = {
      {"not a certificate", Der{0x30, 0x03, 0x02, 0x01, 0x01}, nullptr},
      {"a key of 3072 bits", Root().Issue({{{"O", "Minted"}, {"CN", "BIGKEY"}}, 50, Start(), Start() + testing::kDay},
                                          big),
       "BIGKEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Der signedFile = SignedFile(TransferBlock({{c.entry, 0, 1}}), UserCert(kAdmin, 10, 63), PairOf(63).private_key);
    ASSERT_FALSE(signedFile.empty());
    const std::string file = File("block.p7", signedFile);
    const ChildResult imported = Adm(b, {"-i", "-c", "-f", file});
    EXPECT_NE(imported.exit_code, 0) << imported.output;
    EXPECT_THAT(imported.output, HasSubstr("errors encountered processing contents of file"));
    EXPECT_THAT(imported.output, Not(HasSubstr("processed successfully")));
    if (c.user) {
      EXPECT_THAT(Ok(b, {"-u"}), Not(HasSubstr(c.user)));
    }
    EXPECT_FALSE(InUntrusted(b, c.entry));
  }
}

// A user's public key as the interface hands it out on this system.
Der KeyOf(const std::string& id) {
  Der key(PLR_PUBLIC_KEY_CAPACITY);
  int len = PLR_PUBLIC_KEY_CAPACITY;
  if (OnFreshThread([&] { return PLR_GetKey(id.c_str(), key.data(), &len); }) != kOk) return {};
  key.resize(static_cast<size_t>(len));
  return key;
}

TEST_F(Certificates, OnlyAnAdministratorVouchesForTheUsersAndAnchorsOfASignedFile) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  AddAlice(a);
  Ok(a, {"-e", "ALICE", "-c", "-f", Path("alice.p7")});
  Ok(a, {"-a", "-f", Path("adminA.key")});

  // B trusts the root, knows A's administrator and took alice from A.
  AdminSystem b;
  SetUpPlain(b, kPartnerAdmin);
  Ok(b, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"}, kPartnerAdmin);
  Ok(b, {"-i", "-f", Path("adminA.key")}, kPartnerAdmin, "y\n");
  Ok(b, {"-i", "-c", "-f", Path("alice.p7")}, kPartnerAdmin);
  ASSERT_EQ(KeyOf("ALICE"), PairOf(64).public_key);

  // Carol, an ordinary user of the root, and A's administrator sign.
  const Der carol = UserCert("CAROL", 21, 66);
  const Der admin = UserCert(kAdmin, 10, 63);
  // Alice's name on a key of the forger's, and a root of the look-alike name.
  const Der selfSignedAlice = Authority::Root({{{"O", "Minted"}, {"CN", "ALICE"}}, 7}, 76).der();
  const Der partnerRoot = Authority::Root({{{"O", "Partner"}, {"CN", "Partner Root"}}, 1}, 75).der();
  struct Case {
    const char* what;
    Der signer, key;
    TransferEntry entry;
    const char* refusal;
  } cases[] = {
      {"a user's file replacing alice's key", carol, PairOf(66).private_key, {selfSignedAlice, 0, 1},
       "not signed by this system's administrator"},
      {"a user's file with a look-alike root to trust", carol, PairOf(66).private_key, {ForgedRoot().der(), 1, 0},
       "not signed by this system's administrator"},
      {"the administrator's file with alice on a self-signed certificate", admin, PairOf(63).private_key,
       {selfSignedAlice, 0, 1}, "certificate does not reach a trust anchor - not imported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Der file = SignedFile(TransferBlock({c.entry}), c.signer, c.key);
    ASSERT_FALSE(file.empty());
    ChildResult refused = Adm(b, {"-i", "-c", "-f", File("forged.p7", file), "-t"}, kPartnerAdmin);
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr(c.refusal));
    EXPECT_FALSE(InUntrusted(b, c.entry.cert));
    EXPECT_FALSE(InTrusted(b, c.entry.cert));
    EXPECT_EQ(KeyOf("ALICE"), PairOf(64).public_key);
  }

  // The administrator's word makes an anchor of a root it marks trusted.
  const Der file = SignedFile(TransferBlock({{partnerRoot, 1, 0}}), admin, PairOf(63).private_key);
  Ok(b, {"-i", "-c", "-f", File("partner.p7", file), "-t"}, kPartnerAdmin);
  EXPECT_TRUE(InTrusted(b, partnerRoot));
}

TEST_F(Certificates, NoCertificateReplacesTheKeyOfAnAdministrator) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  Ok(a, {"-a", "-f", Path("adminA.key")});
  // A third system, whose administrator B knows as well.
  const char kThirdAdmin[] = "CADMIN";
  AdminSystem c;
  SetUpPlain(c, kThirdAdmin);
  Ok(c, {"-a", "-f", Path("adminC.key")}, kThirdAdmin);

  // B, made last: this process reads its database.
  AdminSystem b;
  SetUpPlain(b, kPartnerAdmin);
  Ok(b, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"}, kPartnerAdmin);
  Ok(b, {"-i", "-f", Path("adminA.key")}, kPartnerAdmin, "y\n");
  Ok(b, {"-i", "-f", Path("adminC.key")}, kPartnerAdmin, "y\n");

  const char kForeign[] = "is another system's administrator: its key is not replaced";
  const char kOwn[] = "is this system's administrator: no certificate replaces its key";
  struct Case {
    const char* what;
    const char* id;
    bool signedFile;
    const char* refusal;
  } cases[] = {
      {"A's administrator vouches for C's administrator", kThirdAdmin, true, kForeign},
      {"A's administrator vouches for B's own administrator", kPartnerAdmin, true, kOwn},
      {"a PKCS #12 file of C's administrator", kThirdAdmin, false, kForeign},
      {"a PKCS #12 file of B's own administrator", kPartnerAdmin, false, kOwn},
  };
  long serial = 50;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The administrator's name on a certificate of the root, with another key.
    const Pkcs12Content forged = KeyFile(k.id, serial++, 78);
    const std::vector<std::string> options =
        k.signedFile ? std::vector<std::string>{"-i", "-c", "-f",
                                                File("forged.p7", SignedFile(TransferBlock({{forged.certificate, 0, 1}}),
                                                                             UserCert(kAdmin, 10, 63),
                                                                             PairOf(63).private_key))}
                     : std::vector<std::string>{"-f", File("forged.p12", testing::Pkcs12File(forged)), "-p",
                                                "forged-pw", "-h", kFilePassword, "-g"};
    const Der key = KeyOf(k.id);
    ASSERT_FALSE(key.empty());
    const std::string users = DatabaseBytes(b, "PLRS.USR");

    ChildResult refused = Adm(b, options, kPartnerAdmin);
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr(std::string("ID <") + k.id + "> " + k.refusal));
    // Nothing stored: no certificate, no mapping, the record as it was.
    EXPECT_FALSE(InUntrusted(b, forged.certificate));
    EXPECT_FALSE(InTrusted(b, forged.certificate));
    EXPECT_TRUE(DatabaseBytes(b, "PLRS.USR") == users) << "the user database changed";
    EXPECT_EQ(KeyOf(k.id), key);
  }
}

TEST_F(Certificates, TheSignedFileCarriesTheChainOfAnAdministratorUnderAnIntermediate) {
  const Authority sub = Root().Subordinate({{{"O", "Minted"}, {"CN", "Admin Test Sub"}}, 3}, 77);
  Pkcs12Content adminFile{PairOf(63).private_key,
                          sub.Issue({{{"O", "Minted"}, {"CN", kAdmin}}, 11, Start(), Start() + 365 * testing::kDay},
                                    PairOf(63).public_key),
                          {sub.der()}, {}, kFilePassword};
  AdminSystem a;
  Ok(a, {"-s", "-f", File("admin.p12", testing::Pkcs12File(adminFile)), "-h", kFilePassword}, "");
  Ok(a, {"-e", kAdmin, "-c", "-f", Path("admin.p7")});
  Ok(a, {"-a", "-f", Path("adminA.key")});

  // B trusts the root only.
  AdminSystem b;
  SetUpPlain(b, kPartnerAdmin);
  Ok(b, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"}, kPartnerAdmin);
  Ok(b, {"-i", "-f", Path("adminA.key")}, kPartnerAdmin, "y\n");
  EXPECT_THAT(Ok(b, {"-i", "-c", "-f", Path("admin.p7")}, kPartnerAdmin), HasSubstr("2 certificates imported, 0 rejected"));
  EXPECT_TRUE(InUntrusted(b, adminFile.certificate));
  EXPECT_TRUE(InUntrusted(b, sub.der()));
}

// The CRLs a signed file carries.
std::vector<Der> CrlsOf(const std::string& fileBytes) {
  Pkcs7Ptr p7 = Pkcs7Of(fileBytes);
  std::vector<Der> crls;
  if (p7 == nullptr || PKCS7_type_is_signed(p7.get()) == 0) return crls;
  STACK_OF(X509_CRL)* carried = p7->d.sign->crl;
  for (int i = 0; i < sk_X509_CRL_num(carried); ++i) {
    X509_CRL* crl = sk_X509_CRL_value(carried, i);
    Der& der = crls.emplace_back(static_cast<size_t>(i2d_X509_CRL(crl, nullptr)));
    unsigned char* out = der.data();
    i2d_X509_CRL(crl, &out);
  }
  return crls;
}

TEST_F(Certificates, TheSignedFileCarriesTheCrlOfTheSignersIssuerUnlessCrlCheckingIsNo) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  AddAlice(a);
  Ok(a, {"-i", "-c", "-f", File("root.der", Root().der()), "-t"});
  const Der crl = Root().Crl({30}, Now() - 60, Now() + testing::kDay);
  Ok(a, {"-i", "-c", "-f", File("root.crl", crl)});
  struct Case {
    std::vector<std::string> environment;
    std::vector<Der> carried;
  } cases[] = {{{}, {crl}}, {{"PELORINE_CRL_CHECKING=no"}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "checking" : c.environment.front());
    const std::string p7 = Path("alice.p7");
    ChildResult exported = a.Run(testing::BuildProgram("admin", "plr_adm"),
                                 {kAdmin, kAdminPassword, "-e", "ALICE", "-c", "-f", p7}, {}, c.environment);
    EXPECT_EQ(exported.exit_code, 0) << exported.output;
    EXPECT_EQ(CrlsOf(testing::FileContents(p7)), c.carried);
  }
}

// The PKCS #12 and PKCS #7 exports replace only a regular file or nothing.
TEST_F(Certificates, ExportsLeaveATargetThatIsNoRegularFileAsItIs) {
  AdminSystem a;
  SetUpFromPkcs12(a);
  AddAlice(a);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("directory").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("alice.p12").c_str(), Path("link").c_str()), 0);
  const std::string linked = testing::FileContents(Path("alice.p12"));
  for (const char* target : {"fifo", "directory", "link"}) {
    const testing::EntryIdentity before = testing::EntryAt(Path(target));
    ASSERT_NE(before.inode, 0u) << target;
    const std::vector<std::string> pkcs12 = {"-y", "-p", "alice-pw", "-h", "file-pw"}, pkcs7 = {"-c"};
    for (std::vector<std::string> options : {pkcs12, pkcs7}) {
      options.insert(options.begin(), {"-e", "ALICE", "-f", Path(target)});
      ChildResult refused = Adm(a, options);
      EXPECT_NE(refused.exit_code, 0) << target << refused.output;
      EXPECT_THAT(refused.output, HasSubstr("\nExport file <" + Path(target) + "> exists and is not a regular file"));
    }
    EXPECT_EQ(testing::EntryAt(Path(target)), before) << target;
  }
  EXPECT_EQ(testing::FileContents(Path("alice.p12")), linked);
}

}  // namespace
}  // namespace guard
