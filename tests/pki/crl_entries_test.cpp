// What the registered CRLs say about certificates: the serial numbers a CRL
// lists, whether a stored CRL lists a certificate, and which stored
// certificates a CRL lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status.h"
#include "pki/crl_entries.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "tests/pki/pki_system.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::kDay;
using testing::Now;

const Authority& Root() {
  static const Authority root = Authority::Root({{{"O", "Minted"}, {"CN", "Crl Entries Root"}}, 1}, 111);
  return root;
}

Der UserCert(const std::string& cn, long serial) {
  return Root().Issue({{{"CN", cn}}, serial}, testing::KeyPairFor(1024, 3).public_key);
}

// Another authority under a name X.509 takes as the root's, trusted too.
const Authority& LookAlike() {
  static const Authority root = Authority::Root({{{"O", "minted"}, {"CN", "CRL  entries root"}}, 1}, 112);
  return root;
}

class CrlEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system_.Register(Root().der(), 1, kIssuerCertificate), kOk);
    for (const Der& cert : {alice_, carol_}) ASSERT_EQ(system_.Register(cert, 0, kIssuerCertificate), kOk);
  }
  pki::CertObject Load(const Der& der) {
    pki::CertObject object;
    EXPECT_EQ(pki::LoadCertificate(system_.ctx(), der, object), kOk);
    return object;
  }
  pki::CertObject LoadCrl(const Der& der) {
    pki::CertObject object;
    EXPECT_EQ(pki::NewCertObject(system_.ctx(), object), kOk);
    EXPECT_EQ(C_SetCRLBER(object.get(), der.data(), static_cast<unsigned int>(der.size())), kOk);
    return object;
  }
  // The stored certificates a CRL of the root revokes.
  std::vector<Der> ListedBy(const Der& crlDer) {
    pki::ListObject listed;
    EXPECT_EQ(pki::NewList(listed), kOk);
    EXPECT_EQ(StoredCertificatesListed(system_.ctx(), LoadCrl(crlDer).get(), Load(Root().der()).get(), listed.get()),
              kOk);
    std::vector<Der> found;
    for (unsigned int i = 0; i < pki::CountOf(listed.get()); ++i) {
      const Bytes der = pki::DerOf(pki::EntryOf(listed.get(), i));
      found.emplace_back(der.begin(), der.end());
    }
    return found;
  }
  bool Listed(const Der& cert) {
    bool listed = false;
    EXPECT_EQ(ListedInStoredCrl(system_.ctx(), Load(cert).get(), listed), kOk);
    return listed;
  }

  testing::PkiSystem system_;
  const Der alice_ = UserCert("ALICE", 20), carol_ = UserCert("CAROL", 21);
};

TEST_F(CrlEntries, ACrlHandsOutTheSerialNumbersItListsAndNoMore) {
  pki::CertObject crl = LoadCrl(Root().Crl({20, 99}, Now() - 60, Now() + kDay));
  unsigned int count = 0;
  ASSERT_EQ(C_GetCRLEntryCount(crl.get(), &count), kOk);
  EXPECT_EQ(count, 2u);
  unsigned char* der = nullptr;
  unsigned int len = 0;
  ASSERT_EQ(C_GetCRLEntrySerial(crl.get(), 0, &der, &len), kOk);
  pki::ToolkitBuffer serial(der);
  const pki::CertObject alice = Load(alice_);
  CERT_FIELDS fields{};
  ASSERT_EQ(C_GetCertFields(alice.get(), &fields), kOk);
  EXPECT_EQ(Der(der, der + len), Der(fields.serialNumber.data, fields.serialNumber.data + fields.serialNumber.len));
  EXPECT_EQ(C_GetCRLEntrySerial(crl.get(), 2, &der, &len), certs::StatusOf(certs::Fault::kNotFound));
  // A certificate is no CRL.
  EXPECT_EQ(C_GetCRLEntryCount(alice.get(), &count), certs::StatusOf(certs::Fault::kNotACertificate));
}

TEST_F(CrlEntries, OnlyTheCertificatesAStoredCrlListsAreListed) {
  EXPECT_FALSE(Listed(alice_));  // no CRL stored yet
  const Der crlDer = Root().Crl({20, 99}, Now() - 60, Now() + kDay);
  ASSERT_EQ(system_.RegisterCrl(crlDer, 0), kOk);
  EXPECT_TRUE(Listed(alice_));
  EXPECT_FALSE(Listed(carol_));

  EXPECT_EQ(ListedBy(crlDer), std::vector<Der>{alice_});
}

// A certificate of another authority that shares its issuer's name and its
// serial number with one a CRL lists is another certificate: the CRL
// revokes only what the key that signed it issued.
TEST_F(CrlEntries, ACrlRevokesOnlyTheCertificatesItsOwnKeyIssued) {
  ASSERT_EQ(system_.Register(LookAlike().der(), 1, kIssuerCertificate), kOk);
  const Der mallory = LookAlike().Issue({{{"CN", "MALLORY"}}, 20}, testing::KeyPairFor(1024, 4).public_key);
  ASSERT_EQ(system_.Register(mallory, 0, kIssuerCertificate), kOk);
  const Der crlDer = Root().Crl({20}, Now() - 60, Now() + kDay);
  ASSERT_EQ(system_.RegisterCrl(crlDer, 0), kOk);
  EXPECT_TRUE(Listed(alice_));
  EXPECT_FALSE(Listed(mallory));

  EXPECT_EQ(ListedBy(crlDer), std::vector<Der>{alice_});

  // The look-alike's own CRL of that serial number revokes its certificate,
  // never the root's.
  ASSERT_EQ(system_.RegisterCrl(LookAlike().Crl({20}, Now() - 30, Now() + kDay), 0), kOk);
  EXPECT_TRUE(Listed(mallory));
  ASSERT_EQ(system_.RegisterCrl(Root().Crl({}, Now() - 10, Now() + kDay), 0), kOk);
  EXPECT_FALSE(Listed(alice_));
  EXPECT_TRUE(Listed(mallory));
}

}  // namespace
}  // namespace guard
