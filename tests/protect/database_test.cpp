// Round trips through the receiver's analysis with every key taken from a
// real database server, run in the test's own data directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "keystore/records.h"
#include "pki/cert_context.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/analyze.h"
#include "protect/certembed.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/keywrap.h"
#include "protect/range_crypt.h"
#include "protect/ranges.h"
#include "protect/recordcipher.h"
#include "protect/sign.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/protect/memory_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::KeyhostProcess;
using testing::KeyPairFor;
using testing::RunInChild;
using testing::TempDir;

const std::string kText = "Payload for <the database round trip>, with a <second range> too.";
const auto* kIn = reinterpret_cast<const unsigned char*>(kText.data());
const long kInLen = static_cast<long>(kText.size());

// The server and its users stay up for the whole suite (key generation and
// server start are slow); each test gets its own data area.
class DatabaseRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_ = new KeyhostProcess;
    setenv("PLRSDIR", dir_->path().c_str(), 1);
    ASSERT_TRUE(server_->Start(dir_->path()));
    CLN_HND handle = -1;
    ASSERT_EQ(OpenPLRSDB(handle), kOk);
    // Without a master record every program uses the default key material.
    crypto::SecureBuffer material(16);
    MakeKeyIV(material.data());
    struct User {
      const char* id;
      int bits, seed;
    } users[] = {{"SIGN768", 768, 0},  {"SIGN800", 800, 0},  {"SIGN1024", 1024, 0}, {"OTHER768", 768, 1},
                 {"OTHER800", 800, 1}, {"OTHER1024", 1024, 1}, {"ABCONE", 1024, 2}, {"ABCTWO", 800, 2},
                 {"ABCTHREE", 768, 2}, {"ABDFOUR", 1024, 3}};
    for (const User& u : users) Store(handle, u.id, u.bits, u.seed, material.data());
    ClosePLRSDB(handle);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    unsetenv("PLRSDIR");
  }

  static void Store(CLN_HND handle, const std::string& id, int bits, int seed, const uint8_t* material) {
    UREC user = testing::LocalUserRecord(id, KeyPairFor(bits, seed), bits);
    user.status1 = 1;
    ASSERT_EQ(testing::StoreUserRecord(user, material, handle), kOk);
  }

  void SetUp() override { ASSERT_EQ(SetStaticArea(&area_, 0), kOk); }
  void TearDown() override {
    for (KEYREUSE* r : {&area_->KeyReuseData, &area_->HMACKeyReuseData}) {
      FreeSenderKeyReuseAreas(r);
      FreeReceiverKeyReuseAreas(r);
    }
    DeleteThreadStorage();
  }

  static std::vector<uint8_t> Made(const std::function<int(unsigned char*, long*)>& make, int* status = nullptr) {
    std::vector<uint8_t> out(4096);
    long len = static_cast<long>(out.size());
    const int rc = make(out.data(), &len);
    if (status) *status = rc;
    out.resize(rc == kOk ? static_cast<size_t>(len) : 0);
    return out;
  }

  // Opens a message as `receiver`; the status, and the payload when it opened.
  static int Open(const std::vector<uint8_t>& msg, const char* receiver, std::string* payload = nullptr,
                  int32_t appID = kAnchorAppl) {
    std::vector<uint8_t> out(msg.size());
    long len = static_cast<long>(out.size());
    const int rc = AnalyzeMsg(appID, receiver, "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len,
                              nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    if (rc == kOk && payload) payload->assign(out.begin(), out.begin() + len);
    return rc;
  }

  static TempDir* dir_;
  static KeyhostProcess* server_;
  PPLRDAT area_ = nullptr;
};

TempDir* DatabaseRoundTrip::dir_ = nullptr;
KeyhostProcess* DatabaseRoundTrip::server_ = nullptr;

