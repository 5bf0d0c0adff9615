// The persistent store of one queue manager: its attributes, queue and
// channel definitions and messages, in one SQLite database shared safely by
// every process that opens it (WAL journal, busy time-out, write
// transactions taken up front).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/mqi.h"
#include "platform/mq/sqlite.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

// Milliseconds between trigger messages for a FIRST queue that holds
// messages already (MQ's TRIGINT): as short as suits an operator waiting on
// a queue with a message stuck at its head, long enough that the stuck
// message never starts its program in a loop.
inline constexpr MQLONG kDefaultTriggerInterval = 60000;

struct QmgrInfo {
  std::string name;
  MQLONG ccsid = 819;
  MQLONG trigger_interval = kDefaultTriggerInterval;
  std::string dead_letter_queue;
  std::string default_xmit_queue;
  std::string chad_exit;  // channel auto-definition exit, "library(entry)"
  std::string chad_exit_data;
};

struct QueueDef {
  std::string name;
  MQLONG type = MQQT_LOCAL;
  MQLONG usage = MQUS_NORMAL;
  MQLONG def_persistence = MQPER_NOT_PERSISTENT;
  MQLONG def_priority = 0;
  MQLONG max_depth = 100000;
  MQLONG max_msg_length = 4 * 1024 * 1024;
  MQLONG inhibit_put = MQQA_PUT_ALLOWED;
  // Remote definitions: where messages put to this name go.
  std::string remote_name;
  std::string remote_qmgr;
  std::string xmit_queue;
  // Triggering: a trigger message goes to the initiation queue naming the
  // program to start.
  MQLONG trigger_type = MQTT_NONE;
  std::string initiation_queue;
  std::string process_name;
  std::string appl_id;
  std::string env_data;
  std::string user_data;
  std::string trigger_data;
};

struct Message {
  int64_t id = 0;
  MQLONG priority = 0;
  MQMD md = {MQMD_DEFAULT};
  std::vector<uint8_t> body;
};

// Place of a browse cursor in delivery order (priority high to low, then
// arrival).
struct Position {
  MQLONG priority = 1000;  // before every message
  int64_t id = 0;
};

// A receiving end's put: the message's sequence number is committed with it.
struct ChannelCommit {
  std::string channel;
  ChannelSequence sequence;
};

// Which messages qualify: a message or correlation id to match, or any.
struct Match {
  std::optional<std::vector<uint8_t>> msg_id;
  std::optional<std::vector<uint8_t>> correl_id;
};

// What a get does with the message it found: leaves it, removes it, or
// holds it for this process.
enum class Take { kLeave, kRemove, kHold };

class PLR_MQ_API Store {
 public:
  // What Create did besides the queue manager, or why it could not.
  struct Made {
    std::string root;      // the root, when it was not there and was made
    std::string problem;   // the folder that could not be made, and why
  };
  // Makes a queue manager under the root, and the root when it is missing;
  // MQRC_OBJECT_ALREADY_EXISTS when it exists. Its folder takes the root's
  // group and is set-group-ID, so that whatever is made in it belongs to
  // that group too and the group's members share the queue manager.
  static MQLONG Create(std::string_view name, MQLONG ccsid, Made* made = nullptr);
  // Opens an existing queue manager; MQRC_Q_MGR_NAME_ERROR when there is none.
  static MQLONG Open(std::string_view name, std::unique_ptr<Store>& out);
  // Removes a queue manager and its messages.
  static MQLONG Remove(std::string_view name);
  // The default queue manager's name, or empty.
  static std::string DefaultName();
  static MQLONG SetDefaultName(std::string_view name);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& name() const { return name_; }

  MQLONG ReadQmgr(QmgrInfo& out);
  MQLONG WriteQmgr(const QmgrInfo& info);

  MQLONG FindQueue(std::string_view name, QueueDef& out);  // MQRC_UNKNOWN_OBJECT_NAME
  MQLONG DefineQueue(const QueueDef& def, bool replace);
  MQLONG DeleteQueue(std::string_view name, bool purge);  // MQRC_Q_NOT_EMPTY
  MQLONG ListQueues(std::vector<QueueDef>& out);

  MQLONG FindChannel(std::string_view name, ChannelDef& out);
  MQLONG DefineChannel(const ChannelDef& def, bool replace);
  MQLONG DeleteChannel(std::string_view name);
  MQLONG ListChannels(std::vector<ChannelDef>& out);

