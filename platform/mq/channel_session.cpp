/*
 * Runs one end of a channel from loading its exits to terminating them. Start loads the exits,
 * initialises them and holds the security exchange, in that order, and the flag it sets at the end
 * relaxes the frame size and waiting limits that Next applies. After that, a client channel moves
 * its requests and replies through SendSegments and ReceiveSegments, which pass each segment
 * through an exit. Failures go through Fail, which records the reason, reports it and usually
 * tells the partner.
 */
#include "platform/mq/channel_session.h"

#include <algorithm>

#include "core/env/environment.h"
#include "platform/mq/channel_greeting.h"
#include "platform/mq/names.h"
#include "platform/mq/segments.h"

namespace guard::mq {
namespace {

// As large as kUnprovedFrameLimit, so a security message that fills the buffer still passes the
// partner's limit on early frames.
constexpr size_t kSecurityBufferSize = 64 * 1024;
constexpr char kSystemExitLibrary[] = "plr_exit";
constexpr char kDefaultDataDirectory[] = "/var/pelorine";
constexpr size_t kLoggedChannelName = 20;

std::vector<uint8_t> NumberPayload(MQLONG n) {
  std::vector<uint8_t> out(4);
  StoreBe32(out.data(), static_cast<uint32_t>(n));
  return out;
}

// The system's exit library keeps a log per channel in its data directory,
// named after the library and the channel: that is where its reasons are.
std::string ExitLogOf(const std::string& exit, const std::string& channel) {
  // An exit is written as a path with an entry point: "/opt/x/plr_exit.so(Entry)" becomes
  // "plr_exit.so". Without a parenthesis or a slash the searches find nothing and the text is kept
  // whole.
  std::string library = exit.substr(0, exit.rfind('('));
  library = library.substr(library.rfind('/') + 1);
  if (library != kSystemExitLibrary && library != std::string(kSystemExitLibrary) + ".so") return {};
  const char* dir = env::Get("PLRSDIR");
  // The name ends at the first blank or after 20 characters. A slash would name a directory, so
  // channel "A/B" logs to "/var/pelorine/plr_exit.A&B.log" when PLRSDIR is unset or empty.
  std::string name = channel.substr(0, std::min(channel.find(' '), kLoggedChannelName));
  std::replace(name.begin(), name.end(), '/', '&');
  return std::string(dir != nullptr && *dir != '\0' ? dir : kDefaultDataDirectory) + "/" + kSystemExitLibrary + "." +
         name + ".log";
}

// How an exit refused, and where it says why.
std::string Refusal(const std::string& exit, const std::string& channel, MQLONG response) {
  std::string text = "response " + std::to_string(response);
  if (std::string log = ExitLogOf(exit, channel); !log.empty()) text += "; the reasons are in " + log;
  return text;
}

}  // namespace

bool IsClientChannel(MQLONG type) { return type == MQCHT_CLNTCONN || type == MQCHT_SVRCONN; }

ChannelSession::~ChannelSession() { Terminate(); }

// The steps stop at the first failure. `secured_` stays false while they run, so the frames of the
// exchange itself are read under the strict limits.
bool ChannelSession::Start(const std::string& qmgr, const std::string& partner, bool initiator) {
  secured_ = Prepare(qmgr, partner) && Initialise() && Secure(initiator);
  return secured_;
}

// Does nothing before Prepare has made the MQCD, which the exits are called with. The flag is set
// before the calls, so an explicit call followed by the destructor ends each exit once.
void ChannelSession::Terminate() {
  if (terminated_ || cd_ == nullptr) return;
  terminated_ = true;
  for (auto& exit : exits_) {
    if (exit != nullptr && exit->active()) exit->Call(*cd_, MQXR_TERM, {});
  }
}

// Returns false in every case, so that callers can write `return Fail(...)`. They pass false for
// `tell_partner` where the link has failed or the partner itself reported the failure.
bool ChannelSession::Fail(const std::string& why, bool tell_partner) {
  detail_ = why;
  if (reporter_ != nullptr) reporter_(def_.name, why);
  if (tell_partner && link_.connected()) link_.Send(FrameType::kAbort, NumberPayload(MQRC_UNEXPECTED_ERROR));
  return false;
}

bool ChannelSession::Close() {
  detail_ = "closed";
  link_.Send(FrameType::kClose, NumberPayload(MQRC_NONE));
  return true;
}

bool ChannelSession::Next(Frame& frame) {
  do {
    MQLONG rc = link_.Receive(frame, stop_, Wait());
    if (rc == MQRC_NO_MSG_AVAILABLE) {
      frame.type = FrameType::kClose;
      Close();
      // Set after Close, which has just written "closed" over the detail.
      detail_ = "stopped";
      return true;
    }
    if (rc != MQRC_NONE) return Fail(WhyNoFrame(), false);
    if (frame.type == FrameType::kAbort) return Fail("the partner end failed", false);
  } while (frame.type == FrameType::kHeartbeat);
  return true;
}

// A client's calls may be far apart, and a get may wait long at the server
// end, once the exchange has proved the client; a message channel's sending
// end sends heartbeats while it has nothing to send.
FrameWait ChannelSession::Wait() const {
  // Before the exchange is done a client channel is timed like any other, by this end's own
  // heartbeat interval.
  if (!secured_) return {PartnerWaitMs(heartbeat()), kUnprovedFrameLimit};
  return {IsClientChannel(def_.type) ? -1 : PartnerWaitMs(heartbeat()), kMaxFramePayload};
}

// With 60 seconds here and 300 agreed, both within bounds, the result is 60 during the security
// exchange and 300 after it.
MQLONG ChannelSession::heartbeat() const {
  const MQLONG own = HeartbeatWithinBounds(def_.heartbeat_interval);
  return secured_ ? std::max(own, HeartbeatWithinBounds(agreed_heartbeat_)) : own;
}

// Asks Wait again for the limits, so it must run before `secured_` or the heartbeat changes, or
// the text would name other limits than the ones that were broken.
std::string ChannelSession::WhyNoFrame() const {
  switch (link_.failure()) {
    case LinkFailure::kSilent:
      return "the partner sent nothing for " + std::to_string(Wait().limit_ms / 1000) + " seconds";
    case LinkFailure::kTooLong:
      return "the partner sent a frame longer than " + std::to_string(Wait().max_payload) + " bytes" +
             (secured_ ? "" : " before the security exchange completed");
    default:
      return "the connection to the partner was lost";
  }
}

// Loads the exits without calling them. A slot whose exit is not named stays null, and the other
// methods take that as no exit.
bool ChannelSession::Prepare(const std::string& qmgr, const std::string& partner) {
  cd_ = MakeChannelDefinition(def_, qmgr);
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
    // Filled in before Initialise, so that an exit finds these values at its first call.
    p.MaxSegmentLength = def_.max_segment_length;
    SetField(p.PartnerName, partner);
  }
  return true;
}

