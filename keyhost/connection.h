// One client connection of the database server. It reads request frames
// without blocking, as much as has arrived in one read (a client may send
// its next requests before the replies: they wait in the connection's
// buffer), holds a reply until the socket has taken all of it, and keeps the
// deadline of what it is waiting for, so that a slow client costs only its
// own connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>

#include "core/bytes.h"
#include "keyhost/handles.h"
#include "keystore/protocol.h"

namespace guard::keyhost {

using Clock = std::chrono::steady_clock;

// A frame, request or reply, must pass whole within this many seconds of its
// start (the first request: of the connection's): a client that stalls or
// trickles holds its own connection no longer.
inline constexpr int kFrameDeadline = 5;
// A kept connection waits this many seconds for its next request.
inline constexpr int kIdleLimit = 60;
// Connections served at once; more wait in the listen queue, or take the
// place of a kept connection that rests.
inline constexpr size_t kMaxConnections = 256;

// Who is on the other end, as the kernel vouches for it when it connected.
struct Peer {
  ucred cred{};
  bool allowed = false;
  HandleOwner owner;  // the process, to which the handles it opens belong
};

class Connection {
 public:
  Connection(int fd, const Peer& peer, Clock::time_point now);
  ~Connection();  // closes the socket and wipes the buffers
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const Peer& peer() const { return peer_; }
  bool Writing() const { return state_ == State::kWriting; }
  bool Parked() const { return state_ == State::kParked; }
  bool Ended() const { return state_ == State::kEnded; }
  // A kept connection between two requests, with nothing of a next one
  // arrived (in the socket or in the buffer): it may be closed to make room,
  // and its client, finding it closed, connects again for its next request.
  bool Resting() const;
  // Why the connection failed, or 0 when it ended in order.
  int failure() const { return failure_; }
  // What the connection waits for, and until when. A parked connection reads
  // nothing (a hang-up is reported all the same) and has no deadline.
  short Events() const { return Writing() ? POLLOUT : Parked() ? 0 : POLLIN; }
  Clock::time_point deadline() const { return deadline_; }

  // Reads, in one read, what has arrived of the current frame and of those
  // behind it, as far as the buffer holds them; true when bytes came.
  bool Receive(Clock::time_point now);
  // True while a whole request frame waits to be answered.
  bool HasRequest() const;
  // The request record of the whole frame.
  Bytes Request() const;
  // Room for the reply record (a DB_RPLY at the most).
  MutableBytes ReplyRoom();
  // Sends the reply of `length` bytes written into ReplyRoom, as far as the
  // socket takes it, and lets go of the request it answers; with `last` the
  // connection ends once it is sent.
  void Reply(size_t length, bool last, Clock::time_point now);
  // Sends more of a pending reply.
  void Send(Clock::time_point now);
  // Holds the whole request frame until `status`, which another thread
  // works out, has come; then it is answered with Reply.
  void Park(std::shared_future<int> status);
  // The status a parked connection waits for, once it has come.
  std::optional<int> Outcome() const;
  // Ends the connection when its deadline has passed.
  void Expire(Clock::time_point now);
  void End();

 private:
  enum class State { kIdle, kReading, kParked, kWriting, kEnded };
  static constexpr size_t kLengthSize = 4;

  size_t FrameEnd() const;
  bool Reading() const { return state_ == State::kIdle || state_ == State::kReading; }
  // Fails a frame that announces more than a request can hold.
  void RefuseOversized();
  void ConsumeRequest();
  // After a reply, on to the next frame: one begun in the buffer keeps the
  // deadline it began with.
  void NextFrame(Clock::time_point now);
  void Fail(int status);

  int fd_;
  Peer peer_;
  State state_ = State::kIdle;
  bool served_ = false;  // a reply has gone out
  bool last_ = false;
  int failure_ = 0;
  Clock::time_point deadline_;
  size_t buffered_ = 0;  // bytes of in_ that hold received frames
  // When the bytes of the buffer past its first frame arrived: the start of
  // the next frame.
  Clock::time_point nextStart_;
  size_t sent_ = 0;
  size_t replyEnd_ = 0;
  std::shared_future<int> outcome_;  // while parked
  // Room for one frame of the largest request: frames behind the first are
  // read as far as they fit, and the rest waits in the socket.
  std::array<uint8_t, kLengthSize + kMaxRequestSize> in_{};
  std::array<uint8_t, kLengthSize + kMaxReplySize> out_{};
};

}  // namespace guard::keyhost
