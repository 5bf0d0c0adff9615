// A thin owner of one SQLite connection and its prepared statements, and the
// mapping of SQLite results to MQ reasons.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

// MQ reason for a failed SQLite call.
MQLONG ReasonForSqlite(int rc);

// A prepared statement borrowed from the connection's cache: bindings are
// cleared and the statement reset when the borrow ends.
class Query {
 public:
  explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, int64_t value);
  Query& Bind(int index, std::string_view text);
  Query& BindBlob(int index, Bytes blob);  // an empty span binds a zero-length blob
  Query& BindNull(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Steps a statement that returns no rows; 0 or an MQ reason.
  MQLONG Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  Bytes Blob(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing database file (create=false) or makes one; 0 or an MQ reason.
  MQLONG Open(const std::string& path, bool create);
  // Runs statements that return no rows.
  MQLONG Exec(const char* sql);
  // `sql` must be a string with static storage: it keys the cache.
  Query Prepare(const char* sql);
  bool prepared_ok() const { return last_prepare_rc_ == SQLITE_OK; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
  int last_prepare_rc_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when not committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  MQLONG status() const { return status_; }
  MQLONG Commit();

 private:
  Database& db_;
  MQLONG status_;
  bool open_ = false;
};

}  // namespace guard::mq
