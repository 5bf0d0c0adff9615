#include "keyhost/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Where the first frame of the buffer ends: its length field first, then the
// record that the field announces.
size_t Connection::FrameEnd() const {
  return buffered_ < kLengthSize ? kLengthSize : kLengthSize + LoadBe32(in_.data());
}

void Connection::RefuseOversized() {
  if (buffered_ >= kLengthSize && LoadBe32(in_.data()) > kMaxRequestSize) Fail(SystemError(EMSGSIZE));
}

// One read per wake-up: what a client sent at once arrives at once, and a
// read that would find nothing more is never made.
bool Connection::Receive(Clock::time_point now) {
  // A full buffer holds a whole frame, which is answered first.
  if (!Reading() || buffered_ == in_.size()) return false;
  ssize_t n;
  do {
    n = recv(fd_, in_.data() + buffered_, in_.size() - buffered_, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (!WouldBlock(errno)) Fail(LastSystemError());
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
  buffered_ += static_cast<size_t>(n);
  RefuseOversized();
  // Reads happen only while the buffer holds no whole frame, so whatever
  // lies past the first one came with this read.
  if (buffered_ > FrameEnd()) nextStart_ = now;
  return true;
}

bool Connection::HasRequest() const {
  return Reading() && buffered_ >= kLengthSize && LoadBe32(in_.data()) <= kMaxRequestSize &&
         buffered_ >= FrameEnd();
}

bool Connection::Resting() const {
  if (state_ != State::kIdle || !served_ || buffered_ != 0) return false;
  char next;
  const ssize_t n = recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && WouldBlock(errno);
}

Bytes Connection::Request() const { return Bytes(in_).subspan(kLengthSize, FrameEnd() - kLengthSize); }

// The answered frame leaves the buffer, wiped; the frames behind it move to
// its front.
void Connection::ConsumeRequest() {
  const size_t frame = std::min(FrameEnd(), buffered_);
  const size_t rest = buffered_ - frame;
  std::memmove(in_.data(), in_.data() + frame, rest);
  SecureWipe(in_.data() + rest, frame);
  buffered_ = rest;
}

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
  ConsumeRequest();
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
  NextFrame(now);
}

void Connection::NextFrame(Clock::time_point now) {
  if (buffered_ == 0) {
    state_ = State::kIdle;
    deadline_ = now + std::chrono::seconds(kIdleLimit);
    return;
  }
  state_ = State::kReading;
  deadline_ = nextStart_ + std::chrono::seconds(kFrameDeadline);
  RefuseOversized();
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
