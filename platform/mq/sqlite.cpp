#include "platform/mq/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/directory_group.h"

namespace guard::mq {

MQLONG ReasonForSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return MQRC_NONE;
    case SQLITE_NOMEM:
      return MQRC_STORAGE_NOT_AVAILABLE;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
      return MQRC_OBJECT_DAMAGED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return MQRC_RESOURCE_PROBLEM;
    default:
      return MQRC_UNEXPECTED_ERROR;
  }
}

Query::~Query() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::Bind(int index, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Query& Query::Bind(int index, std::string_view text) {
  if (stmt_ != nullptr) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Query& Query::BindBlob(int index, Bytes blob) {
  if (stmt_ == nullptr) return *this;
  if (blob.empty()) {
    sqlite3_bind_zeroblob(stmt_, index, 0);
  } else {
    sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Query& Query::BindNull(int index) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, index);
  return *this;
}

int Query::Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }

MQLONG Query::Run() {
  int rc = Step();
  return rc == SQLITE_DONE ? MQRC_NONE : ReasonForSqlite(rc == SQLITE_ROW ? SQLITE_ERROR : rc);
}

int64_t Query::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Query::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int len = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
}

Bytes Query::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int len = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || len <= 0) return {};
  return {static_cast<const uint8_t*>(data), static_cast<size_t>(len)};
}

Database::~Database() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

MQLONG Database::Open(const std::string& path, bool create) {
  if (create) {
    // Made here first so that the database and its journal files get 0660.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
    if (fd < 0) return errno == EEXIST ? MQRC_OBJECT_ALREADY_EXISTS : MQRC_RESOURCE_PROBLEM;
    ::fchmod(fd, 0660);  // whatever the umask: the queue manager's group shares it
    TakeDirectoryGroup(path.c_str(), fd);
    ::close(fd);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return rc == SQLITE_CANTOPEN ? MQRC_Q_MGR_NAME_ERROR : ReasonForSqlite(rc);
  sqlite3_busy_timeout(db_, 30000);
  return Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
}

MQLONG Database::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return ReasonForSqlite(rc);
}

Query Database::Prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    last_prepare_rc_ = SQLITE_OK;
    return Query(it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  last_prepare_rc_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (last_prepare_rc_ != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Query(nullptr);
  }
  cache_.emplace(sql, stmt);
  return Query(stmt);
}

Transaction::Transaction(Database& db) : db_(db), status_(db.Exec("BEGIN IMMEDIATE")) { open_ = status_ == 0; }

Transaction::~Transaction() {
  if (open_) db_.Exec("ROLLBACK");
}

MQLONG Transaction::Commit() {
  if (!open_) return status_;
  open_ = false;
  status_ = db_.Exec("COMMIT");
  if (status_ != 0) db_.Exec("ROLLBACK");
  return status_;
}

}  // namespace guard::mq
