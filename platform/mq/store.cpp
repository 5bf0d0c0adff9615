#include "platform/mq/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <type_traits>
#include <variant>

#include "core/directory_group.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/message_ids.h"
#include "platform/mq/names.h"
#include "platform/mq/process_identity.h"
#include "platform/mq/records.h"
#include "platform/mq/settings.h"

namespace guard::mq {
namespace {

constexpr int kSchemaVersion = 1;

const char* const kSchema = R"sql(
CREATE TABLE qmgr(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL, ccsid INTEGER NOT NULL,
  dead_letter_queue TEXT NOT NULL DEFAULT '', default_xmit_queue TEXT NOT NULL DEFAULT '',
  chad_exit TEXT NOT NULL DEFAULT '', chad_exit_data TEXT NOT NULL DEFAULT '');
CREATE TABLE queues(
  name TEXT PRIMARY KEY, type INTEGER, usage INTEGER, def_persistence INTEGER, def_priority INTEGER,
  max_depth INTEGER, max_msg_length INTEGER, remote_name TEXT, remote_qmgr TEXT, xmit_queue TEXT,
  trigger_type INTEGER, initiation_queue TEXT, process_name TEXT, appl_id TEXT, env_data TEXT,
  user_data TEXT, trigger_data TEXT, depth INTEGER NOT NULL DEFAULT 0);
CREATE TABLE channels(
  name TEXT PRIMARY KEY, type INTEGER, description TEXT, connection TEXT, xmit_queue TEXT, qmgr TEXT,
  security_exit TEXT, security_data TEXT, message_exit TEXT, message_data TEXT, send_exit TEXT,
  send_data TEXT, receive_exit TEXT, receive_data TEXT, max_msg_length INTEGER,
  max_segment_length INTEGER, put_authority INTEGER, mca_user TEXT, disc_interval INTEGER,
  auto_defined INTEGER, heartbeat_interval INTEGER NOT NULL DEFAULT 300);
CREATE TABLE messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL,
  rank INTEGER NOT NULL, msg_id BLOB NOT NULL, correl_id BLOB NOT NULL,
  md BLOB NOT NULL, body BLOB NOT NULL);
CREATE INDEX messages_order ON messages(queue, rank, id);
)sql";

