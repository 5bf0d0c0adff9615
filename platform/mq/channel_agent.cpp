#include "platform/mq/channel_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mq_reasons.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/channel_exit.h"
#include "platform/mq/channel_frames.h"
#include "platform/mq/channel_greeting.h"
#include "platform/mq/channel_session.h"
#include "platform/mq/connection.h"
#include "platform/mq/names.h"
#include "platform/mq/records.h"
#include "platform/mq/server_connection.h"
#include "platform/mq/settings.h"
#include "platform/mq/store.h"
#include "platform/mq/wait.h"

namespace guard::mq {
namespace {

constexpr MQLONG kWaitSliceMs = 200;
// Connections a listener serves at once that have not completed their
// security exchange; more are closed as they come.
constexpr int kMostUnproved = 32;

void Say(const std::string& channel, const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "plr_mqagent: channel %s: %s\n", channel.c_str(), text.c_str());
}

bool Starts(MQLONG type) { return type == MQCHT_SENDER || type == MQCHT_CLUSSDR; }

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

// A connection name without an address form names a queue manager here.
bool NamesLocalQmgr(const std::string& connection) {
  return connection.find('(') == std::string::npos && connection.find('/') == std::string::npos &&
         IsValidName(connection);
}

std::vector<uint8_t> NumberPayload(MQLONG n) {
  std::vector<uint8_t> out(4);
  StoreBe32(out.data(), static_cast<uint32_t>(n));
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

// One end of a running channel between queue managers, or the server end
// of a client's channel.
class ChannelEnd {
 public:
  ChannelEnd(std::string qmgr, std::string partner, ChannelDef def, Link& link, const std::atomic<bool>& stop,
             MQLONG heartbeat)
      : qmgr_(std::move(qmgr)), partner_(std::move(partner)), session_(std::move(def), link, stop, Say),
        def_(session_.def()), stop_(stop) {
    session_.AgreeHeartbeat(heartbeat);
  }

  // `secured` is called once the security exchange is done.
  ChannelResult Run(bool starting, const std::function<void()>& secured = {}) {
    if (Store::Open(qmgr_, store_) != MQRC_NONE || store_->ReadQmgr(qmgr_info_) != MQRC_NONE) {
      return Ended(session_.Fail("cannot open queue manager " + qmgr_));
    }
    MQLONG rc = ConnectForAgent(qmgr_, hconn_);
    if (rc != MQRC_NONE) return Ended(session_.Fail("cannot connect to " + qmgr_ + ": reason " + MqReasonText(rc)));
    bool ok = session_.Start(qmgr_, partner_, !starting);
    if (ok && secured) secured();
    ok = ok && Transfer();
    session_.Terminate();
    DisconnectAgent(hconn_);
    if (ok) Say(def_.name, "ended normally after " + std::to_string(messages_) + " message(s)");
    return Ended(ok);
  }

 private:
  ChannelResult Ended(bool ok) { return ChannelResult{ok, session_.detail(), messages_}; }

  bool Fail(const std::string& why, bool tell_partner = true) { return session_.Fail(why, tell_partner); }

  bool Transfer() {
    switch (def_.type) {
      case MQCHT_SENDER:
      case MQCHT_CLUSSDR:
        return SendMessages();
      case MQCHT_RECEIVER:
      case MQCHT_CLUSRCVR:
        return ReceiveMessages();
      default:
        return ServeClient(session_, qmgr_, stop_, messages_);
    }
  }

  // --- message channels ------------------------------------------------

  // Waits for the first message of a queue, sending the partner a heartbeat
  // each heartbeat interval: MQRC_NO_MSG_AVAILABLE when the disconnect
  // interval passed without one, MQRC_CONNECTION_BROKEN when a heartbeat
  // could not go.
  MQLONG NextOnQueue(const std::string& queue, Message& message) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(def_.disc_interval);
    const auto beat = std::chrono::seconds(session_.heartbeat());
    auto next_beat = Clock::now() + beat;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      MQLONG slice = static_cast<MQLONG>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
      MQLONG rc = RetryWhile(
          MQRC_NO_MSG_AVAILABLE, slice, [&] { return store_->Browse(queue, Position{}, Match{}, message); }, &stop_);
      if (rc != MQRC_NO_MSG_AVAILABLE || stop_.load() || Clock::now() >= deadline) return rc;
      if (Clock::now() >= next_beat) {
        if (!session_.link().Send(FrameType::kHeartbeat, {})) return MQRC_CONNECTION_BROKEN;
        next_beat = Clock::now() + beat;
      }
    }
  }

