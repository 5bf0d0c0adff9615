// The message sequence numbers of the channels in the store of their queue
// manager: each end keeps the number of the last message it committed, in
// the transaction that committed it, so that the two ends can tell at the
// next start whether a message in flight arrived.
#include <string_view>

#include "platform/mq/store.h"

namespace guard::mq {
namespace {

const char* const kSequenceSchema = R"sql(
CREATE TABLE IF NOT EXISTS channel_sequences(
  channel TEXT PRIMARY KEY, number INTEGER NOT NULL, transfer INTEGER NOT NULL);
)sql";

}  // namespace

MQLONG Store::UpgradeChannels() {
  std::lock_guard lock(mutex_);
  MQLONG rc = db_.Exec(kSequenceSchema);
  if (rc != MQRC_NONE) return rc;
  bool has_heartbeat = false;
  {
    Query q = db_.Prepare("SELECT 1 FROM pragma_table_info('channels') WHERE name = 'heartbeat_interval'");
    const int step = q.Step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) return ReasonForSqlite(step);
    has_heartbeat = step == SQLITE_ROW;
  }
  if (has_heartbeat) return MQRC_NONE;
  // Two processes may open an old store at once: the second finds the
  // column there once it has the write lock.
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  {
    Query q = db_.Prepare("SELECT 1 FROM pragma_table_info('channels') WHERE name = 'heartbeat_interval'");
    if (q.Step() == SQLITE_ROW) return MQRC_NONE;
  }
  rc = db_.Exec("ALTER TABLE channels ADD COLUMN heartbeat_interval INTEGER NOT NULL DEFAULT 300");
  return rc != MQRC_NONE ? rc : tx.Commit();
}

MQLONG Store::WriteSequenceLocked(std::string_view channel, const ChannelSequence& sequence) {
  Query q = db_.Prepare(
      "INSERT INTO channel_sequences(channel, number, transfer) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(channel) DO UPDATE SET number = excluded.number, transfer = excluded.transfer");
  q.Bind(1, channel).Bind(2, int64_t{sequence.number}).Bind(3, sequence.transfer);
  return q.Run();
}

MQLONG Store::ReadChannelSequence(std::string_view channel, ChannelSequence& out) {
  std::lock_guard lock(mutex_);
  out = ChannelSequence{};
  Query q = db_.Prepare("SELECT number, transfer FROM channel_sequences WHERE channel = ?1");
  q.Bind(1, channel);
  const int step = q.Step();
  if (step == SQLITE_DONE) return MQRC_NONE;
  if (step != SQLITE_ROW) return ReasonForSqlite(step);
  const int64_t number = q.Int(0);
  if (number < 0 || number > UINT32_MAX) return MQRC_OBJECT_DAMAGED;
  out.number = static_cast<uint32_t>(number);
  out.transfer = q.Int(1);
  return MQRC_NONE;
}

MQLONG Store::CommitSent(std::string_view channel, const ChannelSequence& sent, std::string_view queue, bool durable) {
  std::lock_guard lock(mutex_);
  MQLONG rc = UseSync(durable);
  if (rc != MQRC_NONE) return rc;
  Transaction tx(db_);
  if (tx.status() != MQRC_NONE) return tx.status();
  bool there = false;
  {
    Query q = db_.Prepare("SELECT 1 FROM messages WHERE id = ?1 AND queue = ?2");
    q.Bind(1, sent.transfer).Bind(2, queue);
    const int step = q.Step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) return ReasonForSqlite(step);
    there = step == SQLITE_ROW;
  }
  if (there && (rc = DeleteLocked(sent.transfer, queue)) != MQRC_NONE) return rc;
  if ((rc = WriteSequenceLocked(channel, sent)) != MQRC_NONE) return rc;
  return tx.Commit();
}

}  // namespace guard::mq
