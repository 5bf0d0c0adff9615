/*
 * Keeps certificates and CRLs in the SQLite databases bound to a service handle and finds them
 * again by name, serial number or key. Inserts and deletes run through ForEachDatabase, one
 * statement per bound schema inside one savepoint; the selects run through Select and Collect,
 * which reload each object from its stored DER into the caller's list. Names are matched by
 * canonical form, keys by identifier and then by the key itself, and CRLs are filed under the key
 * that signed them. C_BeginUpdate and C_EndUpdate join several such calls into one transaction,
 * within which the savepoints nest.
 */
#include "platform/certs/cert_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/safe_open.h"
#include "core/status.h"
#include "platform/certs/cert_keys.h"
#include "platform/certs/cert_object.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/database_session.h"
#include "platform/crypto/context.h"
#include "platform/crypto/digest.h"

using namespace guard::certs;
using guard::Bytes;

namespace {

constexpr mode_t kFileMode = 0660;
constexpr off_t kChangeCounterOffset = 24;
constexpr size_t kSha256Size = 32;

using Binder = std::function<void(sqlite3_stmt*)>;

// Null both for a null handle and for a binding without a session, so callers test one pointer for
// both cases.
DatabaseSession* SessionOf(SERVICE db) { return db != nullptr ? db->session.get() : nullptr; }

std::string PathOf(const DEFAULT_DB_PARAMS& params) { return std::string(params.path) + "/" + params.name; }

int Sha1(Bytes data, uint8_t (&out)[guard::crypto::kSha1Size]) {
  return guard::crypto::Digest(guard::crypto::EvpDigest::kSha1, data, out) == 0 ? 0 : StatusOf(Fault::kLibraryFailure);
}

int Sha256(Bytes data, uint8_t (&out)[kSha256Size]) {
  guard::crypto::ErrorQueueMark mark;
  size_t len = 0;
  return EVP_Q_digest(guard::crypto::LibContext(), "SHA256", nullptr, data.data(), data.size(), out, &len) == 1
             ? 0
             : StatusOf(Fault::kLibraryFailure);
}

// Runs one statement per bound database inside one savepoint, so that a
// change reaches every database or none. `changed` counts the rows changed.
int ForEachDatabase(DatabaseSession& session, const char* pattern, const Binder& bind, int* changed = nullptr) {
  // A savepoint nests in a transaction that C_BeginUpdate opened and starts one of its own where
  // none is open, so the inserts and deletes work with or without an update around them.
  if (int rc = session.Exec("SAVEPOINT certc"); rc != 0) return rc;
  int rc = 0;
  for (const std::string& schema : session.schemas()) {
    Statement statement;
    rc = session.Prepare(WithSchema(pattern, schema), statement);
    if (rc != 0) break;
    bind(statement.get());
    const int step = sqlite3_step(statement.get());
    // The statements run here give no rows, so a row is a failure too. SQLITE_ROW is no error
    // code, which is why it is turned into SQLITE_ERROR before the translation.
    if (step != SQLITE_DONE) {
      rc = StatusOfSqlite(step == SQLITE_ROW ? SQLITE_ERROR : step);
      break;
    }
    // sqlite3_changes covers the latest statement only, hence the sum: a certificate deleted from
    // two databases counts 2.
    if (changed != nullptr) *changed += sqlite3_changes(session.db());
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE below must follow
  // on failure as well; without it the transaction would stay open. The first error is the one
  // returned, ahead of anything the release reports.
  if (rc != 0) session.Exec("ROLLBACK TO certc");
  const int released = session.Exec("RELEASE certc");
  return rc != 0 ? rc : released;
}

// Whether a row that a query found is wanted: the object loaded from its
// column 0, and the row for its further columns.
using Wanted = std::function<bool(const CertcCertObject&, sqlite3_stmt*)>;

// Loads the DER in column 0 of every row the query gives, from every bound
// database, into new entries of `list` when `wanted` (if given) wants them;
// 1800 when there are none.
int Collect(SERVICE db, const char* pattern, const Binder& bind, bool crls, LIST_OBJ list, const Wanted& wanted) {
  DatabaseSession& session = *db->session;
  // Counts what this call adds, so a list that already held entries still gives 1800 when nothing
  // new is found. Databases are read one after another: the query's order holds within each, and a
  // certificate stored in two of them is listed twice. On an error, entries added before it stay
  // in the list.
  size_t found = 0;
  for (const std::string& schema : session.schemas()) {
    Statement statement;
    if (int rc = session.Prepare(WithSchema(pattern, schema), statement); rc != 0) return rc;
    bind(statement.get());
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      auto entry = std::make_unique<CertcCertObject>();
      entry->context = db->context;
      const Bytes der = ColumnBytes(statement.get(), 0);
      // What this layer stored loads again, unless the file was changed behind it.
      if ((crls ? LoadCrl(*entry, der) : LoadCertificate(*entry, der)) != 0) return StatusOf(Fault::kDatabase);
      // An unwanted entry is freed at the end of this pass and does not count as found, so rows
      // that are all turned down also end in 1800.
      if (wanted && !wanted(*entry, statement.get())) continue;
      list->entries.push_back(std::move(entry));
      ++found;
    }
    // The loop ends on anything but a row, so an error in the middle of a result has to be told
    // apart from its regular end here.
    if (step != SQLITE_DONE) return StatusOfSqlite(step);
  }
  return found > 0 ? 0 : StatusOf(Fault::kNotFound);
}

int Select(SERVICE db, const char* pattern, const Binder& bind, bool crls, LIST_OBJ list,
           const Wanted& wanted = nullptr) {
  // Collect dereferences the session and the list without a check and may run out of memory; both
  // are settled here, so that its callers, which are C functions, get a status.
  if (SessionOf(db) == nullptr || list == nullptr) return guard::kInvalidParameters;
  try {
    return Collect(db, pattern, bind, crls, list, wanted);
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
}

// Deletes from every bound database; 1800 when none held what was named.
int Delete(SERVICE db, const char* pattern, const Binder& bind) {
  DatabaseSession* session = SessionOf(db);
  if (session == nullptr) return guard::kInvalidParameters;
  int changed = 0;
  const int rc = ForEachDatabase(*session, pattern, bind, &changed);
  // One database holding the row is enough for success, even if the others had nothing to delete.
  return rc != 0 ? rc : changed > 0 ? 0 : StatusOf(Fault::kNotFound);
}

bool Given(const ITEM* item) { return item != nullptr && item->data != nullptr && item->len > 0; }

// A name as the queries look it up: by the SHA-1 of its canonical form (the
// index, parameter 1) and that form itself (parameter 2), so that it finds
// the names X.509 takes as the same whatever their string types, case and
// blanks.
struct NameKey {
  // Narrows the search; the comparison with the whole canonical form then rules out a different
  // name with the same hash.
  uint8_t sha1[guard::crypto::kSha1Size];
  std::vector<uint8_t> canon;

  // Must succeed before Bind is used. The canonical form is built into the object's own buffer, so
  // the caller's item is not needed afterwards.
  int Make(const ITEM* name) {
    if (!Given(name)) return guard::kInvalidParameters;
    try {
      if (!CanonicalNameDer(BytesOf(*name), canon)) return StatusOf(Fault::kNameEncoding);
    } catch (const std::bad_alloc&) {
      return StatusOf(Fault::kNoMemory);
    }
    return Sha1(canon, sha1);
  }
  // Takes parameters 1 and 2 in every query by name, so a query's further values start at ?3,
  // wherever they stand in its text.
  void Bind(sqlite3_stmt* statement) const {
    BindBytes(statement, 1, sha1);
    BindBytes(statement, 2, canon);
  }
};

// A key as the queries look it up: by its identifier (parameter 1) and,
// where the whole key is stored, by the key itself (parameter 2).
struct KeyLookup {
  uint8_t id[kKeyIdSize];
  // A view of the caller's item and not a copy: the item must stay in place until the query has
  // run.
  Bytes key;

  int Make(const ITEM* publicKey) {
    if (!Given(publicKey)) return guard::kInvalidParameters;
    key = BytesOf(*publicKey);
    return KeyIdOf(key, id) ? 0 : StatusOf(Fault::kCertificateEncoding);
  }
  void Bind(sqlite3_stmt* statement) const {
    BindBytes(statement, 1, id);
    BindBytes(statement, 2, key);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;

// Whether the key `signerKey` (SubjectPublicKeyInfo) signed the certificate.
bool SignedBy(const CertcCertObject& cert, Bytes signerKey) {
  guard::crypto::ErrorQueueMark mark;
  const unsigned char* p = signerKey.data();
  // The decoder moves the pointer it is given, hence the separate variable p. Bytes that do not
  // decode give a null key, and the answer is then false.
  const PkeyPtr key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(signerKey.size()), guard::crypto::LibContext(),
                                  nullptr));
  // X509_verify answers 1 for a good signature, 0 for a bad one and a negative value on error, so
  // only an exact 1 counts.
  return key && X509_verify(cert.cert.get(), key.get()) == 1;
}

// Whether the CRL lists the certificate's serial number (an entry whose
// reason takes it off a CRL lists nothing).
bool Lists(const CertcCertObject& crl, const CertcCertObject& cert) {
  X509_REVOKED* entry = nullptr;
  // OpenSSL answers 2 for an entry with the reason removeFromCRL, so the test is for 1 and not for
  // any value but 0.
  return X509_CRL_get0_by_serial(crl.crl.get(), &entry, X509_get0_serialNumber(cert.cert.get())) == 1;
}

}  // namespace

// Only notes where the database lies; the file itself is neither opened nor created. The new
// object goes to the caller through *state, which is written on success alone.
extern "C" int S_InitializeDefaultDB(CERTC_CTX, void* param, SERVICE_STATE* state) {
  const auto* params = static_cast<const DEFAULT_DB_PARAMS*>(param);
  if (params == nullptr || params->path == nullptr || params->name == nullptr || state == nullptr)
    return guard::kInvalidParameters;
  // The password would seal private keys; none is ever stored, so it is not kept.
  auto* file = new (std::nothrow) DatabaseFile;
  if (file == nullptr) return StatusOf(Fault::kNoMemory);
  try {
    file->path = PathOf(*params);
  } catch (const std::bad_alloc&) {
    // Nothing owns the object until *state receives it, so this way out has to free it.
    delete file;
    return StatusOf(Fault::kNoMemory);
  }
  *state = file;
  return 0;
}

extern "C" int S_CreateDefaultDB(const DEFAULT_DB_PARAMS* params) {
  if (params == nullptr || params->path == nullptr || params->name == nullptr) return guard::kInvalidParameters;
  const std::string path = PathOf(*params);
  // O_EXCL makes the test for an existing file and its creation one step, so of two processes
  // starting together just one creates it. The other gets EEXIST, which counts as success and
  // leaves the file's mode, group and content alone. The new file is empty, which SQLite accepts
  // as a database without tables.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno == EEXIST ? 0 : guard::LastSystemError();
  // The umask may have taken bits away; the file is shared by the group.
  const int rc = fchmod(fd, kFileMode) == 0 ? 0 : guard::LastSystemError();
  // The status is fchmod's, already held in rc, so whatever this call and close do to errno cannot
  // alter it.
  guard::TakeDirectoryGroup(path.c_str(), fd);
  close(fd);
  return rc;
}

extern "C" int S_GetDefaultDBVersion(const DEFAULT_DB_PARAMS* params, DEFAULT_DB_VERSION* version) {
  if (params == nullptr || params->path == nullptr || params->name == nullptr || version == nullptr)
    return guard::kInvalidParameters;
  *version = {};
  const std::string path = PathOf(*params);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A database that does not exist is an answer and not a failure: 0, with the version left all
  // zero and so `exists` at 0.
  if (fd < 0) return errno == ENOENT ? 0 : guard::LastSystemError();
  struct stat status {};
  // Starts as zeros because reading past the end of an empty file gives no bytes and no error; the
  // change counter is then 0.
  uint8_t counter[4] = {};
  int rc = fstat(fd, &status) == 0 ? 0 : guard::LastSystemError();
  // SQLite's file change counter: four big-endian bytes at offset 24 of the
  // header, which every transaction that changes the file increases (in the
  // rollback-journal mode these files use). A file still empty has none.
  if (rc == 0 && pread(fd, counter, sizeof counter, kChangeCounterOffset) < 0) rc = guard::LastSystemError();
  close(fd);
  if (rc != 0) return rc;
  // Filled in only once both reads have succeeded, so on failure the caller sees the zeroed
  // version.
  version->exists = 1;
  // Device and inode tell a file that was replaced by another even when both happen to have the
  // same change counter.
  version->device = status.st_dev;
  version->inode = status.st_ino;
  // The bytes 00 00 01 02 give 258.
  version->changeCounter = guard::LoadBe32(counter);
  return 0;
}

// Storing a certificate through here also lifts one already held from another origin to the
// administrator's, since the conflict rule of the insert keeps the lower value.
extern "C" int C_InsertCert(SERVICE db, CERT_OBJ cert) { return C_InsertCertFrom(db, cert, CERT_ORIGIN_ADMINISTRATOR); }

extern "C" int C_InsertCertFrom(SERVICE db, CERT_OBJ cert, int origin) {
  DatabaseSession* session = SessionOf(db);
  // The origins are treated as one unbroken range with the administrator's lowest. The min() in
  // the insert rests on that order: a new origin that deserves less trust needs a higher number.
  if (session == nullptr || cert == nullptr || origin < CERT_ORIGIN_ADMINISTRATOR || origin > CERT_ORIGIN_DIRECTORY)
    return guard::kInvalidParameters;
  // Certificates and CRLs share one object type, so an object that holds a CRL, or nothing yet,
  // gets this far and is turned away here.
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  const CERT_FIELDS& f = cert->certFields;
  uint8_t derSha256[kSha256Size], subjectSha1[guard::crypto::kSha1Size], issuerSha1[guard::crypto::kSha1Size];
  uint8_t subjectCanonSha1[guard::crypto::kSha1Size], issuerCanonSha1[guard::crypto::kSha1Size];
  uint8_t keyId[kKeyIdSize];
  if (!KeyIdOf(cert->cert.get(), keyId)) return StatusOf(Fault::kCertificateEncoding);
  // Every hash is made before the first statement runs, so a failure among them leaves the
  // databases untouched.
  int rc = Sha256(cert->der, derSha256);
  if (rc == 0) rc = Sha1(BytesOf(f.subjectName), subjectSha1);
  if (rc == 0) rc = Sha1(BytesOf(f.issuerName), issuerSha1);
  if (rc == 0) rc = Sha1(cert->subjectCanon, subjectCanonSha1);
  if (rc == 0) rc = Sha1(cert->issuerCanon, issuerCanonSha1);
  if (rc != 0) return rc;
  // The same certificate again keeps the origin that trusts it most: one the
  // administrator registered stays the administrator's when it also comes
  // with a message.
  return ForEachDatabase(*session,
                         "INSERT INTO %s.cert(der, der_sha256, subject, subject_sha1, issuer, issuer_sha1,"
                         " serial, not_before, not_after, self_issued, subject_canon, subject_canon_sha1,"
                         " issuer_canon, issuer_canon_sha1, origin, key_id)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"
                         " ON CONFLICT(der_sha256) DO UPDATE SET origin = min(origin, excluded.origin)",
                         [&](sqlite3_stmt* s) {
                           // The numbers follow the column list above one for one; a new column
                           // needs its place in the list, in VALUES and here.
                           BindBytes(s, 1, cert->der);
                           BindBytes(s, 2, derSha256);
                           BindBytes(s, 3, BytesOf(f.subjectName));
                           BindBytes(s, 4, subjectSha1);
                           BindBytes(s, 5, BytesOf(f.issuerName));
                           BindBytes(s, 6, issuerSha1);
                           BindBytes(s, 7, BytesOf(f.serialNumber));
                           sqlite3_bind_int64(s, 8, f.notBefore);
                           sqlite3_bind_int64(s, 9, f.notAfter);
                           sqlite3_bind_int(s, 10, f.selfIssued);
                           BindBytes(s, 11, cert->subjectCanon);
                           BindBytes(s, 12, subjectCanonSha1);
                           BindBytes(s, 13, cert->issuerCanon);
                           BindBytes(s, 14, issuerCanonSha1);
                           sqlite3_bind_int(s, 15, origin);
                           BindBytes(s, 16, keyId);
                         });
}

extern "C" int C_InsertCRL(SERVICE db, CRL_OBJ crl, CERT_OBJ signer) {
  DatabaseSession* session = SessionOf(db);
  if (session == nullptr || crl == nullptr || signer == nullptr) return guard::kInvalidParameters;
  if (!crl->crl || !signer->cert) return StatusOf(Fault::kNotACertificate);
  // The signer's key becomes the key this CRL is filed under, so it must be shown to have signed
  // it first. Otherwise the CRL would turn up in, and be deleted with, those of another authority.
  if (int rc = C_VerifyCRLSignature(crl, signer); rc != 0) return rc;
  const CRL_FIELDS& f = crl->crlFields;
  uint8_t derSha256[kSha256Size], issuerSha1[guard::crypto::kSha1Size], issuerCanonSha1[guard::crypto::kSha1Size];
  uint8_t keyId[kKeyIdSize];
  if (!KeyIdOf(signer->cert.get(), keyId)) return StatusOf(Fault::kCertificateEncoding);
  int rc = Sha256(crl->der, derSha256);
  if (rc == 0) rc = Sha1(BytesOf(f.issuerName), issuerSha1);
  if (rc == 0) rc = Sha1(crl->issuerCanon, issuerCanonSha1);
  if (rc != 0) return rc;
  // Unlike a certificate, a stored CRL has no origin to merge: a row that meets a uniqueness
  // constraint is skipped, and the call still returns 0.
  return ForEachDatabase(*session,
                         "INSERT OR IGNORE INTO %s.crl(der, der_sha256, issuer, issuer_sha1, last_update, next_update,"
                         " issuer_canon, issuer_canon_sha1, issuer_key, issuer_key_id)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                         [&](sqlite3_stmt* s) {
                           BindBytes(s, 1, crl->der);
                           BindBytes(s, 2, derSha256);
                           BindBytes(s, 3, BytesOf(f.issuerName));
                           BindBytes(s, 4, issuerSha1);
                           sqlite3_bind_int64(s, 5, f.lastUpdate);
                           sqlite3_bind_int64(s, 6, f.nextUpdate);
                           BindBytes(s, 7, crl->issuerCanon);
                           BindBytes(s, 8, issuerCanonSha1);
                           // The key is stored whole beside its identifier because
                           // C_SelectCRLsRevoking reads it back to check who signed a certificate.
                           BindBytes(s, 9, signer->publicKey);
                           BindBytes(s, 10, keyId);
                         });
}

