// The certificate databases and the toolkit objects they hold, without a
// database server: files, formats, updates across both databases, and the
// services a context carries.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "area/data_area.h"
#include "core/status.h"
#include "pki/cert_context.h"
#include "pki/databases.h"
#include "pki/listing.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_path.h"
#include "platform/certs/cert_status.h"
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

// The root is minted once, on first use, and stays the same for the whole process. The tests that
// insert it twice or from six threads count on identical bytes, which is what makes the databases
// store it once. Initialising a local static is thread-safe, so those threads may call this
// together.
const Authority& Root() {
  static const Authority root = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Minted Root"}}, 1}, 101);
  return root;
}

// A bare context on a data directory of its own, prepared by nothing.
class CertDatabases : public ::testing::Test {
 protected:
  // The variable is set before the context is made, and holds for the whole process, so threads
  // and child processes of a test work in the same directory. A failed assertion here keeps the
  // test body from running without a context.
  void SetUp() override {
    setenv("PLRSDIR", dir_.path().c_str(), 1);
    ASSERT_EQ(C_InitializeCertC(nullptr, nullptr, 0, &ctx_), kOk);
  }
  // Bindings and objects local to a test body are released before this runs, and dir_ is removed
  // after it, so the context is finalized after its users and while its files still exist.
  void TearDown() override {
    C_FinalizeCertC(&ctx_);
    unsetenv("PLRSDIR");
  }

  // Flag 0 binds the untrusted database alone, flag 1 both. The handle is passed on whatever the
  // status, so that after a refusal a test can check that it stayed null.
  int Bind(int trustFlag, pki::Binding& db) {
    SERVICE bound = nullptr;
    const int rc = RegisterDefaultDBs(&ctx_, &bound, trustFlag);
    db.reset(bound);
    return rc;
  }
  // Each call collects into a fresh list, so counts do not add up from one call to the next. A
  // certificate held by both databases of a binding counts once for each: 1 + 1 = 2.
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
  // Flag 0 was asked for, yet the trusted file must exist as well: one registration makes both.
  for (const char* file : {kUntrustedFile, kTrustedFile}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir_.File(file).c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode must be exactly 0660. A file created with 0660 under the common umask 022 would end
    // up as 0640, and the rest of the group could not write it.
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
    // Each case has its own directory and context, so the file refused in the first case cannot
    // influence the second.
    TempDir dir;
    setenv("PLRSDIR", dir.path().c_str(), 1);
    // The 42 characters of text and 600 filler bytes exceed the 100-byte header of an SQLite file,
    // so the refusal is due to the content and not to a file that is too short.
    const std::string old = "CodeBase file of the toolkit's own format\n" + std::string(600, '\x11');
    dir.Write(c.file, old, 0660);
    CERTC_CTX ctx = nullptr;
    ASSERT_EQ(C_InitializeCertC(nullptr, nullptr, 0, &ctx), kOk);
    SERVICE db = nullptr;
    // The child is there for its output. An exit code keeps only the low eight bits, so 1799
    // arrives as 7; the call is therefore repeated in this process, where the full status and the
    // handle can be checked.
    testing::ChildResult logged = testing::RunInChild([&] { return RegisterDefaultDBs(&ctx, &db, c.trustFlag); });
    EXPECT_EQ(logged.exit_code, 1799 & 0xff);
    EXPECT_NE(logged.output.find("is not a certificate database of this system"), std::string::npos);
    EXPECT_EQ(RegisterDefaultDBs(&ctx, &db, c.trustFlag), 1799);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(dir.Read(c.file), old);
    C_FinalizeCertC(&ctx);
  }
}