// What running processes hold, each row with the process: the handles open
// for input on each queue, and the messages held: taken by a get under
// syncpoint, or by a server-connection end for a client that has not yet
// confirmed them, and put under syncpoint (those also in pending_puts). No
// get or browse sees a held message. Rows of processes that ended are
// ignored and dropped. Beside them, when each triggered queue last had a
// trigger message and the newest message it then held, and the message
// sequence number each channel last committed. Stores made before these
// tables existed get them when they are opened.
const char* const kOpenersSchema = R"sql(
CREATE TABLE IF NOT EXISTS openers(
  id INTEGER PRIMARY KEY, queue TEXT NOT NULL, pid INTEGER NOT NULL, started INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS openers_queue ON openers(queue);
CREATE TABLE IF NOT EXISTS holds(
  message_id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, started INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending_puts(message_id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS triggers(
  queue TEXT PRIMARY KEY, at_ms INTEGER NOT NULL, last_message INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS channel_sequences(
  channel TEXT PRIMARY KEY, number INTEGER NOT NULL, transfer INTEGER NOT NULL);
)sql";

// Columns added to the tables after the first stores were made; a store
// that lacks one gets it, with the value every existing row takes.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* definition;
};
const AddedColumn kAddedColumns[] = {
    {"qmgr", "trigger_interval", "INTEGER NOT NULL DEFAULT 60000"},
    {"queues", "inhibit_put", "INTEGER NOT NULL DEFAULT 0"},
    {"channels", "heartbeat_interval", "INTEGER NOT NULL DEFAULT 300"},
};
static_assert(kDefaultTriggerInterval == 60000);

// One column of a definition table and the member it holds.
template <typename T>
struct Column {
  const char* name;
  std::variant<std::string T::*, MQLONG T::*, bool T::*> member;
};

const std::array<Column<QueueDef>, 18> kQueueColumns{{
    {"name", &QueueDef::name},
    {"type", &QueueDef::type},
    {"usage", &QueueDef::usage},
    {"def_persistence", &QueueDef::def_persistence},
    {"def_priority", &QueueDef::def_priority},
    {"max_depth", &QueueDef::max_depth},
    {"max_msg_length", &QueueDef::max_msg_length},
    {"remote_name", &QueueDef::remote_name},
    {"remote_qmgr", &QueueDef::remote_qmgr},
    {"xmit_queue", &QueueDef::xmit_queue},
    {"trigger_type", &QueueDef::trigger_type},
    {"initiation_queue", &QueueDef::initiation_queue},
    {"process_name", &QueueDef::process_name},
    {"appl_id", &QueueDef::appl_id},
    {"env_data", &QueueDef::env_data},
    {"user_data", &QueueDef::user_data},
    {"trigger_data", &QueueDef::trigger_data},
    {"inhibit_put", &QueueDef::inhibit_put},
}};

const std::array<Column<ChannelDef>, 21> kChannelColumns{{
    {"name", &ChannelDef::name},
    {"type", &ChannelDef::type},
    {"description", &ChannelDef::description},
    {"connection", &ChannelDef::connection},
    {"xmit_queue", &ChannelDef::xmit_queue},
    {"qmgr", &ChannelDef::qmgr},
    {"security_exit", &ChannelDef::security_exit},
    {"security_data", &ChannelDef::security_data},
    {"message_exit", &ChannelDef::message_exit},
    {"message_data", &ChannelDef::message_data},
    {"send_exit", &ChannelDef::send_exit},
    {"send_data", &ChannelDef::send_data},
    {"receive_exit", &ChannelDef::receive_exit},
    {"receive_data", &ChannelDef::receive_data},
    {"max_msg_length", &ChannelDef::max_msg_length},
    {"max_segment_length", &ChannelDef::max_segment_length},
    {"put_authority", &ChannelDef::put_authority},
    {"mca_user", &ChannelDef::mca_user},
    {"disc_interval", &ChannelDef::disc_interval},
    {"auto_defined", &ChannelDef::auto_defined},
    {"heartbeat_interval", &ChannelDef::heartbeat_interval},
}};

// The statements of one definition table, built once from its columns.
struct TableSql {
  std::string select;  // ... WHERE name = ?1
  std::string list;
  std::string insert;
  std::string upsert;
  std::string remove;
};

template <typename T, size_t N>
TableSql MakeTableSql(const char* table, const std::array<Column<T>, N>& columns) {
  std::string names;
  std::string values;
  std::string updates;
  for (size_t i = 0; i < N; ++i) {
    const char* sep = i == 0 ? "" : ", ";
    names += std::string(sep) + columns[i].name;
    values += std::string(sep) + "?" + std::to_string(i + 1);
    if (i > 0) updates += std::string(i == 1 ? "" : ", ") + columns[i].name + " = excluded." + columns[i].name;
  }
  std::string insert = "INSERT INTO " + std::string(table) + "(" + names + ") VALUES(" + values + ")";
  return {"SELECT " + names + " FROM " + table + " WHERE name = ?1",
          "SELECT " + names + " FROM " + table + " ORDER BY name",
          insert,
          insert + " ON CONFLICT(name) DO UPDATE SET " + updates,
          "DELETE FROM " + std::string(table) + " WHERE name = ?1"};
}

const TableSql& QueueSql() {
  static const TableSql sql = MakeTableSql("queues", kQueueColumns);
  return sql;
}

const TableSql& ChannelSql() {
  static const TableSql sql = MakeTableSql("channels", kChannelColumns);
  return sql;
}

template <typename T, size_t N>
void BindRow(Query& q, const T& row, const std::array<Column<T>, N>& columns) {
  for (size_t i = 0; i < N; ++i) {
    int index = static_cast<int>(i + 1);
    std::visit(
        [&](auto member) {
          using M = std::remove_cvref_t<decltype(row.*member)>;
          if constexpr (std::is_same_v<M, std::string>) {
            q.Bind(index, std::string_view(row.*member));
          } else {
            q.Bind(index, static_cast<int64_t>(row.*member));
          }
        },
        columns[i].member);
  }
}

template <typename T, size_t N>
void ReadRow(const Query& q, T& row, const std::array<Column<T>, N>& columns) {
  for (size_t i = 0; i < N; ++i) {
    int index = static_cast<int>(i);
    std::visit(
        [&](auto member) {
          using M = std::remove_cvref_t<decltype(row.*member)>;
          if constexpr (std::is_same_v<M, std::string>) {
            row.*member = q.Text(index);
          } else {
            row.*member = static_cast<M>(q.Int(index));
          }
        },
        columns[i].member);
  }
}

template <typename T, size_t N>
MQLONG FindRow(Database& db, const std::string& sql, std::string_view name, T& out,
               const std::array<Column<T>, N>& columns) {
  Query q = db.Prepare(sql.c_str());
  q.Bind(1, name);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return MQRC_UNKNOWN_OBJECT_NAME;
  if (rc != SQLITE_ROW) return ReasonForSqlite(rc);
  ReadRow(q, out, columns);
  return MQRC_NONE;
}

template <typename T, size_t N>
MQLONG ListRows(Database& db, const std::string& sql, std::vector<T>& out, const std::array<Column<T>, N>& columns) {
  out.clear();
  Query q = db.Prepare(sql.c_str());
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    ReadRow(q, out.emplace_back(), columns);
  }
  return rc == SQLITE_DONE ? MQRC_NONE : ReasonForSqlite(rc);
}

template <typename T, size_t N>
MQLONG WriteRow(Database& db, const TableSql& sql, const T& row, bool replace,
                const std::array<Column<T>, N>& columns) {
  Query q = db.Prepare(replace ? sql.upsert.c_str() : sql.insert.c_str());
  BindRow(q, row, columns);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return MQRC_NONE;
  return (rc & 0xff) == SQLITE_CONSTRAINT ? MQRC_OBJECT_ALREADY_EXISTS : ReasonForSqlite(rc);
}

Bytes IdBytes(const uint8_t* id) { return {id, MQ_MSG_ID_LENGTH}; }

// Wall-clock time, shared by every process of the store.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void BindMatch(Query& q, const Match& match) {
  if (match.msg_id) {
    q.BindBlob(2, *match.msg_id);
  } else {
    q.BindNull(2);
  }
  if (match.correl_id) {
    q.BindBlob(3, *match.correl_id);
  } else {
    q.BindNull(3);
  }
}

MQLONG ReadMessage(const Query& q, Message& out) {
  out.id = q.Int(0);
  out.priority = static_cast<MQLONG>(-q.Int(1));
  ByteReader md(q.Blob(2));
  if (!ReadMd(md, out.md)) return MQRC_OBJECT_DAMAGED;
  Bytes body = q.Blob(3);
  out.body.assign(body.begin(), body.end());
  return MQRC_NONE;
}

