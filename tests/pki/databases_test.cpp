// The certificate databases and the toolkit objects they hold, without a
// database server: files, formats, updates across both databases, and the
// services a context carries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/cert_context.h"
#include "core/data_area.h"
#include "core/status.h"
#include "pki/databases.h"
#include "pki/listing.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_path.h"
#include "tests/pki/minted_pki.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::Authority;
using testing::CertSpec;
using testing::Der;
using testing::kDay;
using testing::TempDir;

const Authority& Root() {
  static const Authority root = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Minted Root"}}, 1}, 101);
  return root;
}

// A bare context on a data directory of its own, prepared by nothing.
class CertDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PLRSDIR", dir_.path().c_str(), 1);
    ASSERT_EQ(C_InitializeCertC(nullptr, nullptr, 0, &ctx_), kOk);
  }
  void TearDown() override {
    C_FinalizeCertC(&ctx_);
    unsetenv("PLRSDIR");
  }

  int Bind(int trustFlag, pki::Binding& db) {
    SERVICE bound = nullptr;
    const int rc = RegisterDefaultDBs(&ctx_, &bound, trustFlag);
    db.reset(bound);
    return rc;
  }
  unsigned int Count(SERVICE db) {
    pki::ListObject list;
    EXPECT_EQ(pki::NewList(list), kOk);
    C_SelectAllCerts(db, list.get());
    return pki::CountOf(list.get());
  }

  TempDir dir_;
  CERTC_CTX ctx_ = nullptr;
};

TEST_F(CertDatabases, BothFilesAreCreatedOnFirstRegistrationForTheGroup) {
  pki::Binding db;
  ASSERT_EQ(Bind(0, db), kOk);
  for (const char* file : {kUntrustedFile, kTrustedFile}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir_.File(file).c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u) << file;
  }
  // Registered already: a second call changes nothing and succeeds.
  pki::Binding again;
  EXPECT_EQ(Bind(1, again), kOk);
}

TEST_F(CertDatabases, AFileOfAnotherFormatIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* file;
    int trustFlag;
  } cases[] = {{kUntrustedFile, 0}, {kTrustedFile, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    setenv("PLRSDIR", dir.path().c_str(), 1);
    const std::string old = "CodeBase file of the toolkit's own format\n" + std::string(600, '\x11');
    dir.Write(c.file, old, 0660);
    CERTC_CTX ctx = nullptr;
    ASSERT_EQ(C_InitializeCertC(nullptr, nullptr, 0, &ctx), kOk);
    SERVICE db = nullptr;
    testing::ChildResult logged = testing::RunInChild([&] { return RegisterDefaultDBs(&ctx, &db, c.trustFlag); });
    EXPECT_EQ(logged.exit_code, 1799 & 0xff);
    EXPECT_NE(logged.output.find("is not a certificate database of this system"), std::string::npos);
    EXPECT_EQ(RegisterDefaultDBs(&ctx, &db, c.trustFlag), 1799);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(dir.Read(c.file), old);
    C_FinalizeCertC(&ctx);
  }
}

TEST_F(CertDatabases, NeverOpenedThroughASymbolicLink) {
  dir_.Write("elsewhere", "");
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), dir_.File(kUntrustedFile).c_str()), 0);
  pki::Binding db;
  EXPECT_NE(Bind(0, db), kOk);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir_.File("elsewhere")), 0u);
}