  // Puts a message on the dead-letter queue for `reason`: MQRC_NONE, or
  // `reason` when there is none or it refused the message (`why` says which).
  MQLONG DeadLetter(const MQMD& md, Bytes body, MQLONG reason, std::string* why = nullptr) {
    const std::string& dlq = qmgr_info_.dead_letter_queue;
    if (dlq.empty()) {
      if (why != nullptr) *why = "there is no dead-letter queue";
      return reason;
    }
    MQLONG rc = PutWithContext(hconn_, dlq, "", md, body);
    if (rc == MQRC_NONE) {
      Say(def_.name, "a message went to the dead-letter queue: reason " + MqReasonText(reason));
      return MQRC_NONE;
    }
    const std::string refused = "the dead-letter queue " + dlq +
                                (rc == MQRC_Q_FULL ? " is full" : " refused it: reason " + MqReasonText(rc));
    if (why != nullptr) {
      *why = refused;
    } else {
      Say(def_.name, "a message could not go to the dead-letter queue: " + refused);
    }
    return reason;
  }

  std::string Mismatch(uint32_t partner) const {
    return "message sequence numbers differ: this end committed " + std::to_string(sequence_.number) +
           ", the partner " + std::to_string(partner);
  }

  bool ReadSequenceOfChannel() {
    if (store_->ReadChannelSequence(def_.name, sequence_) == MQRC_NONE) return true;
    return Fail("cannot read the channel's message sequence number");
  }

  // At every start the sending end says which message it committed last and
  // the receiving end answers with its own: the same, or the one after it
  // when the report on that message never came (it arrived, so it leaves
  // the transmission queue without being sent again). Anything else stops
  // the channel at both ends.
  bool ResolveSent(const std::string& xmitq) {
    if (!ReadSequenceOfChannel()) return false;
    if (!session_.link().Send(FrameType::kSequence, WriteSequence(sequence_))) {
      return Fail("the connection to the partner was lost", false);
    }
    Frame reply;
    ChannelSequence theirs;
    if (!session_.Next(reply)) return false;
    if (reply.type != FrameType::kSequence || !ReadSequence(reply.payload, theirs)) {
      return Fail("no message sequence number from the partner");
    }
    if (theirs.number == sequence_.number) return true;
    if (theirs.number != NextSequence(sequence_.number)) return Fail(Mismatch(theirs.number));
    if (store_->CommitSent(def_.name, theirs, xmitq, true) != MQRC_NONE) {
      return Fail("cannot remove a message from the transmission queue");
    }
    Say(def_.name, "message " + std::to_string(theirs.number) +
                       " had arrived before the channel ended: it leaves the transmission queue without being sent again");
    sequence_ = theirs;
    return true;
  }

  bool ResolveReceived() {
    if (!ReadSequenceOfChannel()) return false;
    Frame frame;
    ChannelSequence theirs;
    if (!session_.Next(frame)) return false;
    if (frame.type != FrameType::kSequence || !ReadSequence(frame.payload, theirs)) {
      return Fail("no message sequence number from the partner");
    }
    if (!session_.link().Send(FrameType::kSequence, WriteSequence(sequence_))) {
      return Fail("the connection to the partner was lost", false);
    }
    if (sequence_.number == theirs.number || sequence_.number == NextSequence(theirs.number)) return true;
    return Fail(Mismatch(theirs.number), false);
  }

