#include "platform/mq/channel_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mq/channel_definition.h"
#include "platform/mq/channel_exit.h"
#include "platform/mq/connection.h"
#include "platform/mq/names.h"
#include "platform/mq/records.h"
#include "platform/mq/segments.h"
#include "platform/mq/settings.h"
#include "platform/mq/store.h"
#include "platform/mq/wait.h"

namespace guard::mq {
namespace {

constexpr uint32_t kProtocolVersion = 1;
constexpr size_t kSecurityBufferSize = 64 * 1024;
constexpr MQLONG kWaitSliceMs = 200;
constexpr size_t kReplySize = 8;  // completion code and reason

void Say(const std::string& channel, const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "plr_mqagent: channel %s: %s\n", channel.c_str(), text.c_str());
}

bool Starts(MQLONG type) { return type == MQCHT_SENDER || type == MQCHT_CLUSSDR || type == MQCHT_CLNTCONN; }

MQLONG PartnerType(MQLONG type) {
  switch (type) {
    case MQCHT_SENDER:
      return MQCHT_RECEIVER;
    case MQCHT_CLUSSDR:
      return MQCHT_CLUSRCVR;
    case MQCHT_CLNTCONN:
      return MQCHT_SVRCONN;
    default:
      return -1;
  }
}

bool IsClientChannel(MQLONG type) { return type == MQCHT_CLNTCONN || type == MQCHT_SVRCONN; }

// A connection name without an address form names a queue manager here.
bool NamesLocalQmgr(const std::string& connection) {
  return connection.find('(') == std::string::npos && connection.find('/') == std::string::npos &&
         IsValidName(connection);
}

std::vector<uint8_t> Reply(MQLONG cc, MQLONG reason, Bytes rest = {}) {
  std::vector<uint8_t> out(kReplySize + rest.size());
  ByteWriter w(out);
  w.WriteI32(cc);
  w.WriteI32(reason);
  w.WriteBytes(rest);
  return out;
}

std::vector<uint8_t> NumberPayload(MQLONG n) {
  std::vector<uint8_t> out(4);
  StoreBe32(out.data(), static_cast<uint32_t>(n));
  return out;
}

std::string ResponseText(MQLONG response) { return "response " + std::to_string(response); }

struct Hello {
  std::string channel;
  MQLONG type = 0;
  std::string qmgr;
  std::string target_qmgr;  // client connections: the queue manager asked for
};

std::vector<uint8_t> WriteHello(const Hello& h) {
  std::vector<uint8_t> out(4 + MQ_CHANNEL_NAME_LENGTH + 4 + 2 * MQ_Q_MGR_NAME_LENGTH);
  ByteWriter w(out);
  w.WriteU32(kProtocolVersion);
  w.WriteFixed(h.channel, MQ_CHANNEL_NAME_LENGTH);
  w.WriteI32(h.type);
  w.WriteFixed(h.qmgr, MQ_Q_MGR_NAME_LENGTH);
  w.WriteFixed(h.target_qmgr, MQ_Q_MGR_NAME_LENGTH);
  return out;
}

bool ReadHello(Bytes payload, Hello& h) {
  ByteReader r(payload);
  uint32_t version = 0;
  char channel[MQ_CHANNEL_NAME_LENGTH], qmgr[MQ_Q_MGR_NAME_LENGTH], target[MQ_Q_MGR_NAME_LENGTH];
  if (!r.ReadU32(version) || version != kProtocolVersion || !r.ReadBytes(channel, sizeof channel) ||
      !r.ReadI32(h.type) || !r.ReadBytes(qmgr, sizeof qmgr) || !r.ReadBytes(target, sizeof target) || !r.empty()) {
    return false;
  }
  h.channel = FieldText(channel);
  h.qmgr = FieldText(qmgr);
  h.target_qmgr = FieldText(target);
  return true;
}

std::vector<uint8_t> WriteHelloReply(MQLONG reason, const std::string& qmgr, const ChannelDef* def) {
  std::vector<uint8_t> out(4 + MQ_Q_MGR_NAME_LENGTH + 1 + 4096);
  ByteWriter w(out);
  w.WriteI32(reason);
  w.WriteFixed(qmgr, MQ_Q_MGR_NAME_LENGTH);
  w.WriteU8(def != nullptr ? 1 : 0);
  if (def != nullptr) WriteChannelDef(w, *def);
  out.resize(w.written());
  return out;
}

// The message of a dead-letter or delivery put: body and descriptor.
MQLONG PutWithContext(MQHCONN hconn, const std::string& queue, const std::string& qmgr, MQMD md, Bytes body) {
  MQOD od = {MQOD_DEFAULT};
  SetField(od.ObjectName, queue);
  SetField(od.ObjectQMgrName, qmgr);
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_SET_ALL_CONTEXT;
  MQLONG cc, reason;
  MQPUT1(hconn, &od, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<uint8_t*>(body.data()), &cc, &reason);
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

// One end of a running channel.
class ChannelEnd {
 public:
  ChannelEnd(std::string qmgr, std::string partner, ChannelDef def, Link& link, const std::atomic<bool>& stop)
      : qmgr_(std::move(qmgr)), partner_(std::move(partner)), def_(std::move(def)), link_(link), stop_(stop) {}

  ChannelResult Run(bool starting) {
    if (Store::Open(qmgr_, store_) != MQRC_NONE || store_->ReadQmgr(qmgr_info_) != MQRC_NONE) {
      Fail("cannot open queue manager " + qmgr_);
      return result_;
    }
    MQLONG rc = ConnectForAgent(qmgr_, hconn_);
    if (rc != MQRC_NONE) {
      Fail("cannot connect to " + qmgr_ + ": reason " + std::to_string(rc));
      return result_;
    }
    bool ok = Prepare() && Initialise() && Secure(!starting) && Transfer(starting);
    Terminate();
    DisconnectAgent(hconn_);
    result_.ok = ok;
    if (ok) Say(def_.name, "ended normally after " + std::to_string(result_.messages) + " message(s)");
    return result_;
  }

 private:
  enum ExitSlot { kSecurity, kMessage, kSend, kReceive };
  enum class Got { kRequest, kClosed, kFailed };

  bool Fail(const std::string& why, bool tell_partner = true) {
    result_.detail = why;
    Say(def_.name, why);
    if (tell_partner && link_.connected()) link_.Send(FrameType::kAbort, NumberPayload(MQRC_UNEXPECTED_ERROR));
    return false;
  }

  bool Close() {
    result_.detail = "closed";
    link_.Send(FrameType::kClose, NumberPayload(MQRC_NONE));
    return true;
  }

  // The next frame; false (with the end recorded) when there is none.
  bool Next(Frame& frame) {
    MQLONG rc = link_.Receive(frame, stop_);
    if (rc == MQRC_NO_MSG_AVAILABLE) {
      frame.type = FrameType::kClose;
      Close();
      result_.detail = "stopped";
      return true;
    }
    if (rc != MQRC_NONE) return Fail("the connection to the partner was lost", false);
    if (frame.type == FrameType::kAbort) return Fail("the partner end failed", false);
    return true;
  }

  bool Prepare() {
    cd_ = MakeChannelDefinition(def_, qmgr_);
    struct Wanted {
      ExitSlot slot;
      const std::string& name;
      const std::string& data;
      MQLONG id;
    };
    const Wanted wanted[] = {
        {kSecurity, def_.security_exit, def_.security_data, MQXT_CHANNEL_SEC_EXIT},
        {kMessage, def_.message_exit, def_.message_data, MQXT_CHANNEL_MSG_EXIT},
        {kSend, def_.send_exit, def_.send_data, MQXT_CHANNEL_SEND_EXIT},
        {kReceive, def_.receive_exit, def_.receive_data, MQXT_CHANNEL_RCV_EXIT},
    };
    bool client = IsClientChannel(def_.type);
    for (const auto& w : wanted) {
      if (w.name.empty()) continue;
      if (client && w.slot == kMessage) return Fail("a client channel runs no message exit");
      if (!client && (w.slot == kSend || w.slot == kReceive)) {
        return Fail("send and receive exits run on client channels only");
      }
      std::string error;
      exits_[w.slot] = ChannelExit::Load(w.name, w.id, w.data, error);
      if (exits_[w.slot] == nullptr) return Fail("cannot load exit " + w.name + ": " + error);
      MQCXP& p = exits_[w.slot]->parameters();
      p.MaxSegmentLength = def_.max_segment_length;
      SetField(p.PartnerName, partner_);
    }
    return true;
  }

  bool Initialise() {
    for (auto& exit : exits_) {
      if (exit == nullptr) continue;
      auto r = exit->Call(*cd_, MQXR_INIT, {});
      if (r.response != MQXCC_OK) return Fail("exit " + exit->name() + " did not start: " + ResponseText(r.response));
    }
    if (exits_[kSend] != nullptr && exits_[kSend]->active()) exit_space_ = exits_[kSend]->parameters().ExitSpace;
    if (IsClientChannel(def_.type) &&
        (exit_space_ < 0 || kSegmentHeader + static_cast<size_t>(exit_space_) >= static_cast<size_t>(def_.max_segment_length))) {
      return Fail("no room in a segment of " + std::to_string(def_.max_segment_length) + " bytes beside " +
                  std::to_string(exit_space_) + " bytes of exit space");
    }
    return true;
  }

  void Terminate() {
    for (auto& exit : exits_) {
      if (exit != nullptr && exit->active()) exit->Call(*cd_, MQXR_TERM, {});
    }
  }

  // Calls an exit on data; false (channel closing) unless it answered OK
  // with data inside its buffers. `suppressed` receives whether it asked to
  // suppress the function, when the caller can handle that.
  bool Through(ExitSlot slot, MQLONG reason, Bytes data, size_t capacity, Bytes& out, bool* suppressed = nullptr) {
    out = data;
    ChannelExit* exit = exits_[slot].get();
    if (exit == nullptr || !exit->active()) return true;
    auto r = exit->Call(*cd_, reason, data, capacity);
    if (!r.valid) return Fail("exit " + exit->name() + " gave a data length outside its buffer");
    if (suppressed != nullptr && r.response == MQXCC_SUPPRESS_FUNCTION) {
      *suppressed = true;
      return true;
    }
    if (r.response != MQXCC_OK) return Fail("exit " + exit->name() + " closed the channel: " + ResponseText(r.response));
    out = r.output;
    return true;
  }

  // The security exchange. The answering end initiates; each message a
  // security exit sends is answered by the partner's exit, or by "done"
  // when the partner has finished, which the exit then sees as an empty
  // message.
  bool Secure(bool initiator) {
    ChannelExit* exit = exits_[kSecurity] != nullptr && exits_[kSecurity]->active() ? exits_[kSecurity].get() : nullptr;
    Frame frame;
    ChannelExit::Result r;
    if (initiator) {
      if (exit == nullptr) return link_.Send(FrameType::kSecurityDone, {}) || Fail("connection lost", false);
      r = exit->Call(*cd_, MQXR_INIT_SEC, {}, kSecurityBufferSize);
    } else {
      if (!Next(frame)) return false;
      if (frame.type == FrameType::kSecurityDone) return exit == nullptr || Finish(*exit);
      if (frame.type != FrameType::kSecurity) return Fail("expected the security exchange");
      if (exit == nullptr) return link_.Send(FrameType::kSecurityDone, {}) || Fail("connection lost", false);
      r = exit->Call(*cd_, MQXR_SEC_MSG, frame.payload, std::max(frame.payload.size(), kSecurityBufferSize));
    }
    for (;;) {
      if (!r.valid) return Fail("security exit gave a data length outside its buffer");
      if (r.response == MQXCC_OK) return link_.Send(FrameType::kSecurityDone, {}) || Fail("connection lost", false);
      if (r.response != MQXCC_SEND_AND_REQUEST_SEC_MSG && r.response != MQXCC_SEND_SEC_MSG) {
        return Fail("security exit closed the channel: " + ResponseText(r.response));
      }
      if (!link_.Send(FrameType::kSecurity, r.output)) return Fail("connection lost", false);
      if (!Next(frame)) return false;
      if (frame.type == FrameType::kSecurityDone) return Finish(*exit);
      if (frame.type != FrameType::kSecurity) return Fail("unexpected frame in the security exchange");
      r = exit->Call(*cd_, MQXR_SEC_MSG, frame.payload, std::max(frame.payload.size(), kSecurityBufferSize));
    }
  }

  // The partner has finished the exchange: the exit sees an empty message
  // and must accept the end.
  bool Finish(ChannelExit& exit) {
    auto r = exit.Call(*cd_, MQXR_SEC_MSG, {}, kSecurityBufferSize);
    if (r.response == MQXCC_OK) return true;
    return Fail("security exit did not accept the end of the exchange: " + ResponseText(r.response));
  }

  bool Transfer(bool starting) {
    switch (def_.type) {
      case MQCHT_SENDER:
      case MQCHT_CLUSSDR:
        return SendMessages();
      case MQCHT_RECEIVER:
      case MQCHT_CLUSRCVR:
        return ReceiveMessages();
      default:
        return starting ? RunClient() : RunServer();
    }
  }

  // --- message channels ------------------------------------------------

  // Waits for the first message of a queue: MQRC_NO_MSG_AVAILABLE when the
  // disconnect interval passed without one.
  MQLONG NextOnQueue(const std::string& queue, Message& message) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(def_.disc_interval);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      MQLONG slice = static_cast<MQLONG>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
      MQLONG rc = RetryWhile(
          MQRC_NO_MSG_AVAILABLE, slice, [&] { return store_->Browse(queue, Position{}, Match{}, message); }, &stop_);
      if (rc != MQRC_NO_MSG_AVAILABLE || stop_.load() || Clock::now() >= deadline) return rc;
    }
  }