extern "C" int C_SelectCertBySubject(SERVICE db, const ITEM* subjectName, LIST_OBJ list) {
  NameKey subject;
  if (int rc = subject.Make(subjectName); rc != 0) return rc;
  return Select(db, "SELECT der FROM %s.cert WHERE subject_canon_sha1 = ?1 AND subject_canon = ?2 ORDER BY id",
                [&](sqlite3_stmt* s) { subject.Bind(s); }, false, list);
}

// The origin must match exactly. A certificate that came with a message and was later registered
// by the administrator is found only under the administrator's origin.
extern "C" int C_SelectCertBySubjectFrom(SERVICE db, const ITEM* subjectName, int origin, LIST_OBJ list) {
  NameKey subject;
  if (int rc = subject.Make(subjectName); rc != 0) return rc;
  return Select(db,
                "SELECT der FROM %s.cert WHERE subject_canon_sha1 = ?1 AND subject_canon = ?2 AND origin = ?3"
                " ORDER BY id",
                [&](sqlite3_stmt* s) {
                  subject.Bind(s);
                  sqlite3_bind_int(s, 3, origin);
                },
                false, list);
}

extern "C" int C_SelectCertByIssuerSerial(SERVICE db, const ITEM* issuerName, const ITEM* serialNumber,
                                          LIST_OBJ list) {
  NameKey issuer;
  if (int rc = issuer.Make(issuerName); rc != 0) return rc;
  if (!Given(serialNumber)) return guard::kInvalidParameters;
  // The serial number is compared byte for byte, unlike the issuer's name; it is ?3 because the
  // name holds 1 and 2.
  return Select(db, "SELECT der FROM %s.cert WHERE issuer_canon_sha1 = ?1 AND serial = ?3 AND issuer_canon = ?2 ORDER BY id",
                [&](sqlite3_stmt* s) {
                  issuer.Bind(s);
                  BindBytes(s, 3, BytesOf(*serialNumber));
                },
                false, list);
}

