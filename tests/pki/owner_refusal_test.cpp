// Certificates whose owner cannot become a user of this system are refused
// before anything is stored: the databases stay as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status.h"
#include "pki/registration.h"
#include "tests/pki/pki_system.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::kDay;
using testing::KeyPairFor;
using testing::Now;
using testing::PkiSystem;

const Authority& Root() {
  static const Authority root = Authority::Root({{{"CN", "Refusal Root"}}, 1}, 180);
  return root;
}

// The certificate of a user named `cn` for a key.
Der CertificateFor(const std::string& cn, const Der& publicKey, long serial) {
  return Root().Issue({{{"O", "Minted"}, {"CN", cn}}, serial, Now() - kDay, Now() + 30 * kDay}, publicKey);
}

TEST(OwnerRefusal, AStrangersMessageWhoseCertificateKeyCannotBeAUsersIsRefusedAndNothingRegistered) {
  struct Case {
    const char* what;
    Der publicKey;
    int status;
  } cases[] = {
      {"key over 512 bytes", testing::LargePublicKey(), kPublicKeyTooLong},
  };
  PkiSystem sender;
  sender.AddUser("STRANGER", KeyPairFor(1024, 181), kLocalUser);
  PkiSystem receiver;
  ASSERT_EQ(receiver.Register(Root().der(), 1, kIssuerCertificate), kOk);
  long serial = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Der msg = testing::SignCarrying(sender, "STRANGER", {CertificateFor("STRANGER", c.publicKey, ++serial)}, c.what);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(testing::Open(receiver, msg), c.status);
    EXPECT_EQ(receiver.Stored(false), std::vector<Der>{Root().der()});
    EXPECT_FALSE(receiver.StoredMapping(testing::Sha1("STRANGER")));
    UREC user{};
    EXPECT_EQ(receiver.User("STRANGER", user), kUserNotFound);
  }
}

}  // namespace
}  // namespace guard