MQLONG StepMessage(Query& q, Message& out, MQLONG none) {
  int rc = q.Step();
  if (rc == SQLITE_DONE) return none;
  if (rc != SQLITE_ROW) return ReasonForSqlite(rc);
  return ReadMessage(q, out);
}

MQLONG WriteFileDurably(const std::string& path, std::string_view content) {
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return MQRC_RESOURCE_PROBLEM;
  ::fchmod(fd, 0660);
  TakeDirectoryGroup(temp.c_str(), fd);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return MQRC_RESOURCE_PROBLEM;
  }
  return MQRC_NONE;
}

// Makes the root with any folder missing above it; a root that is there is
// left as it is (its mode and group are its owner's choice). 0, or errno.
int MakeRoot(const std::string& path, bool& made) {
  std::error_code ec;
  made = std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  if (made) ::chmod(path.c_str(), 0770);
  return 0;
}

// A queue manager's folder: the root's group when the group may write the
// root, set-group-ID so that the database and the files SQLite makes beside
// it take that group too, and the group may write all of them. 0, or errno.
int MakeQmgrDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0770) != 0) return errno == EEXIST ? 0 : errno;
  TakeDirectoryGroup(path.c_str());
  ::chmod(path.c_str(), 02770);
  return 0;
}

MQLONG CannotMake(const std::string& path, int err, Store::Made* made) {
  if (made != nullptr) made->problem = "cannot make " + path + ": " + std::strerror(err);
  return MQRC_RESOURCE_PROBLEM;
}

// Messages in delivery order (rank is the negated priority), held ones left out.
const std::string& BrowseSql() {
  static const std::string sql =
      "SELECT id, rank, md, body FROM messages WHERE queue = ?1 AND (?2 IS NULL OR msg_id = ?2) AND "
      "(?3 IS NULL OR correl_id = ?3) AND (rank, id) > (?4, ?5) AND id NOT IN (SELECT message_id FROM holds) "
      "ORDER BY rank, id LIMIT 1";
  return sql;
}

const std::string& ByIdSql() {
  static const std::string sql =
      "SELECT id, rank, md, body FROM messages WHERE queue = ?1 AND id = ?2 AND "
      "id NOT IN (SELECT message_id FROM holds)";
  return sql;
}

void BindBrowse(Query& q, std::string_view queue, const Position& after, const Match& match) {
  q.Bind(1, queue).Bind(4, -int64_t{after.priority}).Bind(5, after.id);
  BindMatch(q, match);
}

}  // namespace

Store::~Store() = default;

MQLONG Store::Create(std::string_view name, MQLONG ccsid, Made* made) {
  if (!IsValidName(name)) return MQRC_Q_MGR_NAME_ERROR;
  bool madeRoot = false;
  if (int err = MakeRoot(RootDirectory(), madeRoot); err != 0) return CannotMake(RootDirectory(), err, made);
  if (made != nullptr && madeRoot) made->root = RootDirectory();
  if (int err = MakeQmgrDirectory(QueueManagerDirectory(name)); err != 0) {
    return CannotMake(QueueManagerDirectory(name), err, made);
  }
  std::unique_ptr<Store> store(new Store(std::string(name)));
  MQLONG rc = store->db_.Open(QueueManagerDatabase(name), true);
  if (rc == MQRC_NONE) rc = store->CreateSchema(ccsid);
  if (rc != MQRC_NONE) return rc;
  if (DefaultName().empty()) return SetDefaultName(name);
  return MQRC_NONE;
}

MQLONG Store::CreateSchema(MQLONG ccsid) {
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  MQLONG rc = db_.Exec(kSchema);
  if (rc == MQRC_NONE) rc = db_.Exec(kOpenersSchema);
  if (rc != MQRC_NONE) return rc;
  Query q = db_.Prepare("INSERT INTO qmgr(id, name, ccsid) VALUES(1, ?1, ?2)");
  q.Bind(1, std::string_view(name_)).Bind(2, int64_t{ccsid});
  rc = q.Run();
  if (rc != MQRC_NONE) return rc;
  char version[40];
  std::snprintf(version, sizeof version, "PRAGMA user_version = %d", kSchemaVersion);
  rc = db_.Exec(version);
  if (rc == MQRC_NONE) rc = tx.Commit();
  return rc != MQRC_NONE ? rc : AddMissingColumns();
}

MQLONG Store::AddMissingColumns() {
  auto missing = [&](const AddedColumn& column) {
    Query q = db_.Prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    q.Bind(1, std::string_view(column.table)).Bind(2, std::string_view(column.name));
    return q.Step() != SQLITE_ROW;
  };
  if (std::none_of(std::begin(kAddedColumns), std::end(kAddedColumns), missing)) return MQRC_NONE;
  // Under the write lock, so that of processes opening the store at once
  // only the first adds them.
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  for (const AddedColumn& column : kAddedColumns) {
    if (!missing(column)) continue;
    const std::string sql =
        std::string("ALTER TABLE ") + column.table + " ADD COLUMN " + column.name + " " + column.definition;
    if (MQLONG rc = db_.Exec(sql.c_str()); rc != MQRC_NONE) return rc;
  }
  return tx.Commit();
}