extern "C" int C_SelectCertByIssuerSerialFrom(SERVICE db, const ITEM* issuerName, const ITEM* serialNumber,
                                              int origin, LIST_OBJ list) {
  NameKey issuer;
  if (int rc = issuer.Make(issuerName); rc != 0) return rc;
  if (!Given(serialNumber)) return guard::kInvalidParameters;
  return Select(db,
                "SELECT der FROM %s.cert WHERE issuer_canon_sha1 = ?1 AND serial = ?3 AND issuer_canon = ?2"
                " AND origin = ?4 ORDER BY id",
                [&](sqlite3_stmt* s) {
                  issuer.Bind(s);
                  BindBytes(s, 3, BytesOf(*serialNumber));
                  sqlite3_bind_int(s, 4, origin);
                },
                false, list);
}

extern "C" int C_SelectCertByKey(SERVICE db, const ITEM* publicKey, LIST_OBJ list) {
  KeyLookup key;
  if (int rc = key.Make(publicKey); rc != 0) return rc;
  return Select(db, "SELECT der FROM %s.cert WHERE key_id = ?1 ORDER BY id", [&](sqlite3_stmt* s) { key.Bind(s); },
                false, list, [&](const CertcCertObject& cert, sqlite3_stmt*) {
                  // The certificate table is searched by key identifier alone, so the whole key is
                  // compared on the loaded certificate.
                  return std::ranges::equal(cert.publicKey, key.key);
                });
}

