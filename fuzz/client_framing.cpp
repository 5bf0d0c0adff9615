// A database client reads the server's reply as a 4-byte length and the
// record it announces. The input's first byte chooses the caller's reply
// capacity, the rest is what the other end of the connection sends before it
// closes: the exchange must send the whole request frame, and take exactly
// the announced reply when it fits and is whole, or fail with nothing read
// past its buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/status.h"
#include "fuzz/framing_input.h"
#include "keystore/protocol.h"
#include "keystore/transport.h"

namespace {

using guard::fuzz::kFrameLengthSize;
constexpr std::array<size_t, 4> kCapacities = {guard::kOpenRplySize, guard::kKeyRplySize, guard::kDbRplySize,
                                               guard::kMaxReplySize + 1};

// What the server end received: the request frame and nothing else.
void CheckRequestFrame(int server, guard::Bytes request) {
  std::vector<uint8_t> got(kFrameLengthSize + request.size() + 1);
  size_t done = 0;
  for (ssize_t n; (n = recv(server, got.data() + done, got.size() - done, MSG_DONTWAIT)) > 0;) {
    done += static_cast<size_t>(n);
  }
  if (done != kFrameLengthSize + request.size() || guard::LoadBe32(got.data()) != request.size() ||
      !std::equal(request.begin(), request.end(), got.begin() + kFrameLengthSize)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guard::fuzz::FramingInput input;
  if (!guard::fuzz::TakeFramingInput(data, size, input)) return 0;
  const guard::Bytes stream = input.stream;
  const size_t capacity = kCapacities[input.choice % kCapacities.size()];

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int client = pair[0];
  const int server = pair[1];
  guard::fuzz::SendAll(server, stream);
  shutdown(server, SHUT_WR);

  std::array<uint8_t, guard::kDbReqSize> request{};
  guard::DB_REQ req{};
  req.req_id = guard::REQID_RETRIEVE;
  req.cHnd = 7;
  if (guard::WriteRequest(request, req) != request.size()) std::abort();
  // Exactly the capacity, so that a write past it is a write past the heap block.
  std::vector<uint8_t> reply(capacity);
  size_t replyLen = 0;
  const int rc = guard::ProcessIt(client, request, reply, replyLen);

  const bool whole = stream.size() >= kFrameLengthSize && guard::LoadBe32(stream.data()) <= capacity &&
                     stream.size() - kFrameLengthSize >= guard::LoadBe32(stream.data());
  if ((rc == guard::kOk) != whole) std::abort();
  if (whole) {
    const size_t length = guard::LoadBe32(stream.data());
    if (replyLen != length || !std::equal(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(length),
                                          stream.begin() + kFrameLengthSize)) {
      std::abort();
    }
  } else if (rc <= guard::SystemError(0) || replyLen != 0) {
    std::abort();
  }
  CheckRequestFrame(server, request);
  close(client);
  close(server);
  return 0;
}