  MQLONG Remove(const std::string& queue, int64_t id) {
    return store_->Get(queue, id, Match{}, [](Message&) { return true; });
  }

  MQLONG DeadLetter(const MQMD& md, Bytes body, MQLONG reason) {
    if (qmgr_info_.dead_letter_queue.empty()) return reason;
    MQLONG rc = PutWithContext(hconn_, qmgr_info_.dead_letter_queue, "", md, body);
    if (rc == MQRC_NONE) Say(def_.name, "a message went to the dead-letter queue: reason " + std::to_string(reason));
    return rc == MQRC_NONE ? MQRC_NONE : reason;
  }

  bool SendMessages() {
    QueueDef xmitq;
    if (store_->FindQueue(def_.xmit_queue, xmitq) != MQRC_NONE || xmitq.type != MQQT_LOCAL ||
        xmitq.usage != MQUS_TRANSMISSION) {
      return Fail("no transmission queue '" + def_.xmit_queue + "'");
    }
    for (;;) {
      Message message;
      MQLONG rc = NextOnQueue(xmitq.name, message);
      if (rc == MQRC_NO_MSG_AVAILABLE) return Close();
      if (rc != MQRC_NONE) return Fail("transmission queue: reason " + std::to_string(rc));
      if (!SendOne(xmitq.name, message)) return false;
    }
  }