extern "C" int C_SelectAllCerts(SERVICE db, LIST_OBJ list) {
  // There is nothing to bind, and databases without certificates give 1800, not 0 with an empty
  // list.
  return Select(db, "SELECT der FROM %s.cert ORDER BY id", [](sqlite3_stmt*) {}, false, list);
}

extern "C" int C_SelectCRLByIssuerKey(SERVICE db, const ITEM* issuerKey, long long time, LIST_OBJ list) {
  KeyLookup key;
  if (int rc = key.Make(issuerKey); rc != 0) return rc;
  // With `time` 1000 and CRLs last updated at 900, 1000 and 1100, one database gives 1000 and then
  // 900. With several databases bound the first entry is the newest of the first database that has
  // a match, not necessarily the newest of all.
  return Select(db,
                "SELECT der FROM %s.crl WHERE issuer_key_id = ?1 AND issuer_key = ?2 AND last_update <= ?3"
                " ORDER BY last_update DESC, id",
                [&](sqlite3_stmt* s) {
                  key.Bind(s);
                  sqlite3_bind_int64(s, 3, time);
                },
                true, list);
}

extern "C" int C_SelectCRLsRevoking(SERVICE db, CERT_OBJ cert, LIST_OBJ list) {
  if (cert == nullptr) return guard::kInvalidParameters;
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  NameKey issuer;
  if (int rc = issuer.Make(&cert->certFields.issuerName); rc != 0) return rc;
  // The query finds CRLs by issuer name, which two authorities may share, so the name alone proves
  // nothing. Rows with an empty key identifier are passed over, as there is no recorded signer to
  // check against.
  return Select(db,
                "SELECT der, issuer_key FROM %s.crl WHERE issuer_canon_sha1 = ?1 AND issuer_canon = ?2"
                " AND issuer_key_id != x'' ORDER BY last_update DESC, id",
                [&](sqlite3_stmt* s) { issuer.Bind(s); }, true, list,
                [&](const CertcCertObject& crl, sqlite3_stmt* row) {
                  // A CRL counts only when the key that signed it also signed the certificate:
                  // serial number 5 on the list of a namesake authority does not revoke this
                  // authority's number 5. The serial lookup comes first because it spares most
                  // rows the costlier signature check.
                  return Lists(crl, *cert) && SignedBy(*cert, ColumnBytes(row, 1));
                });
}

