#include "keyhost/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/status.h"
#include "core/wipe.h"

namespace guard::keyhost {
namespace {

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

Connection::Connection(int fd, const Peer& peer, Clock::time_point now)
    : fd_(fd), peer_(peer), deadline_(now + std::chrono::seconds(kFrameDeadline)) {}

Connection::~Connection() {
  close(fd_);
  SecureWipe(in_.data(), in_.size());
  SecureWipe(out_.data(), out_.size());
}

// Where the frame being read ends: its length field first, then the record
// that the field announces.
size_t Connection::FrameEnd() const {
  return received_ < kLengthSize ? kLengthSize : kLengthSize + LoadBe32(in_.data());
}

bool Connection::Receive(Clock::time_point now) {
  while (state_ == State::kIdle || state_ == State::kReading) {
    // Only up to the end of this frame: a following one waits in the socket
    // until this one is answered.
    ssize_t n = recv(fd_, in_.data() + received_, FrameEnd() - received_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) return false;
    if (n < 0) {
      Fail(LastSystemError());
      return false;
    }
    if (n == 0) {
      // Between frames the client may go; within one it broke off.
      if (state_ == State::kIdle) {
        End();
      } else {
        Fail(SystemError(ECONNRESET));
      }
      return false;
    }
    if (state_ == State::kIdle) {
      state_ = State::kReading;
      deadline_ = std::min(deadline_, now + std::chrono::seconds(kFrameDeadline));
    }
    received_ += static_cast<size_t>(n);
    if (received_ == kLengthSize && LoadBe32(in_.data()) > kMaxRequestSize) {
      Fail(SystemError(EMSGSIZE));
      return false;
    }
    if (received_ == FrameEnd()) return true;
  }
  return false;
}

bool Connection::Resting() const {
  if (state_ != State::kIdle || !served_) return false;
  char next;
  const ssize_t n = recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && WouldBlock(errno);
}

Bytes Connection::Request() const { return Bytes(in_).subspan(kLengthSize, received_ - kLengthSize); }

MutableBytes Connection::ReplyRoom() { return MutableBytes(out_).subspan(kLengthSize); }

void Connection::Park(std::shared_future<int> status) {
  outcome_ = std::move(status);
  state_ = State::kParked;
  deadline_ = Clock::time_point::max();
}

std::optional<int> Connection::Outcome() const {
  if (!Parked() || outcome_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return outcome_.get();
}

void Connection::Reply(size_t length, bool last, Clock::time_point now) {
  outcome_ = {};
  SecureWipe(in_.data(), received_);
  received_ = 0;
  StoreBe32(out_.data(), static_cast<uint32_t>(length));
  replyEnd_ = kLengthSize + length;
  sent_ = 0;
  last_ = last;
  state_ = State::kWriting;
  deadline_ = now + std::chrono::seconds(kFrameDeadline);
  Send(now);
}

void Connection::Send(Clock::time_point now) {
  while (sent_ < replyEnd_) {
    ssize_t n = send(fd_, out_.data() + sent_, replyEnd_ - sent_, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) return;
    if (n <= 0) {
      Fail(LastSystemError());
      return;
    }
    sent_ += static_cast<size_t>(n);
  }
  SecureWipe(out_.data(), replyEnd_);
  served_ = true;
  if (last_) {
    End();
    return;
  }
  state_ = State::kIdle;
  deadline_ = now + std::chrono::seconds(kIdleLimit);
}

void Connection::Expire(Clock::time_point now) {
  if (state_ == State::kEnded || now < deadline_) return;
  // A kept connection that asks nothing more is simply done with.
  if (state_ == State::kIdle && served_) {
    End();
  } else {
    Fail(SystemError(ETIMEDOUT));
  }
}

void Connection::End() { state_ = State::kEnded; }

void Connection::Fail(int status) {
  failure_ = status;
  End();
}

}  // namespace guard::keyhost