  bool SendOne(const std::string& xmitq, const Message& message) {
    MQXQH xqh;
    ByteReader header(message.body);
    if (!ReadXqh(header, xqh)) return Fail("a message on the transmission queue has no transmission header");
    Bytes payload;
    bool suppressed = false;
    if (!Through(kMessage, MQXR_MSG, message.body, message.body.size(), payload, &suppressed)) return false;
    if (suppressed) {
      MQLONG rc = DeadLetter(FromMd1(xqh.MsgDesc), header.rest(), MQRC_SUPPRESSED_BY_EXIT);
      if (rc != MQRC_NONE) return Fail("the message exit suppressed a message and there is no dead-letter queue");
      return Remove(xmitq, message.id) == MQRC_NONE || Fail("cannot remove a message from the transmission queue");
    }
    std::vector<uint8_t> tampered;
    if (auto flip = TestFlipOffset(); flip && *flip < payload.size()) {
      tampered.assign(payload.begin(), payload.end());
      tampered[*flip] ^= 0x01;
      payload = tampered;
    }
    if (!link_.Send(FrameType::kMessage, payload)) return Fail("the connection to the partner was lost", false);
    Frame reply;
    if (!Next(reply)) return false;
    uint32_t reason = 0;
    ByteReader r(reply.payload);
    if (reply.type != FrameType::kMessageReply || !r.ReadU32(reason)) return Fail("no delivery report from the partner");
    if (reason != MQRC_NONE) return Fail("the partner could not deliver a message: reason " + std::to_string(reason));
    if (Remove(xmitq, message.id) != MQRC_NONE) return Fail("cannot remove a message from the transmission queue");
    ++result_.messages;
    return true;
  }

