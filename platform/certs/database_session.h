// The open database files behind one database binding: one SQLite
// connection with the first file as its main database and the others
// attached, so that one transaction spans them all (rollback journal, not
// WAL: only then does a transaction across attached files commit atomically).
// A binding's session outlives it: given back, it serves this thread's next
// binding of the same files, so that a validation does not open the files,
// read their schema and compile its queries every time.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "platform/certs/handles.h"

namespace guard::certs {

// What a database service keeps: its file.
struct DatabaseFile final : CertcServiceState {
  std::string path;
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
// A statement lent by its session for one use: given back, it is reset for
// the next; one made for a single use is finalized.
struct StatementRelease {
  bool* lent = nullptr;  // the session's mark, or null for a single use
  void operator()(sqlite3_stmt* stmt) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementRelease>;

// Which file a path named, with its owner and mode, when the session opened
// it; a file that could not be looked at has inode 0.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The process and the rights a session was opened with.
struct Opener {
  pid_t process = 0;
  uid_t user = 0;
  gid_t group = 0;
  bool operator==(const Opener&) const = default;
};

class DatabaseSession {
 public:
  DatabaseSession(sqlite3* db, std::vector<FileIdentity> files, Opener opener)
      : db_(db), files_(std::move(files)), opener_(opener) {}

  sqlite3* db() const { return db_.get(); }
  const std::vector<FileIdentity>& files() const { return files_; }
  const Opener& opener() const { return opener_; }
  // The schema names of the bound files, in binding order.
  const std::vector<std::string>& schemas() const { return schemas_; }
  void AddSchema(std::string schema) { schemas_.push_back(std::move(schema)); }

  // Lends `sql` prepared, compiled on its first use in the session; the
  // failure status is 0 only with a statement.
  int Prepare(const std::string& sql, Statement& statement);
  // Runs one statement to its end; rows it returns are passed over.
  int Exec(const std::string& sql);

 private:
  struct Prepared {
    std::unique_ptr<sqlite3_stmt, SqliteFinalize> statement;
    bool lent = false;
  };

  std::unique_ptr<sqlite3, SqliteClose> db_;
  std::vector<FileIdentity> files_;
  Opener opener_;
  std::vector<std::string> schemas_;
  // Declared after the connection: finalized before it closes.
  std::unordered_map<std::string, Prepared> prepared_;
};

// While it lives, the session's reads see the files as the first of them
// found them and lock each file once, not once a query. Within a
// transaction of the session's own it does nothing.
class ReadTransaction {
 public:
  explicit ReadTransaction(DatabaseSession* session);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  DatabaseSession* session_ = nullptr;
};

// Opens the files of the bound services (each must exist), or takes up this
// thread's session given back for the same files when the paths still name
// them as they were and this process opened it with the same rights; checks
// that each is a database of this layer (1799 when it is not) and creates
// the tables of a file that is still empty, every time.
int OpenSession(const std::vector<const CertcService*>& services, std::unique_ptr<DatabaseSession>& session);
// Gives a binding's session back for this thread's next binding of the same
// files; one left inside a transaction is closed, which rolls it back.
void CloseSession(std::unique_ptr<DatabaseSession> session);

// `pattern` with its "%s" replaced by a schema name.
std::string WithSchema(const char* pattern, const std::string& schema);

// Status of a failed SQLite call.
int StatusOfSqlite(int rc);

// Binds a byte range to a statement parameter (copied).
void BindBytes(sqlite3_stmt* statement, int index, Bytes bytes);
// A blob column's bytes, valid until the statement steps again.
Bytes ColumnBytes(sqlite3_stmt* statement, int column);

}  // namespace guard::certs