TEST_F(CertDatabases, AnUpdateReachesBothDatabasesOrNeither) {
  pki::Binding both, untrusted, trusted;
  ASSERT_EQ(Bind(1, both), kOk);
  ASSERT_EQ(Bind(0, untrusted), kOk);
  SERVICE bound = nullptr;
  ASSERT_EQ(BindTrustedDatabase(&ctx_, &bound), kOk);
  trusted.reset(bound);
  pki::CertObject root;
  ASSERT_EQ(pki::LoadCertificate(ctx_, Root().der(), root), kOk);

  ASSERT_EQ(C_BeginUpdate(both.get()), kOk);
  ASSERT_EQ(C_InsertCert(both.get(), root.get()), kOk);
  ASSERT_EQ(C_EndUpdate(both.get(), 0), kOk);
  EXPECT_EQ(Count(untrusted.get()), 0u);
  EXPECT_EQ(Count(trusted.get()), 0u);

  ASSERT_EQ(C_BeginUpdate(both.get()), kOk);
  ASSERT_EQ(C_InsertCert(both.get(), root.get()), kOk);
  ASSERT_EQ(C_InsertCert(both.get(), root.get()), kOk);  // the same one again: stored once
  ASSERT_EQ(C_EndUpdate(both.get(), 1), kOk);
  EXPECT_EQ(Count(untrusted.get()), 1u);
  EXPECT_EQ(Count(trusted.get()), 1u);
  EXPECT_EQ(Count(both.get()), 2u);  // a selection collects from every bound database

  // Another process sees what was committed.
  testing::ChildResult child = testing::RunInChild([&] {
    CERTC_CTX ctx = nullptr;
    C_InitializeCertC(nullptr, nullptr, 0, &ctx);
    SERVICE bound = nullptr;
    const bool seen = RegisterDefaultDBs(&ctx, &bound, 0) == kOk && Count(bound) == 1;
    C_UnbindService(&bound);
    C_FinalizeCertC(&ctx);
    return seen ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(CertDatabases, ThreadsThatMakeTheFilesTogetherAllFindThemValid) {
  std::vector<std::thread> threads;
  std::vector<int> results(6, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      CERTC_CTX ctx = nullptr;
      SERVICE db = nullptr;
      pki::CertObject root;
      int rc = C_InitializeCertC(nullptr, nullptr, 0, &ctx);
      if (rc == kOk) rc = RegisterDefaultDBs(&ctx, &db, 1);
      if (rc == kOk) rc = pki::LoadCertificate(ctx, Root().der(), root);
      if (rc == kOk) rc = C_InsertCert(db, root.get());
      results[i] = rc;
      root.reset();
      C_UnbindService(&db);
      C_FinalizeCertC(&ctx);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<int>(results.size(), kOk));
  pki::Binding both;
  ASSERT_EQ(Bind(1, both), kOk);
  EXPECT_EQ(Count(both.get()), 2u);
}

TEST_F(CertDatabases, CertificatesLoadExactlyAndKeepTheirFields) {
  const Authority& root = Root();
  const Der leaf = root.Issue({{{"CN", "FAR FUTURE"}}, 0x7f01, testing::Now() - kDay, testing::kEndOfTime},
                              root.publicKey());
  pki::CertObject cert;
  ASSERT_EQ(pki::LoadCertificate(ctx_, leaf, cert), kOk);
  CERT_FIELDS fields{};
  ASSERT_EQ(C_GetCertFields(cert.get(), &fields), kOk);
  EXPECT_EQ(fields.notAfter, testing::kEndOfTime);
  EXPECT_EQ(fields.selfIssued, 0);
  const Der serial = {0x02, 0x02, 0x7f, 0x01};
  EXPECT_EQ(Der(fields.serialNumber.data, fields.serialNumber.data + fields.serialNumber.len), serial);
  EXPECT_EQ(Der(fields.subjectName.data, fields.subjectName.data + fields.subjectName.len),
            testing::SubjectOf(leaf));

  struct Case {
    const char* what;
    Der bytes;
  } refused[] = {
      {"trailing byte", [&] {
         Der d = leaf;
         d.push_back(0);
         return d;
       }()},
      {"cut short", Der(leaf.begin(), leaf.end() - 1)},
      {"empty", Der{}},
      {"a CRL", root.Crl({}, testing::Now(), testing::Now() + kDay)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(C_SetCertBER(cert.get(), c.bytes.data(), static_cast<unsigned int>(c.bytes.size())), 1794);
    EXPECT_EQ(C_GetCertFields(cert.get(), &fields), 1797);
  }
}

TEST_F(CertDatabases, ShowCertsListsSubjectsAndNamesAnEmptyDatabase) {
  testing::ChildResult empty = testing::RunInChild([&] { return ShowCerts(&ctx_, 1); });
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_NE(empty.output.find("Trusted certificates database is empty"), std::string::npos);

  pki::Binding both;
  ASSERT_EQ(Bind(1, both), kOk);
  pki::CertObject root;
  ASSERT_EQ(pki::LoadCertificate(ctx_, Root().der(), root), kOk);
  ASSERT_EQ(C_InsertCert(both.get(), root.get()), kOk);
  testing::ChildResult listed = testing::RunInChild([&] { return ShowCerts(&ctx_, 1); });
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.output.find("Subject Name:"), std::string::npos);
  EXPECT_NE(listed.output.find("CN = Minted Root"), std::string::npos);
}

TEST(FormatDistinguishedName, AsksForTwiceTheLengthAndOne) {
  char buffer[21] = {};
  unsigned int length = 10, size = 20;
  EXPECT_EQ(FormatDistinguishedName("CN=ABCDEFG", &length, buffer, &size), kOutputTooShort);
  EXPECT_EQ(size, 21u);
  EXPECT_EQ(FormatDistinguishedName("CN=ABCDEFG", &length, buffer, &size), kOk);
  EXPECT_STREQ(buffer, "CN=ABCDEFG");
}

// The services of a context that SetDefaultContext made, with and without
// CRL checking.
TEST(DefaultContextServices, AreTheDatabasesAndProvidersWithTheStatusProviderUnlessCrlCheckingIsNo) {
  TempDir dir;
  setenv("PLRSDIR", dir.path().c_str(), 1);
  struct Case {
    const char* setting;
    bool statusProvider;
  } cases[] = {{nullptr, true}, {"NO", false}, {"no", false}, {"No", false}, {"NONE", true}, {"N", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    if (c.setting) {
      setenv("PELORINE_CRL_CHECKING", c.setting, 1);
    } else {
      unsetenv("PELORINE_CRL_CHECKING");
    }
    std::thread([&] {
      CERTC_CTX ctx = nullptr;
      ASSERT_EQ(SetDefaultContext(&ctx), kOk);
      struct Service {
        int type;
        const char* name;
        bool present;
      } services[] = {{SPT_CRYPTO, "BSAFE Crypto-C", true},
                      {SPT_DATABASE, kTrustedDatabase, true},
                      {SPT_DATABASE, kUntrustedDatabase, true},
                      {SPT_IO, "I/O Stream Service Provider", true},
                      {SPT_CERT_PATH, "Certificate Path Service Provider", true},
                      {SPT_CERT_STATUS, "Certificate Status Service Provider", c.statusProvider}};
      for (const Service& s : services) {
        SERVICE bound = nullptr;
        EXPECT_EQ(C_BindService(ctx, s.type, s.name, &bound), s.present ? kOk : kInvalidParameters) << s.name;
        C_UnbindService(&bound);
      }
      const SERVICE_HANDLER again{SPT_DATABASE, kTrustedDatabase, nullptr};
      EXPECT_EQ(C_RegisterService(ctx, &again, nullptr, SERVICE_ORDER_FIRST), 1861);
      DeleteThreadStorage();
    }).join();
  }
  unsetenv("PELORINE_CRL_CHECKING");
  EXPECT_TRUE(std::filesystem::exists(dir.File(kUntrustedFile)));
  EXPECT_TRUE(std::filesystem::exists(dir.File(kTrustedFile)));
  unsetenv("PLRSDIR");
}

}  // namespace
}  // namespace guard
