// The message sequence numbers of the channels in the store of their queue
// manager: each end keeps the number of the last message it committed, in
// the transaction that committed it, so that the two ends can tell at the
// next start whether a message in flight arrived.
#include <string_view>

#include "platform/mq/store.h"

namespace guard::mq {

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
