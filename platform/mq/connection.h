// Connections of this process to queue managers and the objects they have
// open, behind the MQI handles (platform/mq/connection_registry.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mq/call_outcome.h"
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
  // A client's connection, served by a server-connection end: the user its
  // messages carry (the channel's MCA user), and gets that hold the message
  // they take until the client confirms it arrived.
  std::string user;
  bool hold_gets = false;
  std::optional<int64_t> held;
  // The unit of work: messages got and put under syncpoint, held in the
  // store until MQCMIT or MQBACK.
  std::vector<int64_t> unit_of_work;
  // The channel agent's receiving end: the sequence number that the next
  // put commits with the message it stores.
  std::optional<ChannelCommit> channel_commit;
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

// A connection for a client of a server-connection end: bound to no
// thread, its puts carry `user`, its gets hold what they take.
MQLONG ConnectForClient(std::string_view qmgr, const std::string& user, MQHCONN& out);

// Commits or backs out the connection's unit of work. A commit that fails
// backs out: MQRC_BACKED_OUT.
MQLONG EndUnitOfWork(Connection& conn, bool commit);

// Whether a client's connection holds the message its last get took.
bool Holding(MQHCONN hconn);
// Removes the held message for good (the client has it) or backs it out.
MQLONG SettleHeld(MQHCONN hconn, bool remove);

// MQGET with the data delivered through `place`, asked for room for the
// bytes it copies; `buffer` stands for the caller's pointer in the checks.
MQLONG GetThrough(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQGMO* gmo, MQLONG length, const void* buffer,
                  MQLONG* data_length, const std::function<uint8_t*(size_t)>& place);

// The channel agent connects each of its threads to its queue manager here:
// the exits it calls on that thread then get this handle with
// MQRC_ALREADY_CONNECTED from MQCONN, and MQDISC refuses it.
PLR_MQ_API MQLONG ConnectForAgent(std::string_view qmgr, MQHCONN& out);
PLR_MQ_API void DisconnectAgent(MQHCONN hconn);
// Until `commit` is reset, a put on the agent's connection that stores a
// message commits it as the channel's; the first that does takes it.
void CommitWithNextPut(MQHCONN hconn, std::optional<ChannelCommit> commit);

}  // namespace guard::mq
