// Connections of this process to queue managers and the objects they have
// open, behind the MQI handles. A thread has at most one connection made by
// MQCONN: a second MQCONN on that thread to the same queue manager answers
// MQRC_ALREADY_CONNECTED with the same handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mq/mqi.h"
#include "platform/mq/store.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

struct OpenObject {
  MQLONG type = MQOT_Q;
  MQLONG options = 0;
  std::string object_name;  // as opened: the name inquiries are about
  std::string queue;        // the local queue read or written
  // Output bound for another queue manager: `queue` is the transmission
  // queue, these name the destination.
  bool remote = false;
  std::string remote_queue;
  std::string remote_qmgr;
  MQLONG def_persistence = MQPER_NOT_PERSISTENT;
  MQLONG def_priority = 0;
  // Browse cursor: the place reached and the message under it.
  std::optional<Position> cursor;
  // Open for input: the store's record of it, which holds off first-message
  // triggering of the queue for every process.
  std::optional<int64_t> input_opener;
};

struct Connection {
  Connection() = default;
  ~Connection();  // handles still open are closed
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::mutex mutex;  // one call at a time on a connection
  std::unique_ptr<Store> store;
  std::string qmgr;
  MQLONG ccsid = 0;
  bool agent_owned = false;  // the channel agent's own: exits may use it, never end it
  std::map<MQHOBJ, OpenObject> objects;
  MQHOBJ next_object = 1;
};

// The connection behind a handle, or null.
std::shared_ptr<Connection> FindConnection(MQHCONN hconn);

// A connection held for the length of one call.
struct LockedConnection {
  std::shared_ptr<Connection> conn;
  std::unique_lock<std::mutex> lock;
  explicit operator bool() const { return conn != nullptr; }
  Connection* operator->() const { return conn.get(); }
  // The object behind a handle of this connection, or null.
  OpenObject* Object(MQHOBJ hobj) const;
};
LockedConnection LockConnection(MQHCONN hconn);

// Completion code that goes with a reason: warnings for the reasons that
// report a call that did its work.
MQLONG CompletionFor(MQLONG reason);

// Runs the body of one MQI call, turns its reason into the completion code
// and reason, and keeps every exception inside.
void RunCall(PMQLONG pCompCode, PMQLONG pReason, const std::function<MQLONG()>& body);

// The channel agent connects each of its threads to its queue manager here:
// the exits it calls on that thread then get this handle with
// MQRC_ALREADY_CONNECTED from MQCONN, and MQDISC refuses it.
PLR_MQ_API MQLONG ConnectForAgent(std::string_view qmgr, MQHCONN& out);
PLR_MQ_API void DisconnectAgent(MQHCONN hconn);

}  // namespace guard::mq
