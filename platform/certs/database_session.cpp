#include "platform/certs/database_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <span>

#include "platform/certs/cert_keys.h"
#include "platform/certs/cert_object.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"

namespace guard::certs {
namespace {

// Marks a file as one of this layer's databases ("PLRC"), and its layout.
constexpr int kApplicationId = 0x504C5243;
// 1: names indexed by their DER; 2: by their canonical form too, and each
// certificate with where it came from; 3: each certificate with its key's
// identifier, each CRL with the key that signed it.
constexpr int kSchemaVersion = 3;
// Several processes share the files: a writer waits this long for another.
constexpr int kBusyMilliseconds = 30000;

// The layout of version 1, which every file goes through.
const char* const kTables[] = {
    "CREATE TABLE IF NOT EXISTS %s.cert("
    " id INTEGER PRIMARY KEY, der BLOB NOT NULL, der_sha256 BLOB NOT NULL UNIQUE,"
    " subject BLOB NOT NULL, subject_sha1 BLOB NOT NULL, issuer BLOB NOT NULL, issuer_sha1 BLOB NOT NULL,"
    " serial BLOB NOT NULL, not_before INTEGER NOT NULL, not_after INTEGER NOT NULL,"
    " self_issued INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS %s.cert_subject ON cert(subject_sha1)",
    "CREATE INDEX IF NOT EXISTS %s.cert_issuer_serial ON cert(issuer_sha1, serial)",
    "CREATE TABLE IF NOT EXISTS %s.crl("
    " id INTEGER PRIMARY KEY, der BLOB NOT NULL, der_sha256 BLOB NOT NULL UNIQUE,"
    " issuer BLOB NOT NULL, issuer_sha1 BLOB NOT NULL, last_update INTEGER NOT NULL,"
    " next_update INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS %s.crl_issuer_time ON crl(issuer_sha1, last_update)",
};

// What version 2 adds: the canonical names (CanonicalName) and their SHA-1,
// by which names are searched, and the origin of each certificate (rows of
// version 1 count as the administrator's).
const char* const kVersion2[] = {
    "ALTER TABLE %s.cert ADD COLUMN subject_canon BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.cert ADD COLUMN subject_canon_sha1 BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.cert ADD COLUMN issuer_canon BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.cert ADD COLUMN issuer_canon_sha1 BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.cert ADD COLUMN origin INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE %s.crl ADD COLUMN issuer_canon BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.crl ADD COLUMN issuer_canon_sha1 BLOB NOT NULL DEFAULT x''",
    "CREATE INDEX IF NOT EXISTS %s.cert_subject_canon ON cert(subject_canon_sha1)",
    "CREATE INDEX IF NOT EXISTS %s.cert_issuer_canon_serial ON cert(issuer_canon_sha1, serial)",
    "CREATE INDEX IF NOT EXISTS %s.crl_issuer_canon_time ON crl(issuer_canon_sha1, last_update)",
};

// What version 3 adds: the identifier of each certificate's key (KeyIdOf),
// by which the certificates of a key are found, and the key (its
// SubjectPublicKeyInfo and identifier) of the authority that signed each
// CRL, by which CRLs are kept and found. A CRL of an earlier version is
// given the key of a certification authority of its file that signed it;
// one that no such certificate signed keeps none, and counts for nothing.
const char* const kVersion3[] = {
    "ALTER TABLE %s.cert ADD COLUMN key_id BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.crl ADD COLUMN issuer_key BLOB NOT NULL DEFAULT x''",
    "ALTER TABLE %s.crl ADD COLUMN issuer_key_id BLOB NOT NULL DEFAULT x''",
    "CREATE INDEX IF NOT EXISTS %s.cert_key ON cert(key_id)",
    "CREATE INDEX IF NOT EXISTS %s.crl_issuer_key_time ON crl(issuer_key_id, last_update)",
};

// The value of a one-number query such as a pragma.
int QueryNumber(DatabaseSession& session, const std::string& sql, int& value) {
  Statement statement;
  if (int rc = session.Prepare(sql, statement); rc != 0) return rc;
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) return StatusOfSqlite(step);
  value = sqlite3_column_int(statement.get(), 0);
  return 0;
}

// What a file holds: one of our databases (of this layout or an earlier
// one, whose version `Inspect` gives), nothing yet, or something else.
enum class Content { kOurs, kEarlier, kEmpty, kForeign };

int Inspect(DatabaseSession& session, const std::string& schema, Content& content, int& version) {
  int id = 0, objects = 0;
  version = 0;
  int rc = QueryNumber(session, "PRAGMA " + schema + ".application_id", id);
  if (rc == 0) rc = QueryNumber(session, "PRAGMA " + schema + ".user_version", version);
  if (rc == 0) rc = QueryNumber(session, "SELECT count(*) FROM " + schema + ".sqlite_master", objects);
  if (rc != 0) return rc;
  if (id == kApplicationId && version == kSchemaVersion) {
    content = Content::kOurs;
  } else if (id == kApplicationId && version >= 1 && version < kSchemaVersion) {
    content = Content::kEarlier;
  } else {
    content = id == 0 && version == 0 && objects == 0 ? Content::kEmpty : Content::kForeign;
  }
  return 0;
}

int ExecAll(DatabaseSession& session, const std::string& schema, std::span<const char* const> steps) {
  int rc = 0;
  for (const char* step : steps) {
    if (rc == 0) rc = session.Exec(WithSchema(step, schema));
  }
  return rc;
}

// Runs `update` (with the row's id bound as parameter 1 and the values
// `fill` binds from 2 on) for every row of `select`, whose column 0 is the
// id; `fill` may skip a row by answering false.
template <typename Fill>
int UpdateEach(DatabaseSession& session, const std::string& select, const std::string& update, Fill fill) {
  struct Row {
    sqlite3_int64 id;
    std::vector<uint8_t> a, b;
  };
  std::vector<Row> rows;
  {
    Statement statement;
    if (int rc = session.Prepare(select, statement); rc != 0) return rc;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      Row row{sqlite3_column_int64(statement.get(), 0), {}, {}};
      if (fill(statement.get(), row.a, row.b)) rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) return StatusOfSqlite(step);
  }
  for (const Row& row : rows) {
    Statement statement;
    if (int rc = session.Prepare(update, statement); rc != 0) return rc;
    sqlite3_bind_int64(statement.get(), 1, row.id);
    BindBytes(statement.get(), 2, row.a);
    BindBytes(statement.get(), 3, row.b);
    if (int step = sqlite3_step(statement.get()); step != SQLITE_DONE) return StatusOfSqlite(step);
  }
  return 0;
}