  bool ReceiveMessages() {
    for (;;) {
      Frame frame;
      if (!Next(frame)) return false;
      if (frame.type == FrameType::kClose) return true;
      if (frame.type != FrameType::kMessage) return Fail("unexpected frame on a message channel");
      if (!ReceiveOne(frame.payload)) return false;
    }
  }

  // Puts a message that arrived with its transmission header.
  MQLONG Deliver(Bytes data) {
    MQXQH xqh;
    ByteReader r(data);
    if (!ReadXqh(r, xqh)) return MQRC_FORMAT_ERROR;
    MQMD md = FromMd1(xqh.MsgDesc);
    MQLONG rc = PutWithContext(hconn_, FieldText(xqh.RemoteQName), FieldText(xqh.RemoteQMgrName), md, r.rest());
    return rc == MQRC_NONE ? rc : DeadLetter(md, r.rest(), rc);
  }

  bool ReceiveOne(Bytes payload) {
    Bytes data;
    bool suppressed = false;
    if (!Through(kMessage, MQXR_MSG, payload, payload.size(), data, &suppressed)) return false;
    MQLONG reason = MQRC_NONE;
    if (suppressed) {
      MQXQH xqh;
      ByteReader r(payload);
      reason = ReadXqh(r, xqh) ? DeadLetter(FromMd1(xqh.MsgDesc), r.rest(), MQRC_SUPPRESSED_BY_EXIT) : MQRC_FORMAT_ERROR;
    } else {
      reason = Deliver(data);
    }
    if (!link_.Send(FrameType::kMessageReply, NumberPayload(reason))) return Fail("the connection was lost", false);
    if (reason != MQRC_NONE) {
      Say(def_.name, "a message could not be delivered: reason " + std::to_string(reason));
    } else {
      ++result_.messages;
    }
    return true;
  }