bool ChannelSession::Initialise() {
  for (auto& exit : exits_) {
    if (exit == nullptr) continue;
    auto r = exit->Call(*cd_, MQXR_INIT, {});
    if (r.response != MQXCC_OK) {
      return Fail("exit " + exit->name() + " did not start: " + Refusal(exit->name(), def_.name, r.response));
    }
  }
  // Read after the MQXR_INIT calls, because the send exit can set in its own how many bytes it
  // needs in each segment.
  if (exits_[kSend] != nullptr && exits_[kSend]->active()) exit_space_ = exits_[kSend]->parameters().ExitSpace;
  // At least one byte of payload must fit beside the header and the exit space, or the subtraction
  // in SendSegments would give zero or wrap around. The negative case is tested first because the
  // cast would turn it into a huge number.
  if (IsClientChannel(def_.type) && (exit_space_ < 0 || kSegmentHeader + static_cast<size_t>(exit_space_) >=
                                                            static_cast<size_t>(def_.max_segment_length))) {
    return Fail("no room in a segment of " + std::to_string(def_.max_segment_length) + " bytes beside " +
                std::to_string(exit_space_) + " bytes of exit space");
  }
  return true;
}

// Without an active exit `out` is the input unchanged. It is a view, either of the caller's data
// or of the exit's output, so it must be used before those bytes change.
bool ChannelSession::Through(ExitSlot slot, MQLONG reason, Bytes data, size_t capacity, Bytes& out,
                             bool* suppressed) {
  out = data;
  ChannelExit* exit = exits_[slot].get();
  if (exit == nullptr || !exit->active()) return true;
  auto r = exit->Call(*cd_, reason, data, capacity);
  if (!r.valid) return Fail("exit " + exit->name() + " gave a data length outside its buffer");
  // The flag is set to true here but not cleared anywhere, so the caller must start it at false. A
  // caller that passes no flag gets a failed channel for the same response.
  if (suppressed != nullptr && r.response == MQXCC_SUPPRESS_FUNCTION) {
    *suppressed = true;
    return true;
  }
  if (r.response != MQXCC_OK) {
    return Fail("exit " + exit->name() + " closed the channel: " + Refusal(exit->name(), def_.name, r.response));
  }
  out = r.output;
  return true;
}