// Fills the canonical-name columns `canon` and `canon` + "_sha1" of every row
// of `table` from its DER name column `name`. A name that does not read
// (stored before names were read at all) keeps its DER as its canonical form.
int FillCanonical(DatabaseSession& session, const std::string& schema, const char* table, const char* name,
                  const char* canon) {
  const std::string from = schema + "." + table;
  return UpdateEach(session, std::string("SELECT id, ") + name + " FROM " + from,
                    "UPDATE " + from + " SET " + canon + " = ?2, " + canon + "_sha1 = ?3 WHERE id = ?1",
                    [](sqlite3_stmt* row, std::vector<uint8_t>& canonical, std::vector<uint8_t>& sha1) {
                      const Bytes der = ColumnBytes(row, 1);
                      if (!CanonicalNameDer(der, canonical)) canonical.assign(der.begin(), der.end());
                      sha1.resize(crypto::kSha1Size);
                      return crypto::Digest(crypto::EvpDigest::kSha1, canonical, sha1) == 0;
                    });
}

// Brings a file of version 1 to version 2, in the transaction of its caller.
int ToVersion2(DatabaseSession& session, const std::string& schema) {
  int rc = ExecAll(session, schema, kVersion2);
  if (rc == 0) rc = FillCanonical(session, schema, "cert", "subject", "subject_canon");
  if (rc == 0) rc = FillCanonical(session, schema, "cert", "issuer", "issuer_canon");
  if (rc == 0) rc = FillCanonical(session, schema, "crl", "issuer", "issuer_canon");
  return rc;
}

