#include "platform/certs/database_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "platform/certs/cert_status.h"
#include "platform/crypto/digest.h"

namespace guard::certs {
namespace {

// Marks a file as one of this layer's databases ("PLRC"), and its layout.
constexpr int kApplicationId = 0x504C5243;
// 1: names indexed by their DER; 2: by their canonical form too, and each
// certificate with where it came from.
constexpr int kSchemaVersion = 2;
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

// The value of a one-number query such as a pragma.
int QueryNumber(DatabaseSession& session, const std::string& sql, int& value) {
  Statement statement;
  if (int rc = session.Prepare(sql, statement); rc != 0) return rc;
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) return StatusOfSqlite(step);
  value = sqlite3_column_int(statement.get(), 0);
  return 0;
}

// What a file holds: one of our databases, one of an earlier layout, nothing
// yet, or something else.
enum class Content { kOurs, kVersion1, kEmpty, kForeign };

int Inspect(DatabaseSession& session, const std::string& schema, Content& content) {
  int id = 0, version = 0, objects = 0;
  int rc = QueryNumber(session, "PRAGMA " + schema + ".application_id", id);
  if (rc == 0) rc = QueryNumber(session, "PRAGMA " + schema + ".user_version", version);
  if (rc == 0) rc = QueryNumber(session, "SELECT count(*) FROM " + schema + ".sqlite_master", objects);
  if (rc != 0) return rc;
  if (id == kApplicationId && version == kSchemaVersion) {
    content = Content::kOurs;
  } else if (id == kApplicationId && version == 1) {
    content = Content::kVersion1;
  } else {
    content = id == 0 && version == 0 && objects == 0 ? Content::kEmpty : Content::kForeign;
  }
  return 0;
}

// Fills the canonical-name columns `canon` and `canon` + "_sha1" of every row
// of `table` from its DER name column `name`. A name that does not read
// (stored before names were read at all) keeps its DER as its canonical form.
int FillCanonical(DatabaseSession& session, const std::string& schema, const char* table, const char* name,
                  const char* canon) {
  struct Row {
    sqlite3_int64 id;
    std::vector<uint8_t> canon;
  };
  std::vector<Row> rows;
  {
    Statement select;
    const std::string sql = std::string("SELECT id, ") + name + " FROM " + schema + "." + table;
    if (int rc = session.Prepare(sql, select); rc != 0) return rc;
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
      Row row{sqlite3_column_int64(select.get(), 0), {}};
      const Bytes der = ColumnBytes(select.get(), 1);
      if (!CanonicalNameDer(der, row.canon)) row.canon.assign(der.begin(), der.end());
      rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) return StatusOfSqlite(step);
  }
  const std::string sql = "UPDATE " + schema + "." + table + " SET " + canon + " = ?1, " + canon +
                          "_sha1 = ?2 WHERE id = ?3";
  for (const Row& row : rows) {
    uint8_t sha1[crypto::kSha1Size];
    if (crypto::Digest(crypto::EvpDigest::kSha1, row.canon, sha1) != 0) return StatusOf(Fault::kLibraryFailure);
    Statement update;
    if (int rc = session.Prepare(sql, update); rc != 0) return rc;
    BindBytes(update.get(), 1, row.canon);
    BindBytes(update.get(), 2, sha1);
    sqlite3_bind_int64(update.get(), 3, row.id);
    if (int step = sqlite3_step(update.get()); step != SQLITE_DONE) return StatusOfSqlite(step);
  }
  return 0;
}

// Brings a file of version 1 to version 2, in the transaction of its caller.
int ToVersion2(DatabaseSession& session, const std::string& schema) {
  int rc = 0;
  for (const char* step : kVersion2) {
    if (rc == 0) rc = session.Exec(WithSchema(step, schema));
  }
  if (rc == 0) rc = FillCanonical(session, schema, "cert", "subject", "subject_canon");
  if (rc == 0) rc = FillCanonical(session, schema, "cert", "issuer", "issuer_canon");
  if (rc == 0) rc = FillCanonical(session, schema, "crl", "issuer", "issuer_canon");
  return rc;
}

// Writes the tables into a file that holds nothing yet, or brings one of
// version 1 up to date, in place and at once for every process; another
// process may be doing the same, so the file is looked at again inside the
// transaction.
int CreateTables(DatabaseSession& session, const std::string& schema) {
  if (int rc = session.Exec("BEGIN IMMEDIATE"); rc != 0) return rc;
  Content content = Content::kForeign;
  int rc = Inspect(session, schema, content);
  if (rc == 0 && content == Content::kForeign) rc = StatusOf(Fault::kDatabaseFormat);
  if (rc == 0 && content == Content::kEmpty) {
    for (const char* table : kTables) {
      if (rc == 0) rc = session.Exec(WithSchema(table, schema));
    }
    if (rc == 0) rc = session.Exec("PRAGMA " + schema + ".application_id=" + std::to_string(kApplicationId));
  }
  if (rc == 0 && content != Content::kOurs) {
    rc = ToVersion2(session, schema);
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
  // One read transaction, so that a file another process is just creating
  // is seen before or after, never halfway. A file that SQLite cannot read at
  // all answers 1799 here already.
  int rc = session.Exec("BEGIN");
  if (rc == 0) rc = Inspect(session, schema, content);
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