// Uses the same condition on the key identifier as C_SelectCRLsRevoking, so an answer of 0 means
// that query would find nothing for any certificate.
extern "C" int C_HasCRLs(SERVICE db, int* any) {
  DatabaseSession* session = SessionOf(db);
  if (session == nullptr || any == nullptr) return guard::kInvalidParameters;
  *any = 0;
  for (const std::string& schema : session->schemas()) {
    Statement statement;
    if (int rc = session->Prepare(WithSchema("SELECT EXISTS(SELECT 1 FROM %s.crl WHERE issuer_key_id != x'')",
                                             schema),
                                  statement);
        rc != 0)
      return rc;
    const int step = sqlite3_step(statement.get());
    // EXISTS gives one row holding 0 or 1 even for an empty table, so no row at all is an error.
    if (step != SQLITE_ROW) return StatusOfSqlite(step);
    // Set by the first database that has a CRL and not cleared by a later one without. The loop
    // still visits the rest, so *any may be 1 although a later failure is returned; the status has
    // to be checked first.
    if (sqlite3_column_int(statement.get(), 0) != 0) *any = 1;
  }
  return 0;
}

extern "C" int C_DeleteCert(SERVICE db, CERT_OBJ cert) {
  if (cert == nullptr) return guard::kInvalidParameters;
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  uint8_t derSha256[kSha256Size];
  if (int rc = Sha256(cert->der, derSha256); rc != 0) return rc;
  // Goes by the hash of the DER, so any object loaded from the same bytes will do, while another
  // certificate with the same issuer and serial number stays.
  return Delete(db, "DELETE FROM %s.cert WHERE der_sha256 = ?1", [&](sqlite3_stmt* s) { BindBytes(s, 1, derSha256); });
}