// A file as the first layout wrote it: names indexed by their DER only.
void WriteFirstLayout(const std::string& path, const Der& cert, const Der& subject, const Der& issuer, Bytes serial) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  // The statements run in this order, since an index needs its table first. The last two set the
  // file's application id and layout number 1, by which it passes for a file of this system in
  // need of an update.
  const char* const layout[] = {
      "CREATE TABLE cert(id INTEGER PRIMARY KEY, der BLOB NOT NULL, der_sha256 BLOB NOT NULL UNIQUE,"
      " subject BLOB NOT NULL, subject_sha1 BLOB NOT NULL, issuer BLOB NOT NULL, issuer_sha1 BLOB NOT NULL,"
      " serial BLOB NOT NULL, not_before INTEGER NOT NULL, not_after INTEGER NOT NULL, self_issued INTEGER NOT NULL)",
      "CREATE INDEX cert_subject ON cert(subject_sha1)",
      "CREATE INDEX cert_issuer_serial ON cert(issuer_sha1, serial)",
      "CREATE TABLE crl(id INTEGER PRIMARY KEY, der BLOB NOT NULL, der_sha256 BLOB NOT NULL UNIQUE,"
      " issuer BLOB NOT NULL, issuer_sha1 BLOB NOT NULL, last_update INTEGER NOT NULL, next_update INTEGER NOT NULL)",
      "CREATE INDEX crl_issuer_time ON crl(issuer_sha1, last_update)",
      "PRAGMA application_id=1347179075",
      "PRAGMA user_version=1",
  };
  for (const char* sql : layout) ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_stmt* raw_insert = nullptr;
  // The three digests are placeholders of one byte, not hashes of the names or the certificate. A
  // look-up by a real digest would miss this row, so the update has to derive its search values
  // from the stored DER.
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "INSERT INTO cert(der, der_sha256, subject, subject_sha1, issuer, issuer_sha1, serial,"
                               " not_before, not_after, self_issued) VALUES(?1, x'01', ?2, x'02', ?3, x'03', ?4,"
                               " 0, 253402300799, 0)",
                               -1, &raw_insert, nullptr),
            SQLITE_OK);
  // Declared after db and so destroyed before it: sqlite3_close refuses to close a connection that
  // still has an unfinalized statement.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw_insert, sqlite3_finalize);
  // Parameters count from 1, as in ?1 to ?4. SQLITE_TRANSIENT has SQLite copy the bytes, so they
  // need not outlive the call.
  sqlite3_bind_blob(insert.get(), 1, cert.data(), static_cast<int>(cert.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert.get(), 2, subject.data(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert.get(), 3, issuer.data(), static_cast<int>(issuer.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert.get(), 4, serial.data(), static_cast<int>(serial.size()), SQLITE_TRANSIENT);
  // No transaction was opened, so the insert commits by itself when the step is done, and the row
  // is in the file before the toolkit opens it.
  ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
}

TEST_F(CertDatabases, AFileOfTheFirstLayoutIsBroughtUpToDateAndFindsNamesAsX509ComparesThem) {
  // The two blanks inside the common name are deliberate: a spelling with one blank must find it
  // later.
  CertSpec spec{{{"C", "US"}, {"O", "Minted"}, {"CN", "Kept  Before"}}, 5};
  const Der cert = Root().Issue(spec, Root().publicKey());
  CERT_FIELDS fields{};
  pki::CertObject loaded;
  ASSERT_EQ(pki::LoadCertificate(ctx_, cert, loaded), kOk);
  // The serial number is taken from the parsed fields because the column holds it as DER, with tag
  // and length: serial 5 is stored as 02 01 05.
  ASSERT_EQ(C_GetCertFields(loaded.get(), &fields), kOk);
  WriteFirstLayout(dir_.File(kUntrustedFile), cert, testing::SubjectOf(cert), testing::SubjectOf(Root().der()),
                   pki::BytesOf(fields.serialNumber));
  pki::Binding db;
  ASSERT_EQ(Bind(0, db), kOk);
  // The same name as UTF8String, in other letter cases and with other blanks;
  // and a name that differs.
  const auto named = [&](const testing::Subject& subject) {
    // A certificate is issued only to have the name encoded as DER with the wanted string types.
    // It is never stored, so it cannot be what the search finds.
    const Der der = testing::SubjectOf(Root().Issue({subject, 6}, Root().publicKey()));
    const ITEM name{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    pki::ListObject found;
    EXPECT_EQ(pki::NewList(found), kOk);
    const int rc = C_SelectCertBySubject(db.get(), &name, found.get());
    // True only for a single hit that is the stored certificate byte for byte; an error, an empty
    // list or a second hit all give false.
    return rc == kOk && pki::CountOf(found.get()) == 1 && std::ranges::equal(pki::DerOf(pki::EntryOf(found.get(), 0)), cert);
  };
  EXPECT_TRUE(named({{"C", "US"}, {"O", "Minted"}, {"CN", "Kept  Before"}}));
  // Each part differs from the stored one in its own way: letter case, blanks at both ends, and
  // one inner blank in place of two.
  EXPECT_TRUE(named({{"C", "us", V_ASN1_UTF8STRING},
                     {"O", " MINTED ", V_ASN1_UTF8STRING},
                     {"CN", "kept before", V_ASN1_UTF8STRING}}));
  EXPECT_FALSE(named({{"C", "US"}, {"O", "Minted"}, {"CN", "Kept Later"}}));
  // The stored certificate is found by its issuer and serial, the issuer
  // written another way.
  const Der issuer = testing::SubjectOf(Root().Issue({{{"C", "US", V_ASN1_UTF8STRING}, {"O", "minted", V_ASN1_UTF8STRING},
                                                       {"CN", "MINTED ROOT", V_ASN1_UTF8STRING}}, 7}, Root().publicKey()));
  const ITEM issuerName{const_cast<unsigned char*>(issuer.data()), static_cast<unsigned int>(issuer.size())};
  pki::ListObject bySerial;
  ASSERT_EQ(pki::NewList(bySerial), kOk);
  EXPECT_EQ(C_SelectCertByIssuerSerial(db.get(), &issuerName, &fields.serialNumber, bySerial.get()), kOk);
}

TEST_F(CertDatabases, NeverOpenedThroughASymbolicLink) {
  // The link points to an existing empty file, which SQLite would accept as a new database.
  // Following the link would therefore succeed and fill that file, which the size check at the end
  // would show.
  dir_.Write("elsewhere", "");
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), dir_.File(kUntrustedFile).c_str()), 0);
  pki::Binding db;
  EXPECT_NE(Bind(0, db), kOk);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir_.File("elsewhere")), 0u);
}