  bool SendMessages() {
    QueueDef xmitq;
    if (store_->FindQueue(def_.xmit_queue, xmitq) != MQRC_NONE || xmitq.type != MQQT_LOCAL ||
        xmitq.usage != MQUS_TRANSMISSION) {
      return Fail("no transmission queue '" + def_.xmit_queue + "'");
    }
    if (!ResolveSent(xmitq.name)) return false;
    for (;;) {
      Message message;
      MQLONG rc = NextOnQueue(xmitq.name, message);
      if (rc == MQRC_NO_MSG_AVAILABLE) return session_.Close();
      if (rc == MQRC_CONNECTION_BROKEN) return Fail("the connection to the partner was lost", false);
      if (rc != MQRC_NONE) return Fail("transmission queue: reason " + MqReasonText(rc));
      if (!SendOne(xmitq.name, message)) return false;
    }
  }

  // A message leaves the transmission queue only once the partner reported
  // it committed, and with it this end's sequence number: a connection that
  // breaks in between leaves it for the next start to resolve.
  bool SendOne(const std::string& xmitq, const Message& message) {
    MQXQH xqh;
    ByteReader header(message.body);
    if (!ReadXqh(header, xqh)) return Fail("a message on the transmission queue has no transmission header");
    Bytes payload;
    bool suppressed = false;
    if (!session_.Through(ChannelSession::kMessage, MQXR_MSG, message.body, message.body.size(), payload, &suppressed)) {
      return false;
    }
    if (suppressed) {
      std::string why;
      MQLONG rc = DeadLetter(FromMd1(xqh.MsgDesc), header.rest(), MQRC_SUPPRESSED_BY_EXIT, &why);
      if (rc != MQRC_NONE) return Fail("the message exit suppressed a message and " + why);
      return Remove(xmitq, message.id) == MQRC_NONE || Fail("cannot remove a message from the transmission queue");
    }
    std::vector<uint8_t> tampered;
    if (auto flip = TestFlipOffset(); flip && *flip < payload.size()) {
      tampered.assign(payload.begin(), payload.end());
      tampered[*flip] ^= 0x01;
      payload = tampered;
    }
    const ChannelSequence sent{NextSequence(sequence_.number), message.id};
    if (!session_.link().Send(FrameType::kMessage, WriteMessageFrame(sent, payload))) {
      return Fail("the connection to the partner was lost", false);
    }
    Frame reply;
    if (!session_.Next(reply)) return false;
    DeliveryReport report;
    if (reply.type != FrameType::kMessageReply || !ReadReport(reply.payload, report)) {
      return Fail("no delivery report from the partner");
    }
    if (report.number != sent.number) {
      return Fail("the partner reported on message " + std::to_string(report.number) + " where message " +
                  std::to_string(sent.number) + " was sent");
    }
    if (report.reason != MQRC_NONE) {
      return Fail("the partner could not deliver a message: reason " + MqReasonText(report.reason));
    }
    if (store_->CommitSent(def_.name, sent, xmitq, message.md.Persistence == MQPER_PERSISTENT) != MQRC_NONE) {
      return Fail("cannot remove a message from the transmission queue");
    }
    sequence_ = sent;
    ++messages_;
    return true;
  }

  MQLONG Remove(const std::string& queue, int64_t id) {
    return store_->Get(queue, id, Match{}, [](Message&) { return Take::kRemove; });
  }

