// One end of a running channel as its exits see it: one MQCD shared by the
// end's exits, each exit with its own parameter block and exit buffer for
// the life of the channel, the security exchange, and (client channels)
// requests and replies cut into transmission segments that pass through the
// send and receive exits. The channel agent runs its channel ends on it,
// and the client library its client-connection end.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/channel_exit.h"
#include "platform/mq/link.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

class ChannelSession {
 public:
  enum ExitSlot { kSecurity, kMessage, kSend, kReceive };
  enum class Got { kData, kClosed, kFailed };
  // Where the reasons a channel ends go (the agent's log); may be null.
  using Reporter = void (*)(const std::string& channel, const std::string& text);

  ChannelSession(ChannelDef def, Link& link, const std::atomic<bool>& stop, Reporter reporter)
      : def_(std::move(def)), link_(link), stop_(stop), reporter_(reporter) {}
  ~ChannelSession();  // exits that started are terminated
  ChannelSession(const ChannelSession&) = delete;
  ChannelSession& operator=(const ChannelSession&) = delete;

  // Loads and initialises the exits and runs the security exchange, which
  // the answering end initiates. `qmgr` is this end's queue manager,
  // `partner` the other end's.
  bool Start(const std::string& qmgr, const std::string& partner, bool initiator);
  // Whether Start has completed the security exchange (or the end runs
  // none): from then on a frame may be as long as the link allows.
  bool secured() const { return secured_; }
  // The heartbeat interval the two ends agreed in the greeting. It counts
  // once the security exchange is done; before, the end's own does, as the
  // partner is not known yet.
  void AgreeHeartbeat(MQLONG seconds) { agreed_heartbeat_ = seconds; }
  MQLONG heartbeat() const;
  // Terminates the exits (once).
  void Terminate();

  // Records why the channel ends and, unless the partner is gone, tells it.
  bool Fail(const std::string& why, bool tell_partner = true);
  // Ends the channel normally.
  bool Close();
  // The next frame other than a heartbeat; false (the end recorded) when
  // there is none. A stop turns into a close. Until the security exchange
  // is done each frame must be small, and every frame of a message channel,
  // and before the exchange of any channel, must come within the partner
  // wait of the definition.
  bool Next(Frame& frame);

  // Calls an exit on data; false (channel closing) unless it answered OK
  // with data inside its buffers. `suppressed` receives whether it asked to
  // suppress the function, when the caller can handle that.
  bool Through(ExitSlot slot, MQLONG reason, Bytes data, size_t capacity, Bytes& out, bool* suppressed = nullptr);

  // Client channels: one request or reply out, cut into segments that fit
  // beside the send exit's room; one in, of at most `limit` bytes.
  bool SendSegments(uint8_t type, Bytes payload);
  Got ReceiveSegments(uint8_t& type, std::vector<uint8_t>& payload, size_t limit);

  const ChannelDef& def() const { return def_; }
  MQCD& cd() { return *cd_; }
  Link& link() { return link_; }
  const std::string& detail() const { return detail_; }

 private:
  bool Prepare(const std::string& qmgr, const std::string& partner);
  bool Initialise();
  bool Secure(bool initiator);
  bool Finish(ChannelExit& exit);
  FrameWait Wait() const;
  std::string WhyNoFrame() const;

  ChannelDef def_;
  Link& link_;
  const std::atomic<bool>& stop_;
  Reporter reporter_;
  std::unique_ptr<MQCD> cd_;  // the one definition of this end, shared by its exits
  std::array<std::unique_ptr<ChannelExit>, 4> exits_;
  MQLONG exit_space_ = 0;
  bool terminated_ = false;
  bool secured_ = false;
  MQLONG agreed_heartbeat_ = 0;
  std::string detail_;
};

bool IsClientChannel(MQLONG type);

}  // namespace guard::mq