TEST_F(CertDatabases, AnUpdateReachesBothDatabasesOrNeither) {
  // Besides the binding of both databases, each one is bound alone, so that a certificate that
  // reached only one of them shows up in the separate counts.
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
  // The second argument decides the update: 0 drops what was inserted since C_BeginUpdate, 1 keeps
  // it.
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
    // The child makes its own context and binding, so what it counts was read from the file and
    // not through the parent's open connection, which might also show uncommitted rows.
    CERTC_CTX ctx = nullptr;
    C_InitializeCertC(nullptr, nullptr, 0, &ctx);
    SERVICE bound = nullptr;
    // Count runs only after a successful registration, so it is never given an unbound handle.
    const bool seen = RegisterDefaultDBs(&ctx, &bound, 0) == kOk && Count(bound) == 1;
    C_UnbindService(&bound);
    C_FinalizeCertC(&ctx);
    return seen ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(CertDatabases, ThreadsThatMakeTheFilesTogetherAllFindThemValid) {
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts and is never resized. Each thread
  // writes its own element only, so no lock is needed; -1 marks a thread that stored no result.
  std::vector<int> results(6, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      CERTC_CTX ctx = nullptr;
      SERVICE db = nullptr;
      pki::CertObject root;
      int rc = C_InitializeCertC(nullptr, nullptr, 0, &ctx);
      if (rc == kOk) rc = RegisterDefaultDBs(&ctx, &db, 1);
      if (rc == kOk) rc = pki::LoadCertificate(ctx, Root().der(), root);
      if (rc == kOk) rc = C_InsertCert(db, root.get());
      results[i] = rc;
      // The certificate object belongs to the context and has to go first. Left to its destructor,
      // it would be released only at the end of the lambda, after C_FinalizeCertC.
      root.reset();
      C_UnbindService(&db);
      C_FinalizeCertC(&ctx);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<int>(results.size(), kOk));
  pki::Binding both;
  ASSERT_EQ(Bind(1, both), kOk);
  // Six inserts of the same root leave one copy in each database.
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
  // The leaf carries the root's own key but another subject name, so the flag follows the names
  // and not the keys.
  EXPECT_EQ(fields.selfIssued, 0);
  // Serial 0x7f01 as DER: tag 02, length 02, then the two bytes. The top bit of 7f is clear, so no
  // zero byte is put in front.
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
    // A refused load leaves the object empty instead of keeping the earlier certificate. The first
    // case shows this, as the object still held the leaf when it began.
    EXPECT_EQ(C_GetCertFields(cert.get(), &fields), 1797);
  }
}