TEST_F(DatabaseRoundTrip, SignedWithEveryAlgorithmAndSize) {
  struct Case {
    const char* signer;
    const char* other;
    unsigned char algorithm;
  } cases[] = {
      {"SIGN768", "OTHER768", kSignRsaMd5},   {"SIGN800", "OTHER800", kSignRsaMd5},
      {"SIGN1024", "OTHER1024", kSignRsaMd5}, {"SIGN768", "OTHER768", kSignRsaSha1},
      {"SIGN800", "OTHER800", kSignRsaSha1},  {"SIGN1024", "OTHER1024", kSignRsaSha1},
      {"SIGN768", "OTHER768", kSignHmacSha1}, {"SIGN1024", "OTHER1024", kSignHmacSha1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signer) + " algorithm " + std::to_string(c.algorithm));
    const auto msg = Made([&](unsigned char* out, long* len) {
      return SignMessage(kAnchorAppl, c.signer, "pw", kIn, kInLen, out, len, 4, nullptr, nullptr, c.algorithm);
    });
    ASSERT_FALSE(msg.empty());
    std::string payload;
    ASSERT_EQ(Open(msg, "ANYONE", &payload), kOk);
    EXPECT_EQ(payload, kText);

    auto changed = msg;
    changed[7] ^= 0x20;
    EXPECT_EQ(Open(changed, "ANYONE"), kMessageModified);

    // The same signature under the name of a user with another key pair.
    auto renamed = msg;
    std::memset(renamed.data() + renamed.size() - kTrailerSize + 20, 0, 48);
    std::memcpy(renamed.data() + renamed.size() - kTrailerSize + 20, c.other, std::strlen(c.other));
    EXPECT_EQ(Open(renamed, "ANYONE"), kNotSignedByUser);
  }
  int rc = kOk;
  Made(
      [](unsigned char* out, long* len) {
        return SignMessage(kAnchorAppl, "SIGN800", "pw", kIn, kInLen, out, len, 4, nullptr, nullptr, kSignHmacSha1);
      },
      &rc);
  EXPECT_EQ(rc, kHmacNotWith800Bits);
}

TEST_F(DatabaseRoundTrip, EnvelopesForOneUserAndForAPattern) {
  const auto one = Made([](unsigned char* out, long* len) {
    return EnvelopeMsg(kAnchorAppl, "ABDFOUR", kIn, kInLen, out, len, 4, nullptr, nullptr);
  });
  std::string payload;
  ASSERT_EQ(Open(one, "ABDFOUR", &payload), kOk);
  EXPECT_EQ(payload, kText);

  const auto group = Made([](unsigned char* out, long* len) {
    return EnvelopeMsg(kAnchorAppl, "ABC*", kIn, kInLen, out, len, 4, nullptr, nullptr);
  });
  ASSERT_FALSE(group.empty());
  for (const char* who : {"ABCONE", "ABCTWO", "ABCTHREE"}) {
    payload.clear();
    ASSERT_EQ(Open(group, who, &payload), kOk) << who;
    EXPECT_EQ(payload, kText);
  }
  EXPECT_EQ(Open(group, "ABDFOUR"), kUserNotFound);
}

TEST_F(DatabaseRoundTrip, RangesWithDelimitersAndAtOffsets) {
  RANGE* found = nullptr;
  long n = 0;
  ASSERT_EQ(GetInRanges(&found, &n, kIn, kInLen, "<", ">"), kOk);
  ASSERT_EQ(n, 2);
  const std::vector<RANGE> delimited(found, found + n);
  FreeInRanges(found);
  const std::vector<RANGE> offsets{{0, 7, 0}, {40, 10, 0}};
  for (const auto* ranges : {&delimited, &offsets}) {
    for (const char* to : {"ABCONE", "ABC*"}) {
      const auto msg = Made([&](unsigned char* out, long* len) {
        return EncryptWithRanges(kAnchorAppl, to, kIn, kInLen, out, len, static_cast<long>(ranges->size()),
                                 ranges->data(), nullptr, 4);
      });
      std::string payload;
      ASSERT_EQ(Open(msg, "ABCONE", &payload), kOk) << to;
      EXPECT_EQ(payload, kText);
    }
  }
}