MQLONG Store::Open(std::string_view name, std::unique_ptr<Store>& out) {
  if (!IsValidName(name)) return MQRC_Q_MGR_NAME_ERROR;
  std::string path = QueueManagerDatabase(name);
  if (::access(path.c_str(), F_OK) != 0) return MQRC_Q_MGR_NAME_ERROR;
  std::unique_ptr<Store> store(new Store(std::string(name)));
  MQLONG rc = store->db_.Open(path, false);
  if (rc != MQRC_NONE) return rc;
  {
    Query q = store->db_.Prepare("PRAGMA user_version");
    if (q.Step() != SQLITE_ROW || q.Int(0) != kSchemaVersion) return MQRC_OBJECT_DAMAGED;
  }
  if ((rc = store->db_.Exec(kOpenersSchema)) != MQRC_NONE) return rc;
  if ((rc = store->AddMissingColumns()) != MQRC_NONE) return rc;
  out = std::move(store);
  return MQRC_NONE;
}

MQLONG Store::Remove(std::string_view name) {
  if (!IsValidName(name)) return MQRC_Q_MGR_NAME_ERROR;
  std::string dir = QueueManagerDirectory(name);
  if (::access(QueueManagerDatabase(name).c_str(), F_OK) != 0) return MQRC_Q_MGR_NAME_ERROR;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return MQRC_RESOURCE_PROBLEM;
  if (DefaultName() == name) ::unlink(DefaultQueueManagerFile().c_str());
  return MQRC_NONE;
}

std::string Store::DefaultName() {
  FILE* f = std::fopen(DefaultQueueManagerFile().c_str(), "re");
  if (f == nullptr) return {};
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string name(buf, n);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return IsValidName(name) ? name : std::string();
}

MQLONG Store::SetDefaultName(std::string_view name) {
  if (!IsValidName(name)) return MQRC_Q_MGR_NAME_ERROR;
  return WriteFileDurably(DefaultQueueManagerFile(), std::string(name) + "\n");
}

MQLONG Store::ReadQmgr(QmgrInfo& out) {
  std::lock_guard lock(mutex_);
  Query q = db_.Prepare(
      "SELECT name, ccsid, dead_letter_queue, default_xmit_queue, chad_exit, chad_exit_data, trigger_interval "
      "FROM qmgr");
  int rc = q.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? MQRC_OBJECT_DAMAGED : ReasonForSqlite(rc);
  out.name = q.Text(0);
  out.ccsid = static_cast<MQLONG>(q.Int(1));
  out.dead_letter_queue = q.Text(2);
  out.default_xmit_queue = q.Text(3);
  out.chad_exit = q.Text(4);
  out.chad_exit_data = q.Text(5);
  out.trigger_interval = static_cast<MQLONG>(q.Int(6));
  return MQRC_NONE;
}

MQLONG Store::WriteQmgr(const QmgrInfo& info) {
  std::lock_guard lock(mutex_);
  Query q = db_.Prepare(
      "UPDATE qmgr SET ccsid = ?1, dead_letter_queue = ?2, default_xmit_queue = ?3, chad_exit = ?4, "
      "chad_exit_data = ?5, trigger_interval = ?6");
  q.Bind(1, int64_t{info.ccsid})
      .Bind(2, std::string_view(info.dead_letter_queue))
      .Bind(3, std::string_view(info.default_xmit_queue))
      .Bind(4, std::string_view(info.chad_exit))
      .Bind(5, std::string_view(info.chad_exit_data))
      .Bind(6, int64_t{info.trigger_interval});
  return q.Run();
}

MQLONG Store::FindQueueLocked(std::string_view name, QueueDef& out) {
  return FindRow(db_, QueueSql().select, name, out, kQueueColumns);
}

MQLONG Store::FindQueue(std::string_view name, QueueDef& out) {
  std::lock_guard lock(mutex_);
  return FindQueueLocked(name, out);
}

MQLONG Store::DefineQueue(const QueueDef& def, bool replace) {
  if (!IsValidName(def.name)) return MQRC_OBJECT_NAME_ERROR;
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  QueueDef old;
  if (replace && FindQueueLocked(def.name, old) == MQRC_NONE && old.type != def.type) return MQRC_OBJECT_TYPE_ERROR;
  MQLONG rc = WriteRow(db_, QueueSql(), def, replace, kQueueColumns);
  return rc != MQRC_NONE ? rc : tx.Commit();
}

MQLONG Store::DeleteQueue(std::string_view name, bool purge) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  QueueDef def;
  MQLONG rc = FindQueueLocked(name, def);
  if (rc != MQRC_NONE) return rc;
  Query depth = db_.Prepare("SELECT depth FROM queues WHERE name = ?1");
  depth.Bind(1, name);
  if (depth.Step() == SQLITE_ROW && depth.Int(0) > 0 && !purge) return MQRC_Q_NOT_EMPTY;
  Query messages = db_.Prepare("DELETE FROM messages WHERE queue = ?1");
  messages.Bind(1, name);
  if ((rc = messages.Run()) != MQRC_NONE) return rc;
  Query q = db_.Prepare(QueueSql().remove.c_str());
  q.Bind(1, name);
  if ((rc = q.Run()) != MQRC_NONE) return rc;
  return tx.Commit();
}

MQLONG Store::ListQueues(std::vector<QueueDef>& out) {
  std::lock_guard lock(mutex_);
  return ListRows(db_, QueueSql().list, out, kQueueColumns);
}