// The key that signed a CRL of an earlier version: that of a certificate of
// the same file, named as its issuer, that may sign CRLs and verifies it.
bool SignerKeyOf(DatabaseSession& session, const std::string& schema, Bytes crlDer, Bytes issuerCanon,
                 std::vector<uint8_t>& key) {
  CertcCertObject crl{};
  if (LoadCrl(crl, crlDer) != 0) return false;
  Statement statement;
  if (session.Prepare("SELECT der FROM " + schema + ".cert WHERE subject_canon = ?1 ORDER BY id", statement) != 0)
    return false;
  BindBytes(statement.get(), 1, issuerCanon);
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    CertcCertObject issuer{};
    int mayDo = 0;
    if (LoadCertificate(issuer, ColumnBytes(statement.get(), 0)) != 0 || C_KeyMaySignCRLs(&issuer, &mayDo) != 0 ||
        mayDo == 0 || C_VerifyCRLSignature(&crl, &issuer) != 0)
      continue;
    key = issuer.publicKey;
    return true;
  }
  return false;
}

// Brings a file of version 2 to version 3, in the transaction of its caller.
int ToVersion3(DatabaseSession& session, const std::string& schema) {
  int rc = ExecAll(session, schema, kVersion3);
  if (rc == 0) {
    rc = UpdateEach(session, "SELECT id, der FROM " + schema + ".cert",
                    "UPDATE " + schema + ".cert SET key_id = ?2 WHERE id = ?1",
                    [](sqlite3_stmt* row, std::vector<uint8_t>& id, std::vector<uint8_t>&) {
                      CertcCertObject cert{};
                      uint8_t keyId[kKeyIdSize];
                      if (LoadCertificate(cert, ColumnBytes(row, 1)) != 0 || !KeyIdOf(cert.cert.get(), keyId))
                        return false;
                      id.assign(keyId, keyId + kKeyIdSize);
                      return true;
                    });
  }
  if (rc == 0) {
    rc = UpdateEach(session, "SELECT id, der, issuer_canon FROM " + schema + ".crl",
                    "UPDATE " + schema + ".crl SET issuer_key = ?2, issuer_key_id = ?3 WHERE id = ?1",
                    [&](sqlite3_stmt* row, std::vector<uint8_t>& key, std::vector<uint8_t>& id) {
                      uint8_t keyId[kKeyIdSize];
                      if (!SignerKeyOf(session, schema, ColumnBytes(row, 1), ColumnBytes(row, 2), key) ||
                          !KeyIdOf(key, keyId))
                        return false;
                      id.assign(keyId, keyId + kKeyIdSize);
                      return true;
                    });
  }
  return rc;
}

// Writes the tables into a file that holds nothing yet, or brings one of an
// earlier version up to date, in place and at once for every process;
// another process may be doing the same, so the file is looked at again
// inside the transaction.
int CreateTables(DatabaseSession& session, const std::string& schema) {
  if (int rc = session.Exec("BEGIN IMMEDIATE"); rc != 0) return rc;
  Content content = Content::kForeign;
  int version = 0;
  int rc = Inspect(session, schema, content, version);
  if (rc == 0 && content == Content::kForeign) rc = StatusOf(Fault::kDatabaseFormat);
  if (rc == 0 && content == Content::kEmpty) {
    rc = ExecAll(session, schema, kTables);
    if (rc == 0) rc = session.Exec("PRAGMA " + schema + ".application_id=" + std::to_string(kApplicationId));
    version = 1;
  }
  if (rc == 0 && content != Content::kOurs) {
    if (version < 2) rc = ToVersion2(session, schema);
    if (rc == 0) rc = ToVersion3(session, schema);
    if (rc == 0) rc = session.Exec("PRAGMA " + schema + ".user_version=" + std::to_string(kSchemaVersion));
  }
  if (rc != 0) {
    session.Exec("ROLLBACK");
    return rc;
  }
  return session.Exec("COMMIT");
}

