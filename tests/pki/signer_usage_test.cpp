// A certificate counts as a message signer's only when its key usage and
// extended key usage allow signing messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status.h"
#include "pki/chain.h"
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
using testing::PkiSystem;

constexpr int kSignerKey = 200;

TEST(SignerUsage, OnlyACertificateWhoseUsagesAllowSigningMessagesIntroducesAStranger) {
  const Authority root = Authority::Root({{{"CN", "Usage Root"}}, 1}, 201);
  struct Case {
    const char* keyUsage;
    const char* extendedKeyUsage;
    int status;
  } cases[] = {
      {"critical,keyEncipherment", "", kEmbeddedCertsUnverified},
      {"critical,keyCertSign,cRLSign", "", kEmbeddedCertsUnverified},
      {"critical,digitalSignature", "serverAuth", kEmbeddedCertsUnverified},
      {"critical,digitalSignature", "OCSPSigning,timeStamping", kEmbeddedCertsUnverified},
      {"critical,digitalSignature", "", kOk},
      {"nonRepudiation", "emailProtection", kOk},
      {"critical,digitalSignature,keyEncipherment", "clientAuth,serverAuth", kOk},
      {"digitalSignature", "anyExtendedKeyUsage", kOk},
  };
  PkiSystem sender;
  PkiSystem receiver;
  ASSERT_EQ(receiver.Register(root.der(), 1, kIssuerCertificate), kOk);
  long serial = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keyUsage) + " / " + c.extendedKeyUsage);
    const std::string id = "SIGNER" + std::to_string(serial);
    sender.Use();
    sender.AddUser(id, KeyPairFor(1024, kSignerKey), kLocalUser);
    testing::CertSpec spec{{{"O", "Minted"}, {"CN", id}}, ++serial, Now() - kDay, Now() + 30 * kDay};
    spec.keyUsage = c.keyUsage;
    spec.extendedKeyUsage = c.extendedKeyUsage;
    const Der cert = root.Issue(spec, KeyPairFor(1024, kSignerKey).public_key);
    const Der msg = testing::SignCarrying(sender, id.c_str(), {cert}, "signed by " + id);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(testing::Open(receiver, msg), c.status);
    UREC user{};
    EXPECT_EQ(receiver.User(id, user), c.status == kOk ? kOk : kUserNotFound);

    // The check of a signature with a certificate says the same.
    receiver.Use();
    const std::string data = "data";
    EXPECT_EQ(VerifySignatureUsingCertificate(receiver.ctx(), reinterpret_cast<const unsigned char*>(data.data()),
                                              static_cast<long>(data.size()), cert.data(),
                                              static_cast<long>(cert.size()), 2, kTrustAnyTrusted, kVerifyAll,
                                              cert.data(), static_cast<long>(cert.size()), nullptr, 0) ==
                  kEmbeddedCertsUnverified,
              c.status != kOk);
  }
}

}  // namespace
}  // namespace guard