  // --- client channels ---------------------------------------------------

  size_t RequestLimit() const { return static_cast<size_t>(def_.max_msg_length) + kXqhWireSize + kMdWireSize + 64; }

  bool SendSegments(uint8_t type, Bytes payload) {
    const size_t max = static_cast<size_t>(def_.max_segment_length);
    const size_t room = max - kSegmentHeader - static_cast<size_t>(exit_space_);
    for (const auto& segment : MakeSegments(type, payload, room)) {
      Bytes out;
      if (!Through(kSend, MQXR_XMIT, segment, max, out)) return false;
      if (out.size() > max) return Fail("the send exit made a segment longer than " + std::to_string(max) + " bytes");
      if (!link_.Send(FrameType::kSegment, out)) return Fail("the connection to the partner was lost", false);
    }
    return true;
  }

  Got ReceiveSegments(uint8_t& type, std::vector<uint8_t>& payload) {
    SegmentAssembler assembler(RequestLimit());
    while (!assembler.complete()) {
      Frame frame;
      if (!Next(frame)) return Got::kFailed;
      if (frame.type == FrameType::kClose) return Got::kClosed;
      if (frame.type != FrameType::kSegment) {
        Fail("unexpected frame on a client channel");
        return Got::kFailed;
      }
      Bytes plain;
      size_t capacity = std::max(frame.payload.size(), static_cast<size_t>(def_.max_segment_length));
      if (!Through(kReceive, MQXR_XMIT, frame.payload, capacity, plain)) return Got::kFailed;
      if (!assembler.Add(plain)) {
        Fail("a malformed transmission segment arrived");
        return Got::kFailed;
      }
    }
    type = assembler.type();
    payload = assembler.payload();
    return Got::kRequest;
  }

  // Sends a request and waits for its reply of type `expected`; the reply's
  // completion code and reason are read off its front.
  bool Request(uint8_t type, Bytes payload, uint8_t expected, MQLONG& cc, MQLONG& reason, std::vector<uint8_t>& rest) {
    if (!SendSegments(type, payload)) return false;
    uint8_t got = 0;
    std::vector<uint8_t> reply;
    Got outcome = ReceiveSegments(got, reply);
    if (outcome == Got::kFailed) return false;
    ByteReader r(reply);
    if (outcome != Got::kRequest || got != expected || !r.ReadI32(cc) || !r.ReadI32(reason)) {
      return Fail("the server end gave no proper reply");
    }
    rest.assign(r.rest().begin(), r.rest().end());
    return true;
  }

  bool RunClient() {
    MQLONG cc, reason;
    std::vector<uint8_t> rest;
    std::vector<uint8_t> name(MQ_Q_MGR_NAME_LENGTH);
    SetField(reinterpret_cast<char*>(name.data()), name.size(), def_.qmgr);
    if (!Request(kSegConnect, name, kSegConnectReply, cc, reason, rest)) return false;
    if (cc == MQCC_FAILED) return Fail("the server refused the connection: reason " + std::to_string(reason));
    if (!def_.xmit_queue.empty() && !PutThroughServer()) return false;
    if (!def_.get_queue.empty() && !GetThroughServer()) return false;
    if (!Request(kSegDisconnect, {}, kSegDisconnectReply, cc, reason, rest)) return false;
    return Close();
  }