MQLONG Store::FindChannel(std::string_view name, ChannelDef& out) {
  std::lock_guard lock(mutex_);
  return FindRow(db_, ChannelSql().select, name, out, kChannelColumns);
}

MQLONG Store::DefineChannel(const ChannelDef& def, bool replace) {
  if (!IsValidName(def.name, MQ_CHANNEL_NAME_LENGTH)) return MQRC_OBJECT_NAME_ERROR;
  if (MQLONG rc = CheckChannelDef(def); rc != MQRC_NONE) return rc;
  std::lock_guard lock(mutex_);
  return WriteRow(db_, ChannelSql(), def, replace, kChannelColumns);
}

// The channel's sequence number goes with it: defined again, it starts
// from 0.
MQLONG Store::DeleteChannel(std::string_view name) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  Query q = db_.Prepare(ChannelSql().remove.c_str());
  q.Bind(1, name);
  MQLONG rc = q.Run();
  if (rc != MQRC_NONE) return rc;
  if (sqlite3_changes(db_.handle()) == 0) return MQRC_UNKNOWN_OBJECT_NAME;
  Query sequence = db_.Prepare("DELETE FROM channel_sequences WHERE channel = ?1");
  sequence.Bind(1, name);
  if ((rc = sequence.Run()) != MQRC_NONE) return rc;
  return tx.Commit();
}

MQLONG Store::ListChannels(std::vector<ChannelDef>& out) {
  std::lock_guard lock(mutex_);
  return ListRows(db_, ChannelSql().list, out, kChannelColumns);
}

MQLONG Store::UseSync(bool full) {
  if (full == full_sync_) return MQRC_NONE;
  MQLONG rc = db_.Exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  if (rc == MQRC_NONE) full_sync_ = full;
  return rc;
}

MQLONG Store::Insert(std::string_view queue, const MQMD& md, Bytes body, int64_t* id) {
  uint8_t md_wire[kMdWireSize];
  ByteWriter w(md_wire, sizeof md_wire);
  if (!WriteMd(w, md)) return MQRC_UNEXPECTED_ERROR;
  Query q = db_.Prepare(
      "INSERT INTO messages(queue, rank, msg_id, correl_id, md, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  q.Bind(1, queue)
      .Bind(2, -int64_t{md.Priority})
      .BindBlob(3, IdBytes(md.MsgId))
      .BindBlob(4, IdBytes(md.CorrelId))
      .BindBlob(5, Bytes(md_wire, sizeof md_wire))
      .BindBlob(6, body);
  MQLONG rc = q.Run();
  if (rc != MQRC_NONE) return rc;
  if (id != nullptr) *id = sqlite3_last_insert_rowid(db_.handle());
  Query depth = db_.Prepare("UPDATE queues SET depth = depth + 1 WHERE name = ?1");
  depth.Bind(1, queue);
  return depth.Run();
}

MQLONG Store::AddInputOpener(std::string_view queue, int64_t& id) {
  ProcessIdentity self = ThisProcess();
  std::lock_guard lock(mutex_);
  // The record means nothing after a crash (its process is gone), so it
  // costs no sync to disk.
  MQLONG rc = UseSync(false);
  if (rc != MQRC_NONE) return rc;
  Query q = db_.Prepare("INSERT INTO openers(queue, pid, started) VALUES(?1, ?2, ?3)");
  q.Bind(1, queue).Bind(2, self.pid).Bind(3, self.started);
  rc = q.Run();
  if (rc == MQRC_NONE) id = sqlite3_last_insert_rowid(db_.handle());
  return rc;
}

MQLONG Store::RemoveInputOpener(int64_t id) {
  std::lock_guard lock(mutex_);
  MQLONG rc = UseSync(false);
  if (rc != MQRC_NONE) return rc;
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  std::string queue;
  {
    Query q = db_.Prepare("SELECT queue FROM openers WHERE id = ?1");
    q.Bind(1, id);
    if (q.Step() == SQLITE_ROW) queue = q.Text(0);
  }
  if ((rc = RemoveInputOpenerLocked(id)) != MQRC_NONE) return rc;
  if (!queue.empty() && (rc = TriggerOnLastClose(queue)) != MQRC_NONE) return rc;
  return tx.Commit();
}

// A server that found the queue empty and closed it may have missed messages
// that arrived in between: as MQ does, the last input close of a FIRST queue
// that still holds messages raises a trigger of its own, at once for
// messages that came after its last trigger message, else (a message its
// program left there) once the trigger interval has passed.
MQLONG Store::TriggerOnLastClose(std::string_view queue) {
  QueueDef def;
  if (FindQueueLocked(queue, def) != MQRC_NONE || def.trigger_type != MQTT_FIRST) return MQRC_NONE;
  MQLONG depth = 0;
  {
    Query q = db_.Prepare("SELECT depth FROM queues WHERE name = ?1");
    q.Bind(1, queue);
    if (q.Step() == SQLITE_ROW) depth = static_cast<MQLONG>(q.Int(0));
  }
  if (depth == 0) return MQRC_NONE;
  bool open = false;
  if (MQLONG rc = OpenForInputLocked(queue, open); rc != MQRC_NONE || open) return rc;
  bool due = false;
  if (MQLONG rc = TriggerDueLocked(queue, true, due); rc != MQRC_NONE || !due) return rc;
  return PutTriggerMessage(def);
}

MQLONG Store::RemoveInputOpenerLocked(int64_t id) {
  Query q = db_.Prepare("DELETE FROM openers WHERE id = ?1");
  q.Bind(1, id);
  return q.Run();
}

MQLONG Store::OpenForInputLocked(std::string_view queue, bool& open) {
  open = false;
  std::vector<int64_t> ended;
  {
    Query q = db_.Prepare("SELECT id, pid, started FROM openers WHERE queue = ?1");
    q.Bind(1, queue);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      if (IsRunning({q.Int(1), q.Int(2)})) {
        open = true;
      } else {
        ended.push_back(q.Int(0));
      }
    }
    if (rc != SQLITE_DONE) return ReasonForSqlite(rc);
  }
  for (int64_t id : ended) {
    if (MQLONG rc = RemoveInputOpenerLocked(id); rc != MQRC_NONE) return rc;
  }
  return MQRC_NONE;
}