  bool ReceiveMessages() {
    if (!ResolveReceived()) return false;
    for (;;) {
      Frame frame;
      if (!session_.Next(frame)) return false;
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

  // Each message must be the one after the last this end committed: one
  // that is not shows that a message went missing (or came twice) on the
  // way, and stops the channel. The put that stores it (on its queue, the
  // dead-letter queue or the problem queue) commits its sequence number.
  bool ReceiveOne(Bytes payload) {
    ChannelSequence arrived;
    Bytes body;
    if (!ReadMessageFrame(payload, arrived, body)) return Fail("a malformed message frame arrived");
    const uint32_t due = NextSequence(sequence_.number);
    if (arrived.number != due) {
      return Fail("message " + std::to_string(arrived.number) + " arrived where message " + std::to_string(due) +
                  " was due: a message went missing on the way or came again");
    }
    Bytes data;
    bool suppressed = false;
    if (!session_.Through(ChannelSession::kMessage, MQXR_MSG, body, body.size(), data, &suppressed)) return false;
    MQLONG reason = MQRC_NONE;
    CommitWithNextPut(hconn_, ChannelCommit{def_.name, arrived});
    if (suppressed) {
      MQXQH xqh;
      ByteReader r(body);
      reason = ReadXqh(r, xqh) ? DeadLetter(FromMd1(xqh.MsgDesc), r.rest(), MQRC_SUPPRESSED_BY_EXIT) : MQRC_FORMAT_ERROR;
    } else {
      reason = Deliver(data);
    }
    CommitWithNextPut(hconn_, std::nullopt);
    if (!session_.link().Send(FrameType::kMessageReply, WriteReport({arrived.number, reason}))) {
      return Fail("the connection was lost", false);
    }
    if (reason != MQRC_NONE) {
      Say(def_.name, "a message could not be delivered: reason " + MqReasonText(reason));
    } else {
      sequence_ = arrived;
      ++messages_;
    }
    return true;
  }

  std::string qmgr_;
  std::string partner_;
  ChannelSession session_;
  const ChannelDef& def_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<Store> store_;
  QmgrInfo qmgr_info_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  size_t messages_ = 0;
  ChannelSequence sequence_;  // the last message this end committed
};

ChannelResult Failed(const std::string& channel, const std::string& why) {
  Say(channel, why);
  return ChannelResult{false, why, 0};
}

const std::string ChannelDef::* const kExitNames[] = {&ChannelDef::security_exit, &ChannelDef::message_exit,
                                                      &ChannelDef::send_exit, &ChannelDef::receive_exit};

bool HasExits(const ChannelDef& def) {
  return std::any_of(std::begin(kExitNames), std::end(kExitNames), [&](auto name) { return !(def.*name).empty(); });
}

// A sender with exits of its own keeps them; a partner that names none
// where it has one would leave what they protect unchecked.
bool PartnerHasOwnExits(const ChannelDef& own, const ChannelDef& partner, std::string& error) {
  for (auto name : kExitNames) {
    if (!(own.*name).empty() && (partner.*name).empty()) {
      error = "the partner's definition names no exit where this sender runs '" + own.*name + "'";
      return false;
    }
  }
  return true;
}

// Runs the queue manager's auto-definition exit on `def`: the exit names
// the partner's platform uses become this system's.
bool ConvertThroughExit(const QmgrInfo& info, const std::string& qmgr, ChannelDef& def, std::string& error) {
  void* entry = LoadExitEntry(info.chad_exit, error);
  if (entry == nullptr) return false;
  auto* chad = reinterpret_cast<MQ_CHANNEL_AUTO_DEF_EXIT*>(entry);
  MQCXP cxp{};
  std::memcpy(cxp.StrucId, "CXP ", 4);
  cxp.Version = MQCXP_CURRENT_VERSION;
  cxp.ExitId = MQXT_CHANNEL_AUTO_DEF_EXIT;
  SetField(cxp.ExitData, info.chad_exit_data);
  SetField(cxp.PartnerName, "");
  auto cd = MakeChannelDefinition(def, qmgr);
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
  def = DefinitionFromMqcd(*cd, def);
  return true;
}

// Each exit the partner named must have become a name of this system: a
// library found in its exit search path, never a path, never nothing.
bool ExitsOfThisSystem(const ChannelDef& partner, const ChannelDef& converted, std::string& error) {
  for (auto name : kExitNames) {
    const std::string& given = partner.*name;
    const std::string& taken = converted.*name;
    if (taken.empty() && given.empty()) continue;
    if (taken.empty() || !IsInstalledExit(taken)) {
      error = "the partner's exit '" + given + "' is not an exit of this system" +
              (taken.empty() || taken == given ? "" : " (converted to '" + taken + "')");
      return false;
    }
  }
  return true;
}

// The exits a cluster sender runs come from this system. A sender that was
// stored with exits of its own, or auto-defined before, keeps them whatever
// the partner's cluster-receiver definition says, and needs the partner to
// name exits where it has them. Only a first definition (the sender stored
// without exits) takes the partner's, and only as the queue manager's
// auto-definition exit converts them, each then a library of this system's
// exit search path; it is stored only then.
bool TakeClusterDefinition(Store& store, const std::string& qmgr, ChannelDef& def, const ChannelDef& remote,
                           std::string& error) {
  if (def.auto_defined || HasExits(def)) return PartnerHasOwnExits(def, remote, error);
  QmgrInfo info;
  if (store.ReadQmgr(info) != MQRC_NONE) {
    error = "cannot read the queue manager";
    return false;
  }
  if (info.chad_exit.empty()) return true;
  ChannelDef out = remote;
  out.type = MQCHT_CLUSSDR;
  out.name = def.name;
  out.connection = def.connection;
  out.xmit_queue = def.xmit_queue;
  out.qmgr.clear();
  out.auto_defined = true;
  if (!ConvertThroughExit(info, qmgr, out, error) || !ExitsOfThisSystem(remote, out, error)) return false;
  if (MQLONG rc = store.DefineChannel(out, true); rc != MQRC_NONE) {
    error = "cannot store the auto-defined channel: reason " + MqReasonText(rc);
    return false;
  }
  Say(out.name, "cluster sender auto-defined with security exit '" + out.security_exit + "'");
  def = out;
  return true;
}

ChannelResult RunStartingEnd(const std::string& qmgr, Store& store, ChannelDef def, Link& link,
                             const std::atomic<bool>& stop) {
  Hello hello{def.name, def.type, qmgr, def.qmgr, def.max_segment_length, def.heartbeat_interval};
  if (!link.Send(FrameType::kHello, WriteHello(hello))) return Failed(def.name, "cannot reach the partner");
  Frame frame;
  HelloReply reply;
  if (link.Receive(frame, stop, kGreetingWait) != MQRC_NONE || frame.type != FrameType::kHelloReply) {
    return Failed(def.name, "the partner did not answer");
  }
  if (!ReadHelloReply(frame.payload, reply)) return Failed(def.name, "the partner's answer is malformed");
  if (reply.reason != MQRC_NONE) {
    return Failed(def.name, "the partner refused the channel: reason " + MqReasonText(reply.reason));
  }
  def.max_segment_length = reply.max_segment_length;
  if (def.type == MQCHT_CLUSSDR && reply.definition) {
    std::string error;
    if (!TakeClusterDefinition(store, qmgr, def, *reply.definition, error)) {
      link.Send(FrameType::kAbort, NumberPayload(MQRC_UNEXPECTED_ERROR));
      return Failed(def.name, error);
    }
  }
  return ChannelEnd(qmgr, reply.qmgr, def, link, stop, reply.heartbeat_interval).Run(true);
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
    return Failed(channel, "cannot connect to '" + def.connection + "': reason " + MqReasonText(rc));
  }
  ChannelResult result = RunStartingEnd(qmgr, *store, def, link, stop);
  link = Link();  // the partner sees the end of the connection
  if (partner_end.joinable()) partner_end.join();
  return result;
}

// The threads of the channels a listener serves. A channel's thread is
// joined as soon as its channel ends, so that a listener that runs for
// months keeps only the threads (and stacks) of the channels still running;
// the last ones are waited for when the listener ends.
class ChannelThreads {
 public:
  ChannelThreads() : reaper_([this] { JoinEnded(); }) {}
  ~ChannelThreads() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_one();
    reaper_.join();
  }
  ChannelThreads(const ChannelThreads&) = delete;
  ChannelThreads& operator=(const ChannelThreads&) = delete;