  bool PutThroughServer() {
    for (;;) {
      Message message;
      MQLONG rc = NextOnQueue(def_.xmit_queue, message);
      if (rc == MQRC_NO_MSG_AVAILABLE) return true;
      if (rc != MQRC_NONE) return Fail("queue " + def_.xmit_queue + ": reason " + std::to_string(rc));
      MQLONG cc, reason;
      std::vector<uint8_t> rest;
      if (!Request(kSegPut, message.body, kSegPutReply, cc, reason, rest)) return false;
      if (cc == MQCC_FAILED) return Fail("the server could not put a message: reason " + std::to_string(reason));
      if (Remove(def_.xmit_queue, message.id) != MQRC_NONE) return Fail("cannot remove a sent message");
      ++result_.messages;
    }
  }

  // Takes the server queue's messages into the local queue of the same
  // name; each is removed at the server only once it is stored here.
  bool GetThroughServer() {
    uint32_t confirm = 0;
    for (;;) {
      std::vector<uint8_t> request(MQ_Q_NAME_LENGTH + 4);
      ByteWriter w(request);
      w.WriteFixed(def_.get_queue, MQ_Q_NAME_LENGTH);
      w.WriteU32(confirm);
      MQLONG cc, reason;
      std::vector<uint8_t> rest;
      if (!Request(kSegGet, request, kSegGetReply, cc, reason, rest)) return false;
      if (reason == MQRC_NO_MSG_AVAILABLE) return true;
      if (cc == MQCC_FAILED) return Fail("the server could not get a message: reason " + std::to_string(reason));
      MQMD md;
      ByteReader r(rest);
      if (!ReadMd(r, md)) return Fail("a malformed message came from the server");
      MQLONG rc = PutWithContext(hconn_, def_.get_queue, "", md, r.rest());
      if (rc != MQRC_NONE) return Fail("cannot store a message from the server: reason " + std::to_string(rc));
      ++result_.messages;
      confirm = 1;
    }
  }

  bool RunServer() {
    int64_t pending = 0;  // the message sent to the client (ids start at 1), removed once it confirms
    std::string pending_queue;
    for (;;) {
      uint8_t type = 0;
      std::vector<uint8_t> request;
      Got outcome = ReceiveSegments(type, request);
      if (outcome == Got::kClosed) return true;
      if (outcome == Got::kFailed) return false;
      std::vector<uint8_t> reply;
      uint8_t reply_type = 0;
      switch (type) {
        case kSegConnect: {
          std::string wanted = FieldText(reinterpret_cast<const char*>(request.data()),
                                         std::min(request.size(), size_t{MQ_Q_MGR_NAME_LENGTH}));
          bool ours = wanted.empty() || wanted == qmgr_;
          reply = Reply(ours ? MQCC_OK : MQCC_FAILED, ours ? MQRC_NONE : MQRC_Q_MGR_NAME_ERROR);
          reply_type = kSegConnectReply;
          break;
        }
        case kSegPut: {
          MQLONG rc = Deliver(request);
          reply = Reply(rc == MQRC_NONE ? MQCC_OK : MQCC_FAILED, rc);
          if (rc == MQRC_NONE) ++result_.messages;
          reply_type = kSegPutReply;
          break;
        }
        case kSegGet:
          reply = ServeGet(request, pending, pending_queue);
          reply_type = kSegGetReply;
          break;
        case kSegDisconnect:
          reply = Reply(MQCC_OK, MQRC_NONE);
          reply_type = kSegDisconnectReply;
          break;
        default:
          return Fail("unexpected segment type " + std::to_string(type));
      }
      if (!SendSegments(reply_type, reply)) return false;
    }
  }

  std::vector<uint8_t> ServeGet(Bytes request, int64_t& pending, std::string& pending_queue) {
    ByteReader r(request);
    char name[MQ_Q_NAME_LENGTH];
    uint32_t confirm = 0;
    if (!r.ReadBytes(name, sizeof name) || !r.ReadU32(confirm)) return Reply(MQCC_FAILED, MQRC_FORMAT_ERROR);
    if (confirm != 0 && pending != 0) {
      MQLONG rc = Remove(pending_queue, pending);
      if (rc != MQRC_NONE && rc != MQRC_NO_MSG_UNDER_CURSOR) return Reply(MQCC_FAILED, rc);
      ++result_.messages;
    }
    pending = 0;
    pending_queue = FieldText(name);
    Message message;
    MQLONG rc = store_->Browse(pending_queue, Position{}, Match{}, message);
    if (rc != MQRC_NONE) return Reply(MQCC_FAILED, rc);
    std::vector<uint8_t> rest(kMdWireSize + message.body.size());
    ByteWriter w(rest);
    WriteMd(w, message.md);
    w.WriteBytes(message.body);
    pending = message.id;
    return Reply(MQCC_OK, MQRC_NONE, rest);
  }