MQLONG Store::AvailableDepthLocked(std::string_view queue, MQLONG& depth) {
  Query q = db_.Prepare(
      "SELECT count(*) FROM messages WHERE queue = ?1 AND id NOT IN (SELECT message_id FROM holds)");
  q.Bind(1, queue);
  int rc = q.Step();
  if (rc != SQLITE_ROW) return ReasonForSqlite(rc);
  depth = static_cast<MQLONG>(q.Int(0));
  return MQRC_NONE;
}

// EVERY: each message raises a trigger message. FIRST: the message that gets
// may take first, or one arriving once the trigger interval has passed
// since the last trigger message, raises one, unless a program that has the
// queue open for input serves it.
MQLONG Store::AddTrigger(const QueueDef& def, MQLONG available) {
  if (def.trigger_type == MQTT_EVERY) return PutTriggerMessage(def);
  if (def.trigger_type != MQTT_FIRST) return MQRC_NONE;
  bool due = available == 1;
  if (!due) {
    if (MQLONG rc = TriggerDueLocked(def.name, false, due); rc != MQRC_NONE || !due) return rc;
  }
  bool open = false;
  if (MQLONG rc = OpenForInputLocked(def.name, open); rc != MQRC_NONE || open) return rc;
  return PutTriggerMessage(def);
}

MQLONG Store::TriggerDueLocked(std::string_view queue, bool arrivals, bool& due) {
  due = true;
  int64_t at = 0, last_message = 0;
  {
    Query q = db_.Prepare("SELECT at_ms, last_message FROM triggers WHERE queue = ?1");
    q.Bind(1, queue);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return MQRC_NONE;
    if (rc != SQLITE_ROW) return ReasonForSqlite(rc);
    at = q.Int(0);
    last_message = q.Int(1);
  }
  Query interval = db_.Prepare("SELECT trigger_interval FROM qmgr");
  int rc = interval.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? MQRC_OBJECT_DAMAGED : ReasonForSqlite(rc);
  const int64_t now = NowMs();
  // A clock set back counts as the interval passed.
  if (now < at || now - at >= interval.Int(0)) return MQRC_NONE;
  due = false;
  if (!arrivals) return MQRC_NONE;
  Query newer = db_.Prepare(
      "SELECT 1 FROM messages WHERE queue = ?1 AND id > ?2 AND id NOT IN (SELECT message_id FROM holds) LIMIT 1");
  newer.Bind(1, queue).Bind(2, last_message);
  rc = newer.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ReasonForSqlite(rc);
  due = rc == SQLITE_ROW;
  return MQRC_NONE;
}

MQLONG Store::PutTriggerMessage(const QueueDef& def) {
  QueueDef initq;
  if (FindQueueLocked(def.initiation_queue, initq) != MQRC_NONE || initq.type != MQQT_LOCAL) return MQRC_NONE;
  MQTM tm;
  std::memcpy(tm.StrucId, "TM  ", 4);
  tm.Version = MQTM_VERSION_1;
  SetField(tm.QName, def.name);
  SetField(tm.ProcessName, def.process_name);
  SetField(tm.TriggerData, def.trigger_data);
  tm.ApplType = MQAT_UNIX;
  SetField(tm.ApplId, def.appl_id);
  SetField(tm.EnvData, def.env_data);
  SetField(tm.UserData, def.user_data);
  uint8_t body[kTmWireSize];
  ByteWriter w(body, sizeof body);
  if (!WriteTm(w, tm)) return MQRC_UNEXPECTED_ERROR;
  MQMD md = {MQMD_DEFAULT};
  std::memcpy(md.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH);
  md.Priority = 0;
  md.Persistence = MQPER_NOT_PERSISTENT;
  NewMessageId(md.MsgId);
  Query record = db_.Prepare(
      "INSERT OR REPLACE INTO triggers(queue, at_ms, last_message) "
      "VALUES(?1, ?2, (SELECT coalesce(max(id), 0) FROM messages WHERE queue = ?1))");
  record.Bind(1, std::string_view(def.name)).Bind(2, NowMs());
  if (MQLONG rc = record.Run(); rc != MQRC_NONE) return rc;
  return Insert(initq.name, md, Bytes(body, sizeof body));
}