TEST_F(DatabaseRoundTrip, KeyReuseSavesRsaOperationsWithTheDatabaseKeyMaterial) {
  ASSERT_EQ(AllocateKeyReuseAreas(&area_->KeyReuseData), kOk);
  area_->KeyReuseData.nKeyReusesMax = area_->KeyReuseData.nKeyReusesLeft = 3;
  auto envelope = [] {
    return Made([](unsigned char* out, long* len) {
      return EnvelopeMsg(kAnchorAppl, "ABCONE", kIn, kInLen, out, len, 4, nullptr, nullptr);
    });
  };
  ASSERT_EQ(Open(envelope(), "ABCONE"), kOk);
  const long before = RsaOperationsMade();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Open(envelope(), "ABCONE"), kOk);
  EXPECT_EQ(RsaOperationsMade(), before);
  ASSERT_EQ(Open(envelope(), "ABCONE"), kOk);
  EXPECT_EQ(RsaOperationsMade(), before + 2);
}

TEST_F(DatabaseRoundTrip, UnknownSignerWithCertificatesIsRefusedAndNotRegistered) {
  class OneCertificate final : public CertificateEmbedding {
   public:
    int EmbedCerts(CERTC_CTX, const CERT_OPTIONS*, const char*, unsigned char* buffer, long* bufLen,
                   long* tableLen) override {
      const unsigned char area[16 + 4] = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 2, 5, 0};
      std::memcpy(buffer, area, sizeof area);
      *bufLen = sizeof area;
      *tableLen = 16;
      return kOk;
    }
    int VerifySignatureUsingEmbeddedCerts(CERTC_CTX, const char*, Bytes, Bytes, int, int, int, Bytes, size_t,
                                        Bytes) override {
      return kEmbeddedCertsUnverified;
    }
  } certs;
  SetCertificateEmbedding(&certs);
  auto msg = Made([](unsigned char* out, long* len) {
    return SignMessage(kAnchorAppl, "SIGN1024", "pw", kIn, kInLen, out, len, 4, nullptr, nullptr, kSignRsaSha1);
  });
  SetCertificateEmbedding(nullptr);
  ASSERT_FALSE(msg.empty());
  std::memcpy(msg.data() + msg.size() - kTrailerSize + 20, "STRANGER", 9);
  CERTC_CTX ctx = nullptr;
  ASSERT_EQ(SetDefaultContext(&ctx), kOk);
  EXPECT_EQ(Open(msg, "ANYONE"), kEmbeddedCertsUnverified);
  PPUBLICKEYS keys = nullptr;
  EXPECT_EQ(GetPublicKey("STRANGER", &keys), kUserNotFound);
  free(keys);
}

TEST_F(DatabaseRoundTrip, EveryCipherType) {
  for (const char* setting : {"PBE ", "RC2 ", "TDES", "RC4128", "RC4192", "RC4256", "RC5128", "RC5192", "RC5256",
                              "RC6128", "RC6192", "RC6256", "AES128", "AES192", "AES256"}) {
    const auto result = RunInChild([setting] {
      setenv("PELORINE_SYM_ENCRYPT", setting, 1);
      PPLRDAT area = nullptr;
      SetStaticArea(&area, 0);
      const RANGE ranges[] = {{4, 9, 0}, {30, 12, 0}};
      // Under RC4 two ranges would share a key stream: one range there.
      const long rangeCount = std::string(setting).rfind("RC4", 0) == 0 ? 1 : 2;
      const auto envelope = Made([](unsigned char* out, long* len) {
        return EnvelopeMsg(kAnchorAppl, "ABC*", kIn, kInLen, out, len, 4, nullptr, nullptr);
      });
      const auto ranged = Made([&](unsigned char* out, long* len) {
        return EncryptWithRanges(kAnchorAppl, "ABCTWO", kIn, kInLen, out, len, rangeCount, ranges, nullptr, 4);
      });
      std::string a, b;
      return Open(envelope, "ABCTHREE", &a) == kOk && a == kText && Open(ranged, "ABCTWO", &b) == kOk &&
                     b == kText
                 ? 0
                 : 1;
    });
    EXPECT_EQ(result.exit_code, 0) << setting << result.output;
  }
}

}  // namespace
}  // namespace guard
