// Certificates whose owner cannot become a user of this system are refused
// before anything is stored: a key that is no RSA key or is longer than 2048
// bits, a name that cannot be a user id. The databases stay as they were.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/crypto/crypto_status.h"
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

const Authority& Root() {
  static const Authority root = Authority::Root({{{"CN", "Refusal Root"}}, 1}, 180);
  return root;
}

// A new key's SubjectPublicKeyInfo.
Der PublicKeyOf(EVP_PKEY* key) {
  Der der(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
  unsigned char* out = der.data();
  i2d_PUBKEY(key, &out);
  EVP_PKEY_free(key);
  return der;
}
const Der& Rsa3072Key() {
  static const Der der = PublicKeyOf(EVP_RSA_gen(3072));
  return der;
}
const Der& EcKey() {
  static const Der der = PublicKeyOf(EVP_EC_gen("P-256"));
  return der;
}

const Der& UserKey() { return KeyPairFor(1024, 181).public_key; }

long NextSerial() {
  static long serial = 10;
  return ++serial;
}

// The certificate of a user whose common name is `cn` (of string type
// `type`, PrintableString when 0) for a key.
Der CertificateFor(const std::string& cn, const Der& publicKey, int type = 0) {
  return Root().Issue({{{"O", "Minted"}, {"CN", cn, type}}, NextSerial(), Now() - kDay, Now() + 30 * kDay}, publicKey);
}

const int kNotRsa = crypto::StatusOf(crypto::Fault::kKeyEncoding);

struct Refusal {
  const char* what;
  std::string name;
  int type;
  Der publicKey;
  int status;
};

std::vector<Refusal> Refusals() {
  return {
      {"an EC key", "EC USER", 0, EcKey(), kNotRsa},
      {"a key of 3072 bits", "BIG USER", 0, Rsa3072Key(), kPublicKeyTooLong},
      {"a key over 512 bytes", "HUGE USER", 0, testing::LargePublicKey(), kPublicKeyTooLong},
      {"an exponent of 2046 bits", "SLOW USER", 0, testing::LongExponentKeyPair(2048).public_key, kPublicKeyTooLong},
      {"an empty name", "", 0, UserKey(), kIdBlank},
      {"a name of 48 bytes", std::string(48, 'N'), 0, UserKey(), kInputTooLong},
      {"a name that is not UTF-8 (Latin-1 in a T61String)", "JOS\xC9", V_ASN1_T61STRING, UserKey(), kInvalidCharacterSet},
      {"a NUL", std::string("AL\0ICE", 6), V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"a '*'", "AL*", 0, UserKey(), kInvalidCharacterSet},
      {"a control character", "AL\aICE", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"an escape sequence", "ALICE\x1b[2K\rADMIN", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"a C1 control", "AL\xC2\x9B" "2KICE", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"a zero-width space", "ALI\xE2\x80\x8B" "CE", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"a right-to-left override", "EVIL\xE2\x80\xAE" "ECILA", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"a line separator", "BOB\xE2\x80\xA8" "ADMIN", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
      {"a no-break space", "ALI\xC2\xA0" "CE", V_ASN1_UTF8STRING, UserKey(), kInvalidCharacterSet},
  };
}

// Nothing of the user: no certificate beside the root, no mapping, no record.
void ExpectNothingOf(PkiSystem& system, const std::string& name) {
  EXPECT_EQ(system.Stored(false), std::vector<Der>{Root().der()});
  EXPECT_FALSE(system.StoredMapping(testing::Sha1(name)));
  UREC user{};
  EXPECT_EQ(system.User(name.substr(0, kUserIdSize - 1), user), kUserNotFound);
}

TEST(OwnerRefusal, ACertificateUserThatCannotBeAUserIsRefusedBeforeAnythingIsStored) {
  PkiSystem system;
  ASSERT_EQ(system.Register(Root().der(), 1, kIssuerCertificate), kOk);
  for (const Refusal& c : Refusals()) {
    SCOPED_TRACE(c.what);
    // As a certificate user of a signed certificate file is registered.
    const Der cert = CertificateFor(c.name, c.publicKey, c.type);
    EXPECT_EQ(system.Register(cert, 0, kUserCertificate, 1), c.status);
    pki::CertObject object;
    ASSERT_EQ(pki::LoadCertificate(system.ctx(), cert, object), kOk);
    EXPECT_EQ(BuildUserRecordFromCertBag(system.ctx(), object.get(), 1), c.status);
    ExpectNothingOf(system, c.name);
  }
}

// A name that looks like a user's of the database (letter case and blanks
// aside) is refused on every way a certificate brings one in, and on the
// way of an export string; the user's own name is not.
TEST(OwnerRefusal, ANameThatLooksLikeAnotherUsersIsRefused) {
  PkiSystem system;
  ASSERT_EQ(system.Register(Root().der(), 1, kIssuerCertificate), kOk);
  system.AddUser("alice", KeyPairFor(1024, 182), kLocalUser);
  const char* const names[] = {"ALICE", "alice ", " Alice", "ALICE  "};
  // Strangers who sign under those names.
  PkiSystem sender;
  for (const char* name : names) sender.AddUser(name, KeyPairFor(1024, 181), kLocalUser);
  for (const char* name : names) {
    SCOPED_TRACE(std::string("<") + name + ">");
    system.Use();
    const Der cert = CertificateFor(name, UserKey());
    EXPECT_EQ(system.Register(cert, 0, kUserCertificate, 1), kInvalidRequest);
    pki::CertObject object;
    ASSERT_EQ(pki::LoadCertificate(system.ctx(), cert, object), kOk);
    EXPECT_EQ(RegisterCertificateOwner(system.ctx(), object.get(), 1), kInvalidRequest);
    UREC foreign = testing::LocalUserRecord(name, KeyPairFor(1024, 181), 1024);
    foreign.priv_klen = 0;
    uint8_t databaseKey[kDatabaseKeySize];
    ASSERT_EQ(GetRandomKeyIV(databaseKey), kOk);
    DatabaseHandle handle;
    ASSERT_EQ(handle.Open(), kOk);
    EXPECT_EQ(RegisterForeignUser(foreign, databaseKey, handle.get()), kInvalidRequest);
    // A stranger's message under that name.
    const Der msg = testing::SignCarrying(sender, name, {cert}, name);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(testing::Open(system, msg), kInvalidRequest);
    ExpectNothingOf(system, name);
  }
  system.Use();
  EXPECT_EQ(system.Register(CertificateFor("alice", KeyPairFor(1024, 182).public_key), 0, kUserCertificate, 1), kOk);
}

TEST(OwnerRefusal, ABmpStringNameIsTakenAsItsCharacters) {
  PkiSystem system;
  // "ÅSA" as a BMPString: 00 C5 00 53 00 41.
  const Der cert = CertificateFor(std::string("\0\xC5\0S\0A", 6), UserKey(), V_ASN1_BMPSTRING);
  ASSERT_EQ(system.Register(cert, 0, kUserCertificate, 1), kOk);
  pki::CertObject object;
  ASSERT_EQ(pki::LoadCertificate(system.ctx(), cert, object), kOk);
  ASSERT_EQ(BuildUserRecordFromCertBag(system.ctx(), object.get(), 1), kOk);
  UREC user{};
  EXPECT_EQ(system.User("\xC3\x85SA", user), kOk);
  EXPECT_TRUE(system.StoredMapping(testing::Sha1("\xC3\x85SA")));
}

TEST(OwnerRefusal, AStrangersMessageWhoseCertificateCannotBeAUsersIsRefusedAndNothingRegistered) {
  PkiSystem sender;
  sender.AddUser("STRANGER", KeyPairFor(1024, 181), kLocalUser);
  PkiSystem receiver;
  ASSERT_EQ(receiver.Register(Root().der(), 1, kIssuerCertificate), kOk);
  for (const Refusal& c : Refusals()) {
    if (c.publicKey == UserKey()) continue;  // a name other than the signer's is refused as such
    SCOPED_TRACE(c.what);
    const Der msg = testing::SignCarrying(sender, "STRANGER", {CertificateFor("STRANGER", c.publicKey)}, c.what);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(testing::Open(receiver, msg), c.status);
    ExpectNothingOf(receiver, "STRANGER");
  }
}

}  // namespace
}  // namespace guard