  template <typename Channel>
  void Start(Channel channel) {
    std::lock_guard lock(mutex_);
    auto self = running_.emplace(running_.end());
    // The new thread hands itself over only once this lock is released,
    // that is once its handle is stored.
    *self = std::thread([this, self, channel = std::move(channel)]() mutable {
      channel();
      std::lock_guard lock(mutex_);
      ended_.push_back(std::move(*self));
      running_.erase(self);
      changed_.notify_one();
    });
  }

 private:
  // Joins the threads of ended channels as they come, and ends once the
  // listener has ended and no channel runs.
  void JoinEnded() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !ended_.empty() || (closing_ && running_.empty()); });
      if (ended_.empty()) return;
      std::vector<std::thread> joining;
      joining.swap(ended_);
      lock.unlock();
      for (std::thread& ended : joining) ended.join();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::thread> running_;
  std::vector<std::thread> ended_;
  bool closing_ = false;
  std::thread reaper_;  // last: it starts once the rest is ready
};

// The connections a listener serves that have not completed their security
// exchange: a stranger may open them at no cost, so there are never more than
// kMostUnproved at once, and each holds its place until its exchange is done
// or its channel ends.
class UnprovedConnections {
 public:
  class Place {
   public:
    explicit Place(UnprovedConnections& owner) : owner_(owner) {}
    ~Place() { owner_.Leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    UnprovedConnections& owner_;
  };