  std::string qmgr_;
  std::string partner_;
  ChannelDef def_;
  Link& link_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<Store> store_;
  QmgrInfo qmgr_info_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  std::unique_ptr<MQCD> cd_;  // the one definition of this end, shared by its exits
  std::array<std::unique_ptr<ChannelExit>, 4> exits_;
  MQLONG exit_space_ = 0;
  ChannelResult result_;
};

ChannelResult Failed(const std::string& channel, const std::string& why) {
  Say(channel, why);
  return ChannelResult{false, why, 0};
}

// Defines the cluster sender from the partner's cluster-receiver definition,
// through the queue manager's auto-definition exit when it has one.
bool AutoDefine(Store& store, const std::string& qmgr, ChannelDef local, const ChannelDef& remote, ChannelDef& out,
                std::string& error) {
  out = remote;
  out.type = MQCHT_CLUSSDR;
  out.name = local.name;
  out.connection = local.connection;
  out.xmit_queue = local.xmit_queue;
  out.qmgr.clear();
  out.get_queue.clear();
  out.auto_defined = true;
  QmgrInfo info;
  if (store.ReadQmgr(info) != MQRC_NONE) {
    error = "cannot read the queue manager";
    return false;
  }
  if (!info.chad_exit.empty()) {
    void* entry = LoadExitEntry(info.chad_exit, error);
    if (entry == nullptr) return false;
    auto* chad = reinterpret_cast<MQ_CHANNEL_AUTO_DEF_EXIT*>(entry);
    MQCXP cxp{};
    std::memcpy(cxp.StrucId, "CXP ", 4);
    cxp.Version = MQCXP_CURRENT_VERSION;
    cxp.ExitId = MQXT_CHANNEL_AUTO_DEF_EXIT;
    SetField(cxp.ExitData, info.chad_exit_data);
    SetField(cxp.PartnerName, "");
    auto cd = MakeChannelDefinition(out, qmgr);
    MQLONG response = MQXCC_OK;
    for (MQLONG reason : {MQXR_INIT, MQXR_AUTO_CLUSSDR, MQXR_TERM}) {
      cxp.ExitReason = reason;
      cxp.ExitResponse = MQXCC_OK;
      chad(&cxp, cd.get());
      if (reason == MQXR_AUTO_CLUSSDR) response = cxp.ExitResponse;
    }
    if (response == MQXCC_SUPPRESS_FUNCTION) {
      error = "the auto-definition exit refused the channel";
      return false;
    }
    out = DefinitionFromMqcd(*cd, out);
  }
  if (MQLONG rc = store.DefineChannel(out, true); rc != MQRC_NONE) {
    error = "cannot store the auto-defined channel: reason " + std::to_string(rc);
    return false;
  }
  Say(out.name, "cluster sender auto-defined with security exit '" + out.security_exit + "'");
  return true;
}

ChannelResult RunStartingEnd(const std::string& qmgr, Store& store, ChannelDef def, Link& link,
                             const std::atomic<bool>& stop) {
  Hello hello{def.name, def.type, qmgr, def.qmgr};
  if (!link.Send(FrameType::kHello, WriteHello(hello))) return Failed(def.name, "cannot reach the partner");
  Frame frame;
  if (link.Receive(frame, stop) != MQRC_NONE || frame.type != FrameType::kHelloReply) {
    return Failed(def.name, "the partner did not answer");
  }
  ByteReader r(frame.payload);
  MQLONG reason = 0;
  char partner[MQ_Q_MGR_NAME_LENGTH];
  uint8_t has_def = 0;
  if (!r.ReadI32(reason) || !r.ReadBytes(partner, sizeof partner) || !r.ReadU8(has_def)) {
    return Failed(def.name, "the partner's answer is malformed");
  }
  if (reason != MQRC_NONE) return Failed(def.name, "the partner refused the channel: reason " + std::to_string(reason));
  if (def.type == MQCHT_CLUSSDR && has_def != 0) {
    ChannelDef remote;
    std::string error;
    if (!ReadChannelDef(r, remote) || !AutoDefine(store, qmgr, def, remote, def, error)) {
      link.Send(FrameType::kAbort, NumberPayload(MQRC_UNEXPECTED_ERROR));
      return Failed(def.name, error.empty() ? "the cluster receiver's definition is malformed" : error);
    }
  }
  return ChannelEnd(qmgr, FieldText(partner), def, link, stop).Run(true);
}