MQLONG Store::Put(std::string_view queue, const MQMD& md, Bytes body, int64_t* pending,
                  const ChannelCommit* commit) {
  std::lock_guard lock(mutex_);
  MQLONG rc = UseSync(md.Persistence == MQPER_PERSISTENT);
  if (rc != MQRC_NONE) return rc;
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  QueueDef def;
  if ((rc = FindQueueLocked(queue, def)) != MQRC_NONE) return rc;
  if (def.type != MQQT_LOCAL) return MQRC_OBJECT_TYPE_ERROR;
  if (def.inhibit_put == MQQA_PUT_INHIBITED) return MQRC_PUT_INHIBITED;
  if (body.size() > static_cast<size_t>(def.max_msg_length)) return MQRC_MSG_TOO_BIG_FOR_Q;
  Query depth = db_.Prepare("SELECT depth FROM queues WHERE name = ?1");
  depth.Bind(1, queue);
  if (depth.Step() != SQLITE_ROW) return MQRC_OBJECT_DAMAGED;
  MQLONG current = static_cast<MQLONG>(depth.Int(0));
  if (current >= def.max_depth) return MQRC_Q_FULL;
  int64_t id = 0;
  if ((rc = Insert(queue, md, body, &id)) != MQRC_NONE) return rc;
  if (pending != nullptr) {
    Query mark = db_.Prepare("INSERT INTO pending_puts(message_id) VALUES(?1)");
    mark.Bind(1, id);
    if ((rc = HoldLocked(id)) != MQRC_NONE || (rc = mark.Run()) != MQRC_NONE) return rc;
    *pending = id;
  } else if (def.trigger_type != MQTT_NONE) {
    MQLONG available = 0;
    if ((rc = AvailableDepthLocked(queue, available)) != MQRC_NONE) return rc;
    if ((rc = AddTrigger(def, available)) != MQRC_NONE) return rc;
  }
  if (commit != nullptr && (rc = WriteSequenceLocked(commit->channel, commit->sequence)) != MQRC_NONE) return rc;
  return tx.Commit();
}

MQLONG Store::Browse(std::string_view queue, const Position& after, const Match& match, Message& out) {
  std::lock_guard lock(mutex_);
  for (;;) {
    Query q = db_.Prepare(BrowseSql().c_str());
    BindBrowse(q, queue, after, match);
    MQLONG rc = StepMessage(q, out, MQRC_NO_MSG_AVAILABLE);
    if (rc != MQRC_NO_MSG_AVAILABLE || !DropEndedHoldsLocked()) return rc;
  }
}

MQLONG Store::BrowseId(std::string_view queue, int64_t id, Message& out) {
  std::lock_guard lock(mutex_);
  Query q = db_.Prepare(ByIdSql().c_str());
  q.Bind(1, queue).Bind(2, id);
  return StepMessage(q, out, MQRC_NO_MSG_UNDER_CURSOR);
}

MQLONG Store::Get(std::string_view queue, std::optional<int64_t> id, const Match& match,
                  const std::function<Take(Message&)>& take, int64_t* held) {
  std::lock_guard lock(mutex_);
  if (!id) {
    // A read-only look first, so that pollers of an empty queue take no write lock.
    Query probe = db_.Prepare(
        "SELECT 1 FROM messages WHERE queue = ?1 AND (?2 IS NULL OR msg_id = ?2) AND "
        "(?3 IS NULL OR correl_id = ?3) AND id NOT IN (SELECT message_id FROM holds) LIMIT 1");
    probe.Bind(1, queue);
    BindMatch(probe, match);
    int rc = probe.Step();
    if (rc == SQLITE_DONE && !DropEndedHoldsLocked()) return MQRC_NO_MSG_AVAILABLE;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ReasonForSqlite(rc);
  }
  MQLONG rc = UseSync(false);
  if (rc != MQRC_NONE) return rc;
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  Message message;
  {
    Query q = db_.Prepare(id ? ByIdSql().c_str() : BrowseSql().c_str());
    if (id) {
      q.Bind(1, queue).Bind(2, *id);
    } else {
      BindBrowse(q, queue, Position{}, match);
    }
    rc = StepMessage(q, message, id ? MQRC_NO_MSG_UNDER_CURSOR : MQRC_NO_MSG_AVAILABLE);
  }
  if (rc != MQRC_NONE) return rc;
  int64_t message_id = message.id;
  switch (take(message)) {
    case Take::kLeave:
      return tx.Commit();
    case Take::kRemove:
      rc = DeleteLocked(message_id, queue);
      break;
    case Take::kHold:
      if (held == nullptr) return MQRC_UNEXPECTED_ERROR;
      rc = HoldLocked(message_id);
      *held = message_id;
      break;
  }
  return rc != MQRC_NONE ? rc : tx.Commit();
}

MQLONG Store::DeleteLocked(int64_t id, std::string_view queue) {
  Query del = db_.Prepare("DELETE FROM messages WHERE id = ?1");
  del.Bind(1, id);
  MQLONG rc = del.Run();
  if (rc != MQRC_NONE) return rc;
  Query depth = db_.Prepare("UPDATE queues SET depth = depth - 1 WHERE name = ?1");
  depth.Bind(1, queue);
  return depth.Run();
}

MQLONG Store::HoldLocked(int64_t id) {
  ProcessIdentity self = ThisProcess();
  Query q = db_.Prepare("INSERT INTO holds(message_id, pid, started) VALUES(?1, ?2, ?3)");
  q.Bind(1, id).Bind(2, self.pid).Bind(3, self.started);
  return q.Run();
}

MQLONG Store::IsPendingPutLocked(int64_t id, bool& pending) {
  Query q = db_.Prepare("SELECT 1 FROM pending_puts WHERE message_id = ?1");
  q.Bind(1, id);
  int rc = q.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ReasonForSqlite(rc);
  pending = rc == SQLITE_ROW;
  return MQRC_NONE;
}