extern "C" int C_DeleteCRL(SERVICE db, const ITEM* issuerKey, long long lastUpdate) {
  KeyLookup key;
  if (int rc = key.Make(issuerKey); rc != 0) return rc;
  // The time must match to the second, and every CRL of the key with that last update goes; older
  // and newer ones stay.
  return Delete(db, "DELETE FROM %s.crl WHERE issuer_key_id = ?1 AND issuer_key = ?2 AND last_update = ?3",
                [&](sqlite3_stmt* s) {
                  key.Bind(s);
                  sqlite3_bind_int64(s, 3, lastUpdate);
                });
}

extern "C" int C_BeginUpdate(SERVICE db) {
  DatabaseSession* session = SessionOf(db);
  // IMMEDIATE takes the write lock at the start, so what is read during the update cannot be
  // changed by another writer before the commit. SQLite does not nest BEGIN: a second call before
  // C_EndUpdate fails.
  return session != nullptr ? session->Exec("BEGIN IMMEDIATE") : guard::kInvalidParameters;
}

extern "C" int C_EndUpdate(SERVICE db, int commit) {
  DatabaseSession* session = SessionOf(db);
  if (session == nullptr) return guard::kInvalidParameters;
  // Any value but 0 commits. Without an open transaction SQLite reports an error for either
  // statement, so each successful C_BeginUpdate is ended once.
  return session->Exec(commit ? "COMMIT" : "ROLLBACK");
}