  // Adds a message to a local queue (the descriptor complete: persistence
  // and priority resolved) and, when the queue triggers, a trigger message
  // to its initiation queue, in one transaction; with `commit`, the
  // channel's sequence number in the same. With `pending`, the message is
  // put under syncpoint (its id goes there): no get or browse sees it, and
  // it triggers nothing, until Settle commits it; Settle backing it out, or
  // the end of this process first, removes it.
  MQLONG Put(std::string_view queue, const MQMD& md, Bytes body, int64_t* pending = nullptr,
             const ChannelCommit* commit = nullptr);

  // The last message `channel` committed on this queue manager.
  MQLONG ReadChannelSequence(std::string_view channel, ChannelSequence& out);
  // A sending end's commit: the message `sent.transfer` leaves `queue` (when
  // it is still there) and `sent` becomes the channel's, in one transaction,
  // on the disk before it returns when `durable`.
  MQLONG CommitSent(std::string_view channel, const ChannelSequence& sent, std::string_view queue, bool durable);

  // The first qualifying message after `after`, left on the queue.
  MQLONG Browse(std::string_view queue, const Position& after, const Match& match, Message& out);
  // The message with this id, left on the queue; MQRC_NO_MSG_UNDER_CURSOR when gone.
  MQLONG BrowseId(std::string_view queue, int64_t id, Message& out);
  // Takes the first qualifying message (or the one with `id`): `take` sees
  // it inside the transaction and says what becomes of it. A held message
  // (its id goes to `held`, which kHold needs) is seen by no get or browse
  // until Settle, or until this process has ended, which backs it out.
  MQLONG Get(std::string_view queue, std::optional<int64_t> id, const Match& match,
             const std::function<Take(Message&)>& take, int64_t* held = nullptr);
  // Settles what this process holds, in one transaction. Committed, a held
  // message leaves for good and one put under syncpoint becomes available
  // (and triggers as a put does); backed out, a held message is back in its
  // place with its BackoutCount one higher and one put under syncpoint is
  // gone.
  MQLONG Settle(std::span<const int64_t> ids, bool commit);
  MQLONG ReleaseHeld(int64_t id, bool remove) { return Settle({&id, 1}, remove); }
  MQLONG Depth(std::string_view queue, MQLONG& depth);

  // Records that this process opened `queue` for input, until the record
  // with this id is removed or the process ends.
  MQLONG AddInputOpener(std::string_view queue, int64_t& id);
  // Removes that record; the last input close of a FIRST queue that still
  // holds messages triggers it again.
  MQLONG RemoveInputOpener(int64_t id);

 private:
  explicit Store(std::string name) : name_(std::move(name)) {}
  MQLONG CreateSchema(MQLONG ccsid);
  // Adds the columns a store made by an earlier version lacks.
  MQLONG AddMissingColumns();
  MQLONG WriteSequenceLocked(std::string_view channel, const ChannelSequence& sequence);
  MQLONG UseSync(bool full);
  MQLONG Insert(std::string_view queue, const MQMD& md, Bytes body, int64_t* id = nullptr);
  // The messages of a queue that gets may take (none held).
  MQLONG AvailableDepthLocked(std::string_view queue, MQLONG& depth);
  // Raises what a message arriving on the queue raises, as the
  // `available`-th message gets may take.
  MQLONG AddTrigger(const QueueDef& def, MQLONG available);
  // Whether a FIRST queue that holds messages is due another trigger
  // message: the trigger interval has passed since its last one or, with
  // `arrivals`, a message came after it.
  MQLONG TriggerDueLocked(std::string_view queue, bool arrivals, bool& due);
  MQLONG PutTriggerMessage(const QueueDef& def);
  MQLONG TriggerOnLastClose(std::string_view queue);
  // Whether a running process has `queue` open for input; drops the records
  // of processes that ended without closing it.
  MQLONG OpenForInputLocked(std::string_view queue, bool& open);
  MQLONG RemoveInputOpenerLocked(int64_t id);
  MQLONG FindQueueLocked(std::string_view name, QueueDef& out);
  MQLONG DeleteLocked(int64_t id, std::string_view queue);
  MQLONG HoldLocked(int64_t id);
  MQLONG IsPendingPutLocked(int64_t id, bool& pending);
  MQLONG SettleLocked(int64_t id, bool commit);
  MQLONG RemoveHeldLocked(int64_t id);
  MQLONG BackOutLocked(int64_t id);
  MQLONG CommitPutLocked(int64_t id);
  MQLONG DropPutLocked(int64_t id);
  // Backs out what processes that have ended held; true when there was any.
  bool DropEndedHoldsLocked();

  std::string name_;
  std::mutex mutex_;  // one statement sequence at a time on this connection
  Database db_;
  bool full_sync_ = true;
};

}  // namespace guard::mq