// One running instance per channel and queue manager: a second would send
// the same messages again. The lock goes with the process.
class ChannelLock {
 public:
  ChannelLock(const std::string& qmgr, const std::string& channel) {
    std::string name = channel;
    std::replace(name.begin(), name.end(), '/', '&');
    std::string path = QueueManagerDirectory(qmgr) + "/channel." + name + ".lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0660);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~ChannelLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

ChannelResult RunChannel(const std::string& qmgr, const std::string& channel, const std::atomic<bool>& stop) {
  std::unique_ptr<Store> store;
  ChannelDef def;
  if (Store::Open(qmgr, store) != MQRC_NONE) return Failed(channel, "no queue manager " + qmgr);
  if (store->FindChannel(channel, def) != MQRC_NONE) return Failed(channel, "no such channel on " + qmgr);
  if (!Starts(def.type)) return Failed(channel, "this channel type is started by its partner");
  ChannelLock lock(qmgr, channel);
  if (!lock.held()) return Failed(channel, "the channel is running already");
  Link link;
  std::thread partner_end;
  if (NamesLocalQmgr(def.connection)) {
    Link other;
    if (LinkPair(link, other) != MQRC_NONE) return Failed(channel, "cannot make a socket pair");
    partner_end = std::thread(
        [&stop, partner = def.connection, other = std::move(other)]() mutable {
          ServeChannel(partner, std::move(other), stop);
        });
  } else if (MQLONG rc = ConnectLink(def.connection, link); rc != MQRC_NONE) {
    return Failed(channel, "cannot connect to '" + def.connection + "': reason " + std::to_string(rc));
  }
  ChannelResult result = RunStartingEnd(qmgr, *store, def, link, stop);
  link = Link();  // the partner sees the end of the connection
  if (partner_end.joinable()) partner_end.join();
  return result;
}

}  // namespace

// The channel runs on a thread of its own, so that the caller's thread and
// its MQI connection stay as they are.
ChannelResult StartChannel(const std::string& qmgr, const std::string& channel, const std::atomic<bool>& stop) {
  ChannelResult result;
  std::thread([&] { result = RunChannel(qmgr, channel, stop); }).join();
  return result;
}

ChannelResult ServeChannel(const std::string& qmgr, Link link, const std::atomic<bool>& stop) {
  Frame frame;
  Hello hello;
  if (link.Receive(frame, stop) != MQRC_NONE || frame.type != FrameType::kHello || !ReadHello(frame.payload, hello)) {
    return Failed("?", "a connection arrived without a proper greeting");
  }
  std::unique_ptr<Store> store;
  ChannelDef def;
  MQLONG reason = Store::Open(qmgr, store);
  if (reason == MQRC_NONE) reason = store->FindChannel(hello.channel, def);
  if (reason == MQRC_NONE && def.type != PartnerType(hello.type)) reason = MQRC_OBJECT_TYPE_ERROR;
  if (reason == MQRC_NONE && def.type == MQCHT_SVRCONN && !hello.target_qmgr.empty() && hello.target_qmgr != qmgr) {
    reason = MQRC_Q_MGR_NAME_ERROR;
  }
  bool share = reason == MQRC_NONE && def.type == MQCHT_CLUSRCVR;
  if (!link.Send(FrameType::kHelloReply, WriteHelloReply(reason, qmgr, share ? &def : nullptr))) {
    return Failed(hello.channel, "the partner went away");
  }
  if (reason != MQRC_NONE) return Failed(hello.channel, "refused: reason " + std::to_string(reason));
  return ChannelEnd(qmgr, hello.qmgr, def, link, stop).Run(false);
}

MQLONG ListenForChannels(const std::string& qmgr, Listener& listener, bool once, const std::atomic<bool>& stop,
                         ChannelResult& first) {
  std::vector<std::thread> ends;
  MQLONG rc = MQRC_NONE;
  for (;;) {
    Link link;
    rc = listener.Accept(link, stop);
    if (rc != MQRC_NONE) break;
    if (once) {
      first = ServeChannel(qmgr, std::move(link), stop);
      break;
    }
    ends.emplace_back([&qmgr, &stop, link = std::move(link)]() mutable { ServeChannel(qmgr, std::move(link), stop); });
  }
  for (auto& end : ends) end.join();
  return rc == MQRC_NO_MSG_AVAILABLE ? MQRC_NONE : rc;
}

}  // namespace guard::mq