// The answering end initiates; each message a security exit sends is
// answered by the partner's exit, or by "done" when the partner has
// finished, which the exit then sees as an empty message.
bool ChannelSession::Secure(bool initiator) {
  ChannelExit* exit = exits_[kSecurity] != nullptr && exits_[kSecurity]->active() ? exits_[kSecurity].get() : nullptr;
  Frame frame;
  ChannelExit::Result r;
  if (initiator) {
    // With no exit here there is nothing to ask. If the partner has one, that exit still decides,
    // through Finish, whether a channel without an exchange is acceptable.
    if (exit == nullptr) return link_.Send(FrameType::kSecurityDone, {}) || Fail("connection lost", false);
    r = exit->Call(*cd_, MQXR_INIT_SEC, {}, kSecurityBufferSize);
  } else {
    if (!Next(frame)) return false;
    if (frame.type == FrameType::kSecurityDone) return exit == nullptr || Finish(*exit);
    if (frame.type != FrameType::kSecurity) return Fail("expected the security exchange");
    if (exit == nullptr) return link_.Send(FrameType::kSecurityDone, {}) || Fail("connection lost", false);
    r = exit->Call(*cd_, MQXR_SEC_MSG, frame.payload, std::max(frame.payload.size(), kSecurityBufferSize));
  }
  // Each turn handles one answer of the exit: OK ends the exchange with "done", and either send
  // response sends its output and waits for the partner, even the one that requests no reply.
  for (;;) {
    if (!r.valid) return Fail("security exit gave a data length outside its buffer");
    if (r.response == MQXCC_OK) return link_.Send(FrameType::kSecurityDone, {}) || Fail("connection lost", false);
    if (r.response != MQXCC_SEND_AND_REQUEST_SEC_MSG && r.response != MQXCC_SEND_SEC_MSG) {
      return Fail("security exit closed the channel: " + Refusal(exit->name(), def_.name, r.response));
    }
    if (!link_.Send(FrameType::kSecurity, r.output)) return Fail("connection lost", false);
    if (!Next(frame)) return false;
    if (frame.type == FrameType::kSecurityDone) return Finish(*exit);
    if (frame.type != FrameType::kSecurity) return Fail("unexpected frame in the security exchange");
    r = exit->Call(*cd_, MQXR_SEC_MSG, frame.payload, std::max(frame.payload.size(), kSecurityBufferSize));
  }
}

// The partner has finished the exchange: the exit sees an empty message and
// must accept the end.
bool ChannelSession::Finish(ChannelExit& exit) {
  // Any response but OK fails, including a wish to send another message, since the partner has
  // stopped listening for one. The output is not used, so its validity is not tested.
  auto r = exit.Call(*cd_, MQXR_SEC_MSG, {}, kSecurityBufferSize);
  if (r.response == MQXCC_OK) return true;
  return Fail("security exit did not accept the end of the exchange: " + Refusal(exit.name(), def_.name, r.response));
}

bool ChannelSession::SendSegments(uint8_t type, Bytes payload) {
  const size_t max = static_cast<size_t>(def_.max_segment_length);
  // Initialise has made sure this is above zero. With segments of 1000 bytes and 100 of exit
  // space, 900 less the header are left for payload, and the exit may add its 100.
  const size_t room = max - kSegmentHeader - static_cast<size_t>(exit_space_);
  for (const auto& segment : MakeSegments(type, payload, room)) {
    Bytes out;
    if (!Through(kSend, MQXR_XMIT, segment, max, out)) return false;
    if (out.size() > max) return Fail("the send exit made a segment longer than " + std::to_string(max) + " bytes");
    if (!link_.Send(FrameType::kSegment, out)) return Fail("the connection to the partner was lost", false);
  }
  return true;
}

// Both outputs are written when the last segment is in; on kClosed or kFailed they keep their old
// values and the segments gathered so far are dropped. A local stop also comes back as kClosed.
ChannelSession::Got ChannelSession::ReceiveSegments(uint8_t& type, std::vector<uint8_t>& payload, size_t limit) {
  SegmentAssembler assembler(limit);
  while (!assembler.complete()) {
    Frame frame;
    if (!Next(frame)) return Got::kFailed;
    if (frame.type == FrameType::kClose) return Got::kClosed;
    if (frame.type != FrameType::kSegment) {
      Fail("unexpected frame on a client channel");
      return Got::kFailed;
    }
    Bytes plain;
    // The exit may have to make a segment longer, so a 500-byte frame still gets a full segment of
    // room; a frame above the segment length gets its own size.
    size_t capacity = std::max(frame.payload.size(), static_cast<size_t>(def_.max_segment_length));
    if (!Through(kReceive, MQXR_XMIT, frame.payload, capacity, plain)) return Got::kFailed;
    // Checked after the receive exit has run, because the segment header may be readable only once
    // that exit has undone the send exit's work.
    if (!assembler.Add(plain)) {
      Fail("a malformed transmission segment arrived");
      return Got::kFailed;
    }
  }
  type = assembler.type();
  payload = assembler.payload();
  return Got::kData;
}

}  // namespace guard::mq