int PrepareSchema(DatabaseSession& session, const std::string& schema) {
  Content content = Content::kForeign;
  int version = 0;
  // One read transaction, so that a file another process is just creating
  // is seen before or after, never halfway. A file that SQLite cannot read at
  // all answers 1799 here already.
  int rc = session.Exec("BEGIN");
  if (rc == 0) rc = Inspect(session, schema, content, version);
  session.Exec(rc == 0 ? "COMMIT" : "ROLLBACK");
  if (rc != 0) return rc;
  if (content == Content::kForeign) return StatusOf(Fault::kDatabaseFormat);
  if (content != Content::kOurs && (rc = CreateTables(session, schema)) != 0) return rc;
  return session.Exec("PRAGMA " + schema + ".journal_mode=DELETE");
}

// What a path names now.
FileIdentity Identify(const std::string& path) {
  FileIdentity identity{path};
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.mode = status.st_mode;
    identity.owner = status.st_uid;
    identity.group = status.st_gid;
  }
  return identity;
}

Opener CurrentOpener() { return {getpid(), geteuid(), getegid()}; }

// A new connection to the files (each must exist: a missing one is an
// error, never made here with the library's default mode), the first as the
// main database and the others attached.
int Connect(std::vector<FileIdentity> files, std::unique_ptr<DatabaseSession>& session) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(files.front().path.c_str(), &raw, kFlags, nullptr);
  std::vector<std::string> attached;
  for (size_t i = 1; i < files.size(); ++i) attached.push_back(files[i].path);
  auto made = std::make_unique<DatabaseSession>(raw, std::move(files), CurrentOpener());
  if (opened != SQLITE_OK) return StatusOfSqlite(opened);
  sqlite3_busy_timeout(raw, kBusyMilliseconds);
  sqlite3_extended_result_codes(raw, 1);
  made->AddSchema("main");
  for (size_t i = 0; i < attached.size(); ++i) {
    const std::string schema = "bound" + std::to_string(i + 1);
    Statement attach;
    if (int rc = made->Prepare("ATTACH DATABASE ?1 AS " + schema, attach); rc != 0) return rc;
    sqlite3_bind_text(attach.get(), 1, attached[i].c_str(), -1, SQLITE_TRANSIENT);
    if (int rc = sqlite3_step(attach.get()); rc != SQLITE_DONE) return StatusOfSqlite(rc);
    made->AddSchema(schema);
  }
  session = std::move(made);
  return 0;
}

// The sessions this thread's bindings gave back, newest last. SQLite itself
// notices what other connections and processes change in the files. A
// session is taken up again only as if the files were opened anew: by the
// process that opened it (never a child after fork()) with the same rights,
// and while each path names the same file with the same owner and mode.
class IdleSessions {
 public:
  std::unique_ptr<DatabaseSession> Take(const std::vector<FileIdentity>& files) {
    const Opener opener = CurrentOpener();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->files() != files || (*it)->opener() != opener) continue;
      std::unique_ptr<DatabaseSession> session = std::move(*it);
      idle_.erase(std::next(it).base());
      return session;
    }
    return nullptr;
  }

  void Keep(std::unique_ptr<DatabaseSession> session) {
    const auto& files = session->files();
    if (std::any_of(files.begin(), files.end(), [](const FileIdentity& file) { return file.inode == 0; })) return;
    try {
      if (idle_.size() >= kCapacity) idle_.erase(idle_.begin());
      idle_.push_back(std::move(session));
    } catch (const std::bad_alloc&) {
      // Not kept: closed here, opened again next time.
    }
  }

 private:
  static constexpr size_t kCapacity = 4;
  std::vector<std::unique_ptr<DatabaseSession>> idle_;
};