MQLONG Store::Settle(std::span<const int64_t> ids, bool commit) {
  std::lock_guard lock(mutex_);
  // Committed puts must outlive a crash, as a persistent put does; a get
  // that leaves, or anything backed out, is safe against a killed process.
  bool puts = false;
  for (int64_t id : ids) {
    bool pending = false;
    if (MQLONG rc = IsPendingPutLocked(id, pending); rc != MQRC_NONE) return rc;
    puts = puts || pending;
  }
  MQLONG rc = UseSync(commit && puts);
  if (rc != MQRC_NONE) return rc;
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  for (int64_t id : ids) {
    if ((rc = SettleLocked(id, commit)) != MQRC_NONE) return rc;
  }
  return tx.Commit();
}

MQLONG Store::SettleLocked(int64_t id, bool commit) {
  bool put = false;
  if (MQLONG rc = IsPendingPutLocked(id, put); rc != MQRC_NONE) return rc;
  if (put) return commit ? CommitPutLocked(id) : DropPutLocked(id);
  return commit ? RemoveHeldLocked(id) : BackOutLocked(id);
}

MQLONG Store::RemoveHeldLocked(int64_t id) {
  std::string queue;
  {
    Query q = db_.Prepare("SELECT queue FROM messages WHERE id = ?1");
    q.Bind(1, id);
    if (q.Step() == SQLITE_ROW) queue = q.Text(0);
  }
  MQLONG rc = queue.empty() ? MQRC_NONE : DeleteLocked(id, queue);
  if (rc != MQRC_NONE) return rc;
  Query q = db_.Prepare("DELETE FROM holds WHERE message_id = ?1");
  q.Bind(1, id);
  return q.Run();
}

// The message is back where it was, counted as backed out once more.
MQLONG Store::BackOutLocked(int64_t id) {
  Query hold = db_.Prepare("DELETE FROM holds WHERE message_id = ?1");
  hold.Bind(1, id);
  MQLONG rc = hold.Run();
  if (rc != MQRC_NONE) return rc;
  MQMD md;
  {
    Query q = db_.Prepare("SELECT md FROM messages WHERE id = ?1");
    q.Bind(1, id);
    if (q.Step() != SQLITE_ROW) return MQRC_NONE;  // removed meanwhile (a purged queue)
    ByteReader r(q.Blob(0));
    if (!ReadMd(r, md)) return MQRC_OBJECT_DAMAGED;
  }
  ++md.BackoutCount;
  uint8_t md_wire[kMdWireSize];
  ByteWriter w(md_wire, sizeof md_wire);
  if (!WriteMd(w, md)) return MQRC_UNEXPECTED_ERROR;
  Query q = db_.Prepare("UPDATE messages SET md = ?2 WHERE id = ?1");
  q.Bind(1, id).BindBlob(2, Bytes(md_wire, sizeof md_wire));
  return q.Run();
}

// The message becomes available, and triggers as it would have on its put.
MQLONG Store::CommitPutLocked(int64_t id) {
  Query pending = db_.Prepare("DELETE FROM pending_puts WHERE message_id = ?1");
  pending.Bind(1, id);
  MQLONG rc = pending.Run();
  if (rc == MQRC_NONE) {
    Query hold = db_.Prepare("DELETE FROM holds WHERE message_id = ?1");
    hold.Bind(1, id);
    rc = hold.Run();
  }
  if (rc != MQRC_NONE) return rc;
  std::string queue;
  {
    Query q = db_.Prepare("SELECT queue FROM messages WHERE id = ?1");
    q.Bind(1, id);
    if (q.Step() != SQLITE_ROW) return MQRC_NONE;  // removed meanwhile (a purged queue)
    queue = q.Text(0);
  }
  QueueDef def;
  if (FindQueueLocked(queue, def) != MQRC_NONE || def.trigger_type == MQTT_NONE) return MQRC_NONE;
  MQLONG available = 0;
  if ((rc = AvailableDepthLocked(queue, available)) != MQRC_NONE) return rc;
  return AddTrigger(def, available);
}

MQLONG Store::DropPutLocked(int64_t id) {
  Query pending = db_.Prepare("DELETE FROM pending_puts WHERE message_id = ?1");
  pending.Bind(1, id);
  MQLONG rc = pending.Run();
  return rc != MQRC_NONE ? rc : RemoveHeldLocked(id);
}

bool Store::DropEndedHoldsLocked() {
  std::vector<int64_t> ended;
  {
    Query q = db_.Prepare("SELECT message_id, pid, started FROM holds");
    while (q.Step() == SQLITE_ROW) {
      if (!IsRunning({q.Int(1), q.Int(2)})) ended.push_back(q.Int(0));
    }
  }
  if (ended.empty()) return false;
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return false;
  for (int64_t id : ended) {
    if (SettleLocked(id, false) != MQRC_NONE) return false;
  }
  return tx.Commit() == MQRC_NONE;
}

MQLONG Store::Depth(std::string_view queue, MQLONG& out) {
  std::lock_guard lock(mutex_);
  Query q = db_.Prepare("SELECT depth FROM queues WHERE name = ?1");
  q.Bind(1, queue);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return MQRC_UNKNOWN_OBJECT_NAME;
  if (rc != SQLITE_ROW) return ReasonForSqlite(rc);
  out = static_cast<MQLONG>(q.Int(0));
  return MQRC_NONE;
}

}  // namespace guard::mq
