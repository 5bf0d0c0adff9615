#include "keystore/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keystore/db_client.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

// A peer on the other end of a socket pair that answers one request with a
// reply frame of the given stated length and body.
class Peer {
 public:
  Peer() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_); }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

  // With `hangUp` the peer ends its side after the reply.
  void Answer(uint32_t statedLength, std::vector<uint8_t> body, bool hangUp = false) {
    thread_ = std::thread([this, statedLength, body, hangUp] {
      std::array<uint8_t, 64> request{};
      ReadSocket(fds_[1], request.data(), 4 + 60);
      uint8_t length[4];
      StoreBe32(length, statedLength);
      WriteSocket(fds_[1], length, 4);
      WriteSocket(fds_[1], body.data(), body.size());
      if (hangUp) shutdown(fds_[1], SHUT_WR);
      received_ = request;
    });
  }

  int client() const { return fds_[0]; }
  const std::array<uint8_t, 64>& received() {
    thread_.join();
    return received_;
  }

 private:
  int fds_[2];
  std::thread thread_;
  std::array<uint8_t, 64> received_{};
};

TEST(ProcessIt, SendsOneFrameAndReadsTheReply) {
  Peer peer;
  peer.Answer(3, {7, 8, 9});
  std::vector<uint8_t> request(60, 0x5A);
  std::array<uint8_t, 12> reply{};
  size_t length = 0;
  ASSERT_EQ(ProcessIt(peer.client(), request, reply, length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(reply[2], 9);
  const auto& sent = peer.received();
  EXPECT_EQ(LoadBe32(sent.data()), 60u);
  EXPECT_EQ(sent[4], 0x5A);
}

TEST(ProcessIt, ReplyLongerThanTheCapacityIsAReadFailure) {
  Peer peer;
  peer.Answer(13, std::vector<uint8_t>(13, 1));
  std::vector<uint8_t> request(60);
  std::array<uint8_t, 12> reply{};
  size_t length = 99;
  EXPECT_EQ(ProcessIt(peer.client(), request, reply, length), SystemError(EMSGSIZE));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(reply, (std::array<uint8_t, 12>{})) << "nothing of the reply is taken";
}

TEST(ProcessIt, ShortReplyIsAReadFailure) {
  Peer peer;
  peer.Answer(12, {1, 2, 3}, /*hangUp=*/true);
  std::array<uint8_t, 12> reply{};
  size_t length = 0;
  EXPECT_EQ(ProcessIt(peer.client(), std::vector<uint8_t>(60), reply, length), SystemError(ECONNRESET));
  EXPECT_EQ(length, 0u);
}

// The socket path must fit a socket address; the setting is read per call,
// so a child process keeps this test's environment apart.
TEST(MakeSocketPath, RefusesADataDirectoryTooLongForASocketAddress) {
  auto result = testing::RunInChild([] {
    std::string path;
    setenv("PLRSDIR", "/srv/data", 1);
    if (MakeSocketPath(path) != 0 || path != "/srv/data/plr.keyhost") return 1;
    setenv("PLRSDIR", std::string(100, 'd').c_str(), 1);
    if (MakeSocketPath(path) != kFilenameTooLong) return 2;
    CLN_HND h = 5;
    if (OpenPLRSDB(h) != kFilenameTooLong || h != 0) return 3;
    // The failed exchange's status also stands in the reply.
    std::array<uint8_t, 60> request{0, REQID_NRECORDS};
    std::array<uint8_t, kMaxReplySize> reply{};
    size_t length = 0;
    OPEN_RPLY head{};
    if (KeyHostRequest(request, reply, length) != kFilenameTooLong || length != kOpenRplySize) return 4;
    if (!ReadOpenReply(reply, head) || head.rcode != kFilenameTooLong || head.rply_id != REQID_NRECORDS) return 5;
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
}  // namespace guard
