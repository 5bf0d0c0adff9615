#include "platform/mq/client_connection.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/env/environment.h"
#include "platform/mq/call_outcome.h"
#include "platform/mq/channel_greeting.h"
#include "platform/mq/client_protocol.h"
#include "platform/mq/connection_registry.h"
#include "platform/mq/names.h"

namespace guard::mq {
namespace {

using Registry = ConnectionRegistry<ClientConnection>;

// Room beside the data in the largest reply (an inquiry's arrays, a get's
// records).
constexpr size_t kReplyOverhead = 16 * 1024;

std::string Setting(const char* name) {
  const char* value = env::Get(name);
  return value != nullptr ? value : "";
}

// The client-connection channel from MQSERVER ("CHANNEL/TCP/host(port)")
// and the exit settings beside it; MQRC_Q_MGR_NAME_ERROR when there is none
// or it is malformed.
MQLONG ClientChannel(const std::string& qmgr, ChannelDef& def) {
  const std::string server = Setting("MQSERVER");
  const size_t first = server.find('/');
  const size_t second = first == std::string::npos ? first : server.find('/', first + 1);
  if (second == std::string::npos) return MQRC_Q_MGR_NAME_ERROR;
  std::string transport = server.substr(first + 1, second - first - 1);
  std::transform(transport.begin(), transport.end(), transport.begin(), [](unsigned char c) { return std::toupper(c); });
  def.name = server.substr(0, first);
  def.connection = server.substr(second + 1);
  if (transport != "TCP" || !IsValidName(def.name, MQ_CHANNEL_NAME_LENGTH) ||
      def.connection.find('(') == std::string::npos || !IsLinkAddress(def.connection)) {
    return MQRC_Q_MGR_NAME_ERROR;
  }
  def.type = MQCHT_CLNTCONN;
  def.qmgr = qmgr;
  def.security_exit = Setting("PELORINE_MQ_SCYEXIT");
  def.security_data = Setting("PELORINE_MQ_SCYDATA");
  def.send_exit = Setting("PELORINE_MQ_SENDEXIT");
  def.send_data = Setting("PELORINE_MQ_SENDDATA");
  def.receive_exit = Setting("PELORINE_MQ_RCVEXIT");
  def.receive_data = Setting("PELORINE_MQ_RCVDATA");
  return CheckChannelDef(def) == MQRC_NONE ? MQRC_NONE : MQRC_Q_MGR_NAME_ERROR;
}

// The greeting: the server end refuses a queue manager name that is not
// its own (MQRC_Q_MGR_NAME_ERROR); any other refusal means no queue
// manager is to be had there.
MQLONG Greet(ClientConnection& conn, ChannelDef& def) {
  Hello hello{def.name, MQCHT_CLNTCONN, "", def.qmgr, def.max_segment_length, def.heartbeat_interval};
  Frame frame;
  HelloReply reply;
  if (!conn.link.Send(FrameType::kHello, WriteHello(hello)) || conn.link.Receive(frame, conn.stop, kGreetingWait) != MQRC_NONE ||
      frame.type != FrameType::kHelloReply || !ReadHelloReply(frame.payload, reply)) {
    return MQRC_Q_MGR_NOT_AVAILABLE;
  }
  if (reply.reason != MQRC_NONE) {
    return reply.reason == MQRC_Q_MGR_NAME_ERROR ? MQRC_Q_MGR_NAME_ERROR : MQRC_Q_MGR_NOT_AVAILABLE;
  }
  if (reply.max_segment_length <= 0 || reply.max_segment_length > def.max_segment_length) {
    return MQRC_Q_MGR_NOT_AVAILABLE;
  }
  def.max_segment_length = reply.max_segment_length;
  conn.qmgr = reply.qmgr;
  conn.max_msg_length = reply.max_msg_length;
  return MQRC_NONE;
}

// Set while this thread starts a channel: an exit that calls MQCONN from
// there would otherwise start another one, and so on.
thread_local bool t_starting = false;

MQLONG Connect(const std::string& name, MQHCONN& hconn) {
  if (MQLONG rc = Registry::Instance().ThreadConnection(name, hconn); rc != MQRC_NONE) return rc;
  if (t_starting) return MQRC_Q_MGR_NOT_AVAILABLE;
  t_starting = true;
  struct Started {
    ~Started() { t_starting = false; }
  } started;
  ChannelDef def;
  if (MQLONG rc = ClientChannel(name, def); rc != MQRC_NONE) return rc;
  auto conn = std::make_shared<ClientConnection>();
  if (ConnectLink(def.connection, conn->link) != MQRC_NONE) return MQRC_Q_MGR_NOT_AVAILABLE;
  if (MQLONG rc = Greet(*conn, def); rc != MQRC_NONE) return rc;
  conn->session = std::make_unique<ChannelSession>(def, conn->link, conn->stop, nullptr);
  if (!conn->session->Start(conn->qmgr, conn->qmgr, false)) return MQRC_Q_MGR_NOT_AVAILABLE;
  std::vector<uint8_t> bytes;
  ConnectReply reply;
  // A channel that ends before the connect call is answered was refused
  // (the server's security exit, say): no queue manager is to be had there.
  MQLONG rc = conn->Call(kCallConnect, {}, bytes);
  if (rc == MQRC_NONE && !Decode(bytes, reply)) rc = MQRC_CONNECTION_BROKEN;
  if (rc == MQRC_CONNECTION_BROKEN) rc = MQRC_Q_MGR_NOT_AVAILABLE;
  if (rc == MQRC_NONE) rc = reply.outcome.reason;
  if (rc != MQRC_NONE) {
    conn->End();
    return rc;
  }
  hconn = Registry::Instance().Add(std::move(conn), true);
  return MQRC_NONE;
}

}  // namespace

MQLONG ClientConnection::Call(uint8_t type, Bytes request, std::vector<uint8_t>& reply, size_t reply_limit) {
  if (MQLONG rc = Tell(type, request); rc != MQRC_NONE) return rc;
  uint8_t got = 0;
  if (session->ReceiveSegments(got, reply, kReplyOverhead + reply_limit) != ChannelSession::Got::kData ||
      got != (type | kReplyBit)) {
    End();
    return MQRC_CONNECTION_BROKEN;
  }
  return MQRC_NONE;
}

MQLONG ClientConnection::Tell(uint8_t type, Bytes request) {
  if (broken) return MQRC_CONNECTION_BROKEN;
  if (!session->SendSegments(type, request)) {
    End();
    return MQRC_CONNECTION_BROKEN;
  }
  return MQRC_NONE;
}

void ClientConnection::End() {
  broken = true;
  if (session != nullptr) session->Terminate();
  link = Link();
}

LockedClient LockClient(MQHCONN hconn) {
  LockedClient locked;
  locked.conn = Registry::Instance().Find(hconn);
  if (locked.conn != nullptr) locked.lock = std::unique_lock(locked.conn->mutex);
  return locked;
}

}  // namespace guard::mq

using namespace guard::mq;

extern "C" void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    if (pHconn == nullptr) return MQRC_HCONN_ERROR;
    *pHconn = MQHC_UNUSABLE_HCONN;
    std::string name = pQMgrName == nullptr ? std::string() : FieldText(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    MQLONG rc = Connect(name, h);
    if (rc == MQRC_NONE || rc == MQRC_ALREADY_CONNECTED) *pHconn = h;
    return rc;
  });
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    if (pHconn == nullptr) return MQRC_HCONN_ERROR;
    auto conn = Registry::Instance().Remove(*pHconn);
    if (conn == nullptr) return MQRC_HCONN_ERROR;
    *pHconn = MQHC_UNUSABLE_HCONN;
    std::lock_guard lock(conn->mutex);
    std::vector<uint8_t> bytes;
    Outcome reply;
    MQLONG rc = conn->Call(kCallDisconnect, {}, bytes);
    if (rc == MQRC_NONE) rc = Decode(bytes, reply) ? reply.reason : MQRC_CONNECTION_BROKEN;
    if (!conn->broken) {
      conn->session->Terminate();
      conn->session->Close();
    }
    conn->End();
    return rc;
  });
}