// A key is found by its identifier, the hash of its bits, read from the
// key's DER without decoding the key: it must be the identifier stored with
// the certificate, and a key with bytes after it or cut short is refused as
// no key.
TEST_F(CertDatabases, ACertificateIsFoundByExactlyItsKey) {
  pki::Binding both;
  ASSERT_EQ(Bind(1, both), kOk);
  pki::CertObject root;
  ASSERT_EQ(pki::LoadCertificate(ctx_, Root().der(), root), kOk);
  ASSERT_EQ(C_InsertCert(both.get(), root.get()), kOk);
  CERT_FIELDS fields{};
  ASSERT_EQ(C_GetCertFields(root.get(), &fields), kOk);
  const Der key(fields.publicKey.data, fields.publicKey.data + fields.publicKey.len);
  // The bytes are taken by value because an ITEM needs a pointer to non-const data. The status
  // goes out through rc, so a caller can tell a refusal from a search without hits.
  const auto found = [&](Der bytes, int& rc) {
    ITEM item{bytes.data(), static_cast<unsigned int>(bytes.size())};
    pki::ListObject list;
    EXPECT_EQ(pki::NewList(list), kOk);
    rc = C_SelectCertByKey(both.get(), &item, list.get());
    return pki::CountOf(list.get());
  };
  int rc = -1;
  EXPECT_GT(found(key, rc), 0u);
  EXPECT_EQ(rc, kOk);

  Der trailing = key;
  trailing.push_back(0);
  // One byte too many, one too few, and a key without its outer tag and first length byte. Each
  // must give an encoding error, not a successful search with an empty list.
  const Der refused[] = {trailing, Der(key.begin(), key.end() - 1), Der(key.begin() + 2, key.end())};
  for (const Der& bytes : refused) {
    EXPECT_EQ(found(bytes, rc), 0u);
    EXPECT_EQ(rc, certs::StatusOf(certs::Fault::kCertificateEncoding));
  }
}

TEST_F(CertDatabases, ShowCertsListsSubjectsAndNamesAnEmptyDatabase) {
  // An empty database is a result and not a failure: the listing says so and still returns 0.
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
  // The name has 10 characters, so 2 * 10 + 1 = 21 bytes are asked for, although the result needs
  // only 11 with its NUL. A size of 20 is one short; the first call raises it to 21, and the
  // second passes with that value.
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
    // Each setting gets a new thread, since the default context goes with per-thread storage,
    // which is deleted at the end. Joining at once means the environment changes only while no
    // such thread is running.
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
        // A service that was left out is recognised by the bind failing with kInvalidParameters.
        EXPECT_EQ(C_BindService(ctx, s.type, s.name, &bound), s.present ? kOk : kInvalidParameters) << s.name;
        C_UnbindService(&bound);
      }
      // This has the type and name of a service the context already carries, and a second
      // registration under them is refused.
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