IdleSessions& Idle() {
  thread_local IdleSessions idle;
  return idle;
}

}  // namespace

std::string WithSchema(const char* pattern, const std::string& schema) {
  std::string sql = pattern;
  sql.replace(sql.find("%s"), 2, schema);
  return sql;
}

int StatusOfSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return 0;
    case SQLITE_NOMEM:
      return StatusOf(Fault::kNoMemory);
    case SQLITE_NOTADB:
      return StatusOf(Fault::kDatabaseFormat);
    default:
      return StatusOf(Fault::kDatabase);
  }
}

void StatementRelease::operator()(sqlite3_stmt* stmt) const {
  if (lent == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  *lent = false;
}

int DatabaseSession::Prepare(const std::string& sql, Statement& statement) {
  statement.reset();
  Prepared& prepared = prepared_[sql];
  if (prepared.statement && !prepared.lent) {
    prepared.lent = true;
    statement = Statement(prepared.statement.get(), StatementRelease{&prepared.lent});
    return 0;
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size() + 1),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK || raw == nullptr) {
    sqlite3_finalize(raw);
    return rc != SQLITE_OK ? StatusOfSqlite(rc) : StatusOf(Fault::kDatabase);
  }
  // The same text in use already (a query within a query): a single use.
  if (prepared.statement) {
    statement = Statement(raw, StatementRelease{});
    return 0;
  }
  prepared.statement.reset(raw);
  prepared.lent = true;
  statement = Statement(raw, StatementRelease{&prepared.lent});
  return 0;
}

int DatabaseSession::Exec(const std::string& sql) {
  Statement statement;
  if (int rc = Prepare(sql, statement); rc != 0) return rc;
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  return StatusOfSqlite(step);
}

ReadTransaction::ReadTransaction(DatabaseSession* session) {
  if (session != nullptr && sqlite3_get_autocommit(session->db()) != 0 && session->Exec("BEGIN") == 0)
    session_ = session;
}

ReadTransaction::~ReadTransaction() {
  if (session_ != nullptr && session_->Exec("COMMIT") != 0) session_->Exec("ROLLBACK");
}

void BindBytes(sqlite3_stmt* statement, int index, Bytes bytes) {
  // A zero-length blob, not NULL, for an empty range.
  static const uint8_t kNone = 0;
  sqlite3_bind_blob(statement, index, bytes.empty() ? &kNone : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

Bytes ColumnBytes(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return data != nullptr && size > 0 ? Bytes(data, static_cast<size_t>(size)) : Bytes();
}

int OpenSession(const std::vector<const CertcService*>& services, std::unique_ptr<DatabaseSession>& session) {
  std::vector<FileIdentity> files;
  for (const CertcService* service : services) {
    const auto* file = dynamic_cast<const DatabaseFile*>(service->state.get());
    if (file == nullptr) return StatusOf(Fault::kDatabase);
    files.push_back(Identify(file->path));
  }
  std::unique_ptr<DatabaseSession> made = Idle().Take(files);
  if (!made) {
    if (int rc = Connect(std::move(files), made); rc != 0) return rc;
  }
  for (const std::string& schema : made->schemas()) {
    if (int rc = PrepareSchema(*made, schema); rc != 0) return rc;
  }
  session = std::move(made);
  return 0;
}

void CloseSession(std::unique_ptr<DatabaseSession> session) {
  if (session && sqlite3_get_autocommit(session->db()) != 0) Idle().Keep(std::move(session));
}

}  // namespace guard::certs
