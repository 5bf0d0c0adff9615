// The connection between the two ends of a channel: a stream socket (TCP on
// loopback, a UNIX socket, or one end of a socket pair) carrying frames of
// a type byte and a payload, the length in front (big-endian).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/mqi.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

enum class FrameType : uint8_t {
  kHello = 1,          // initiating end: who it is and which channel it runs
  kHelloReply = 2,     // responding end: accepted or not, its queue manager
  kSecurity = 3,       // a security exit's message
  kSecurityDone = 4,   // the sender's security exit has finished
  kMessage = 5,        // transmission-queue header and message
  kMessageReply = 6,   // the receiver's outcome for one message
  kSegment = 7,        // a transmission segment of a client channel
  kClose = 8,          // normal end of the channel
  kAbort = 9,          // the channel failed at the sending end
  kSequence = 10,      // message channels: the sequence numbers both ends committed last
  kHeartbeat = 11,     // an idle sending end is still there
};

// The longest payload a frame may announce.
inline constexpr size_t kMaxFramePayload = 128u * 1024 * 1024 - 1;

// What a wait for one frame allows: how long the whole frame may take to
// arrive (negative: a frame may begin whenever it likes), and how long its
// payload may be.
struct FrameWait {
  int limit_ms = -1;
  size_t max_payload = kMaxFramePayload;
};

// Why the last receive gave no frame.
enum class LinkFailure { kNone, kGone, kSilent, kTooLong, kMalformed };

struct Frame {
  FrameType type = FrameType::kClose;
  std::vector<uint8_t> payload;
};

class PLR_MQ_API Link {
 public:
  explicit Link(int fd = -1) : fd_(fd) {}
  ~Link();
  Link(Link&& other) noexcept : fd_(other.fd_), failure_(other.failure_) { other.fd_ = -1; }
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(FrameType type, Bytes payload);
  // MQRC_NONE with a frame; MQRC_CONNECTION_BROKEN when the partner went
  // away, sent something malformed or longer than `wait` allows, or did not
  // complete a frame within its limit (failure() says which);
  // MQRC_NO_MSG_AVAILABLE when `stop` was set before a frame began.
  MQLONG Receive(Frame& frame, const std::atomic<bool>& stop, FrameWait wait = {});
  LinkFailure failure() const { return failure_; }
  // True once the partner has closed its end (or it failed), without
  // waiting and without taking anything it sent.
  bool PeerGone() const;

 private:
  // Reads `size` bytes within `limit_ms` (negative: no limit), until `stop`.
  bool ReadExactly(uint8_t* out, size_t size, const std::atomic<bool>& stop, int limit_ms);
  MQLONG Failed(LinkFailure why);

  int fd_;
  LinkFailure failure_ = LinkFailure::kNone;
};

// Connects to "host(port)" (TCP) or a socket path.
PLR_MQ_API MQLONG ConnectLink(const std::string& address, Link& out);
// Whether `address` has one of those forms: a host, a port of 0 to 65535 in
// brackets and nothing behind them; or a socket path.
bool IsLinkAddress(const std::string& address);
// A connected pair, for both ends of a channel in one process.
PLR_MQ_API MQLONG LinkPair(Link& a, Link& b);

// A listening socket on "host(port)" (port 0: any free port) or a path.
class PLR_MQ_API Listener {
 public:
  ~Listener();
  MQLONG Open(const std::string& address);
  // The address actually bound, with the chosen port.
  const std::string& address() const { return bound_; }
  // A connection, or MQRC_NO_MSG_AVAILABLE when `stop` was set.
  MQLONG Accept(Link& out, const std::atomic<bool>& stop);

 private:
  int fd_ = -1;
  std::string bound_;
  std::string path_;  // a UNIX socket to remove at the end
};

}  // namespace guard::mq
