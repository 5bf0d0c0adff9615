// The client binding's connections: each MQCONN starts a client-connection
// channel to the server-connection channel named by MQSERVER
// ("CHANNEL/TCP/host(port)"), with the exits the PELORINE_MQ_SCYEXIT,
// _SENDEXIT and _RCVEXIT settings name (their data in _SCYDATA, _SENDDATA
// and _RCVDATA); each MQI call is then one request and one reply on it.
// A connection that breaks answers MQRC_CONNECTION_BROKEN from then on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/channel_session.h"
#include "platform/mq/link.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

struct ClientConnection {
  std::mutex mutex;  // one call at a time on a connection
  std::string qmgr;  // the server's queue manager
  MQLONG max_msg_length = 0;
  Link link;
  std::atomic<bool> stop{false};
  std::unique_ptr<ChannelSession> session;
  bool broken = false;

  // Sends one request and takes its reply (of at most `reply_limit` bytes
  // beside the records); MQRC_CONNECTION_BROKEN when the channel fails.
  MQLONG Call(uint8_t type, Bytes request, std::vector<uint8_t>& reply, size_t reply_limit = 0);
  // Sends a request that has no reply.
  MQLONG Tell(uint8_t type, Bytes request);
  // Ends the channel: the exits terminate and the link closes.
  void End();
};

// The connection behind a handle, held for the length of one call.
struct LockedClient {
  std::shared_ptr<ClientConnection> conn;
  std::unique_lock<std::mutex> lock;
  explicit operator bool() const { return conn != nullptr; }
  ClientConnection* operator->() const { return conn.get(); }
};
LockedClient LockClient(MQHCONN hconn);

}  // namespace guard::mq