  // A place, or null (said once while the places stay full) when there is none.
  std::unique_ptr<Place> Admit() {
    std::lock_guard lock(mutex_);
    if (count_ >= kMostUnproved) {
      if (!full_) Say("*", "connections refused: " + std::to_string(count_) + " have not completed their security exchange");
      full_ = true;
      return nullptr;
    }
    ++count_;
    full_ = false;
    return std::make_unique<Place>(*this);
  }

 private:
  void Leave() {
    std::lock_guard lock(mutex_);
    --count_;
  }

  std::mutex mutex_;
  int count_ = 0;
  bool full_ = false;
};

}  // namespace

// The channel runs on a thread of its own, so that the caller's thread and
// its MQI connection stay as they are.
ChannelResult StartChannel(const std::string& qmgr, const std::string& channel, const std::atomic<bool>& stop) {
  ChannelResult result;
  std::thread([&] { result = RunChannel(qmgr, channel, stop); }).join();
  return result;
}

ChannelResult ServeChannel(const std::string& qmgr, Link link, const std::atomic<bool>& stop,
                           const std::function<void()>& secured) {
  Frame frame;
  Hello hello;
  if (link.Receive(frame, stop, kGreetingWait) != MQRC_NONE || frame.type != FrameType::kHello ||
      !ReadHello(frame.payload, hello)) {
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
  if (hello.max_segment_length > 0) def.max_segment_length = std::min(def.max_segment_length, hello.max_segment_length);
  const MQLONG heartbeat =
      std::max(HeartbeatWithinBounds(def.heartbeat_interval), HeartbeatWithinBounds(hello.heartbeat_interval));
  HelloReply reply{reason, qmgr, def.max_segment_length, def.max_msg_length, heartbeat, std::nullopt};
  if (reason == MQRC_NONE && def.type == MQCHT_CLUSRCVR) reply.definition = def;
  if (!link.Send(FrameType::kHelloReply, WriteHelloReply(reply))) return Failed(hello.channel, "the partner went away");
  if (reason != MQRC_NONE) return Failed(hello.channel, "refused: reason " + MqReasonText(reason));
  return ChannelEnd(qmgr, hello.qmgr, def, link, stop, heartbeat).Run(false, secured);
}

MQLONG ListenForChannels(const std::string& qmgr, Listener& listener, bool once, const std::atomic<bool>& stop,
                         ChannelResult& first) {
  UnprovedConnections unproved;  // outlives the channels' threads
  ChannelThreads ends;
  MQLONG rc = MQRC_NONE;
  for (;;) {
    Link link;
    rc = listener.Accept(link, stop);
    if (rc != MQRC_NONE) break;
    if (once) {
      first = ServeChannel(qmgr, std::move(link), stop);
      break;
    }
    auto place = unproved.Admit();
    if (place == nullptr) continue;  // the connection closes
    ends.Start([&qmgr, &stop, place = std::move(place), link = std::move(link)]() mutable {
      ServeChannel(qmgr, std::move(link), stop, [&place] { place.reset(); });
    });
  }
  return rc == MQRC_NO_MSG_AVAILABLE ? MQRC_NONE : rc;
}

}  // namespace guard::mq
