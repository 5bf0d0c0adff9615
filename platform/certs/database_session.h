// The open database files behind one database binding: one SQLite
// connection with the first file as its main database and the others
// attached, so that one transaction spans them all (rollback journal, not
// WAL: only then does a transaction across attached files commit atomically).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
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
using Statement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

class DatabaseSession {
 public:
  explicit DatabaseSession(sqlite3* db) : db_(db) {}

  sqlite3* db() const { return db_.get(); }
  // The schema names of the bound files, in binding order.
  const std::vector<std::string>& schemas() const { return schemas_; }
  void AddSchema(std::string schema) { schemas_.push_back(std::move(schema)); }

  // Prepares `sql`; the failure status is 0 only with a statement.
  int Prepare(const std::string& sql, Statement& statement);
  // Runs statements that return no rows.
  int Exec(const std::string& sql);

 private:
  std::unique_ptr<sqlite3, SqliteClose> db_;
  std::vector<std::string> schemas_;
};

// Opens the files of the bound services (each must exist), checks that each
// is a database of this layer (1799 when it is not) and creates the tables of
// a file that is still empty.
int OpenSession(const std::vector<const CertcService*>& services, std::unique_ptr<DatabaseSession>& session);

// `pattern` with its "%s" replaced by a schema name.
std::string WithSchema(const char* pattern, const std::string& schema);

// Status of a failed SQLite call.
int StatusOfSqlite(int rc);

// Binds a byte range to a statement parameter (copied).
void BindBytes(sqlite3_stmt* statement, int index, Bytes bytes);
// A blob column's bytes, valid until the statement steps again.
Bytes ColumnBytes(sqlite3_stmt* statement, int column);

}  // namespace guard::certs
