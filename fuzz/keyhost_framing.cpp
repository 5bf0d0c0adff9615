// The database server reads request frames from any local client as they
// arrive, in pieces of any size. The input's first byte chooses the sizes of
// the pieces, the rest is the stream a client sends; the server's connection
// must hand over exactly the frames that a plain reading of the stream finds,
// answer each, refuse a length above the largest request, and end in order
// only between two frames.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "fuzz/framing_input.h"
#include "keyhost/connection.h"
#include "keystore/protocol.h"

namespace {

using guard::keyhost::Clock;
using guard::keyhost::Connection;

using guard::fuzz::kFrameLengthSize;
constexpr size_t kReplySize = guard::kOpenRplySize;

// How a plain reading of the stream ends.
struct Expected {
  std::vector<guard::Bytes> frames;
  int failure = guard::kOk;
};

Expected ReadStream(guard::Bytes stream) {
  Expected expected;
  while (!stream.empty()) {
    if (stream.size() < kFrameLengthSize) {
      expected.failure = guard::SystemError(ECONNRESET);
      return expected;
    }
    const uint32_t length = guard::LoadBe32(stream.data());
    if (length > guard::kMaxRequestSize) {
      expected.failure = guard::SystemError(EMSGSIZE);
      return expected;
    }
    if (stream.size() - kFrameLengthSize < length) {
      expected.failure = guard::SystemError(ECONNRESET);
      return expected;
    }
    expected.frames.push_back(stream.subspan(kFrameLengthSize, length));
    stream = stream.subspan(kFrameLengthSize + length);
  }
  return expected;
}

// The reply of frame `index` as the client reads it: its length, then the
// record, which carries the frame's number.
void ReadReply(int fd, uint32_t index) {
  uint8_t got[kFrameLengthSize + kReplySize];
  size_t done = 0;
  while (done < sizeof got) {
    const ssize_t n = recv(fd, got + done, sizeof got - done, 0);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (guard::LoadBe32(got) != kReplySize || guard::LoadBe32(got + kFrameLengthSize) != index) std::abort();
}

// Serves every frame that is whole in the socket, those that came in one
// read together among them; false once the connection has ended.
bool ServeWhole(Connection& conn, int client, const Expected& expected, size_t& served) {
  const Clock::time_point now = Clock::now();
  do {
    while (conn.HasRequest()) {
      if (served >= expected.frames.size()) std::abort();
      const guard::Bytes request = conn.Request();
      const guard::Bytes want = expected.frames[served];
      if (request.size() != want.size() || !std::equal(request.begin(), request.end(), want.begin())) std::abort();
      guard::MutableBytes room = conn.ReplyRoom();
      std::memset(room.data(), 0, kReplySize);
      guard::StoreBe32(room.data(), static_cast<uint32_t>(served));
      conn.Reply(kReplySize, false, now);
      if (conn.Writing()) std::abort();
      ReadReply(client, static_cast<uint32_t>(served));
      ++served;
    }
  } while (!conn.Ended() && conn.Receive(now));
  return !conn.Ended();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guard::fuzz::FramingInput input;
  if (!guard::fuzz::TakeFramingInput(data, size, input)) return 0;
  const guard::Bytes stream = input.stream;
  const unsigned pieceStep = input.choice;
  const Expected expected = ReadStream(stream);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int client = pair[0];
  if (fcntl(pair[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
  size_t served = 0;
  bool serving = true;
  {
    Connection conn(pair[1], guard::keyhost::Peer{}, Clock::now());
    // Pieces of 1 to 257 bytes, in a pattern the first byte picks (0: byte
    // by byte).
    size_t at = 0;
    for (unsigned i = 1; serving && at < stream.size(); ++i) {
      const size_t piece = std::min<size_t>(1 + (pieceStep * i) % 257, stream.size() - at);
      guard::fuzz::SendAll(client, stream.subspan(at, piece));
      at += piece;
      serving = ServeWhole(conn, client, expected, served);
    }
    if (serving) {
      shutdown(client, SHUT_WR);
      serving = ServeWhole(conn, client, expected, served);
    }
    if (serving || conn.failure() != expected.failure || served != expected.frames.size()) std::abort();
  }
  close(client);
  return 0;
}
