#include "keystore/transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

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

  // Sends the reply as the given pieces, each its own segment, then ends
  // its side.
  void AnswerInPieces(std::vector<std::vector<uint8_t>> pieces) {
    thread_ = std::thread([this, pieces] {
      std::array<uint8_t, 64> request{};
      ReadSocket(fds_[1], request.data(), 4 + 60);
      for (const auto& piece : pieces) {
        WriteSocket(fds_[1], piece.data(), piece.size());
        usleep(2000);
      }
      shutdown(fds_[1], SHUT_WR);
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

// A reply is read whole however the socket hands it over; one cut short,
// or with bytes beyond its frame, fails with a clear status and leaves none
// of its bytes taken.
TEST(ProcessIt, AReplyInAnyPiecesIsReadWholeAndNoMore) {
  const std::vector<uint8_t> body{7, 8, 9, 10, 11};
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> pieces;
    int status;
  } cases[] = {
      {"one segment", {{0, 0, 0, 5, 7, 8, 9, 10, 11}}, 0},
      {"length and body apart", {{0, 0, 0, 5}, {7, 8, 9, 10, 11}}, 0},
      {"every byte apart", {{0}, {0}, {0}, {5}, {7}, {8}, {9}, {10}, {11}}, 0},
      {"length split, body with its end", {{0, 0}, {0, 5, 7}, {8, 9, 10, 11}}, 0},
      {"cut within the length", {{0, 0}}, SystemError(ECONNRESET)},
      {"cut within the body", {{0, 0, 0, 5, 7, 8}}, SystemError(ECONNRESET)},
      {"nothing", {}, SystemError(ECONNRESET)},
      {"beyond its frame at once", {{0, 0, 0, 5, 7, 8, 9, 10, 11, 12}}, SystemError(EPROTO)},
      {"beyond its frame after a piece", {{0, 0, 0, 5, 7}, {8, 9, 10, 11, 12, 13}}, SystemError(EPROTO)},
      {"a full room and more", {{0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}, SystemError(EPROTO)},
  };
  for (const auto& c : cases) {
    Peer peer;
    peer.AnswerInPieces(c.pieces);
    std::array<uint8_t, 12> reply{};
    size_t length = 99;
    EXPECT_EQ(ProcessIt(peer.client(), std::vector<uint8_t>(60), reply, length), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(length, body.size()) << c.name;
      EXPECT_TRUE(std::equal(body.begin(), body.end(), reply.begin())) << c.name;
      EXPECT_EQ(reply[body.size()], 0) << c.name << ": nothing beyond the frame";
    } else {
      EXPECT_EQ(length, 0u) << c.name;
      EXPECT_EQ(reply, (std::array<uint8_t, 12>{})) << c.name << ": nothing of the reply is taken";
    }
  }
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

// A stand-in for the database server on the data directory's socket. It
// counts the connections it accepts and the request frames it reads, and
// answers each frame with a 12-byte reply whose rcode is the frame's number.
// It can hang up after each reply; answer the first request and hang up on
// the second unanswered; close a connection with its second request unread,
// as a server short of room closes a kept connection; or open handles (rcode
// 0) and hang up on every other request unanswered, as a server that ends
// under a request.
class StandInServer {
 public:
  enum class Manner { kKeep, kHangUpAfterReply, kSecondUnanswered, kSecondUnread, kOnlyOpens };

  explicit StandInServer(Manner manner) : manner_(manner) {
    setenv("PLRSDIR", dir_.path().c_str(), 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, dir_.File("plr.keyhost").c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandInServer() {
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) close(fd);
  }

  int connections() const { return connections_; }
  int frames() const { return frames_; }

  // Waits until the stand-in has closed `count` connections.
  void AwaitClosed(int count) const {
    for (int tries = 0; closed_ < count && tries < 5000; ++tries) usleep(1000);
    ASSERT_GE(closed_, count);
  }

 private:
  void Serve() {
    std::vector<int> open;
    for (;;) {
      std::vector<pollfd> polled{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : open) polled.push_back({fd, POLLIN, 0});
      poll(polled.data(), polled.size(), -1);
      if (polled[0].revents != 0) break;
      if (polled[1].revents != 0) {
        open.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        ++connections_;
      }
      for (size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents != 0 && !Answer(polled[i].fd)) {
          close(polled[i].fd);
          std::erase(open, polled[i].fd);
          ++closed_;
        }
      }
    }
    for (int fd : open) close(fd);
  }

  // Serves one frame; false when the connection is to end.
  bool Answer(int fd) {
    if (manner_ == Manner::kSecondUnread && frames_ == 1 && unreadClosed_++ == 0) {
      // Closed with the request unread: the kernel resets the connection.
      return false;
    }
    uint8_t length[4];
    std::array<uint8_t, kMaxRequestSize> request{};
    if (ReadSocket(fd, length, sizeof length) != 0 || LoadBe32(length) > request.size() ||
        ReadSocket(fd, request.data(), LoadBe32(length)) != 0) {
      return false;
    }
    const int number = ++frames_;
    if (manner_ == Manner::kSecondUnanswered && number == 2) return false;
    const int16_t code = RequestCodeOf(Bytes(request).first(LoadBe32(length)));
    if (manner_ == Manner::kOnlyOpens && code != REQID_OPEN) return false;
    std::array<uint8_t, kOpenRplySize> reply{};
    WriteOpenReply(reply, OPEN_RPLY{code, manner_ == Manner::kOnlyOpens ? 0 : number, 7});
    StoreBe32(length, static_cast<uint32_t>(reply.size()));
    WriteSocket(fd, length, sizeof length);
    WriteSocket(fd, reply.data(), reply.size());
    return manner_ != Manner::kHangUpAfterReply;
  }

  testing::TempDir dir_;
  Manner manner_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::atomic<int> frames_{0};
  std::atomic<int> closed_{0};
  int unreadClosed_ = 0;
  std::thread thread_;
};

// Each test's stand-in has a directory of its own, so no test reuses the
// connection another one left.
TEST(KeptConnection, OneConnectionCarriesAThreadsRequests) {
  StandInServer server(StandInServer::Manner::kKeep);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  EXPECT_EQ(EmptyPLRSDB(0), 2);
  EXPECT_EQ(EmptyPLRSDB(0), 3);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.frames(), 3);
}

TEST(KeptConnection, AConnectionTheServerEndedIsReplacedOnceAndTheRequestSentOnce) {
  StandInServer server(StandInServer::Manner::kHangUpAfterReply);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  server.AwaitClosed(1);
  EXPECT_EQ(EmptyPLRSDB(0), 2);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.frames(), 2);
}

TEST(KeptConnection, ARequestTheServerTookUnansweredIsNeverSentAgain) {
  StandInServer server(StandInServer::Manner::kSecondUnanswered);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  EXPECT_EQ(EmptyPLRSDB(0), SystemError(ECONNRESET));
  EXPECT_EQ(server.frames(), 2);
  EXPECT_EQ(server.connections(), 1);
  // The next request goes on a new connection.
  EXPECT_EQ(EmptyPLRSDB(0), 3);
  EXPECT_EQ(server.connections(), 2);
}

// A server short of room closes a kept connection that rests; a request
// sent on it just then is never read, so it goes again on a new connection,
// once.
TEST(KeptConnection, ARequestTheServerClosedUnreadGoesAgainOnANewConnection) {
  StandInServer server(StandInServer::Manner::kSecondUnread);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  EXPECT_EQ(EmptyPLRSDB(0), 2);
  EXPECT_EQ(server.frames(), 2);
  EXPECT_EQ(server.connections(), 2);
}

// A server that ends under a lookup is reported as the failure it is, not
// as a user that was not found.
TEST(KeptConnection, AServerEndingUnderALookupIsNoUserNotFound) {
  StandInServer server(StandInServer::Manner::kOnlyOpens);
  // A thread without data area: the lookup goes to the server.
  std::thread([] {
    PPUBLICKEYS keys = nullptr;
    EXPECT_EQ(GetPublicKey("ALICE", &keys), SystemError(ECONNRESET));
    std::free(keys);
  }).join();
}

TEST(KeptConnection, EachThreadAndEachChildProcessHasItsOwn) {
  StandInServer server(StandInServer::Manner::kKeep);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  std::thread([] { EXPECT_EQ(EmptyPLRSDB(0), 2); }).join();
  EXPECT_EQ(server.connections(), 2);
  // The child must not speak on the socket it inherited: the parent's
  // conversation goes on there.
  auto child = testing::RunInChild([] { return EmptyPLRSDB(0) == 3 ? 0 : 1; });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(EmptyPLRSDB(0), 4);
  EXPECT_EQ(server.connections(), 3);
}

TEST(KeptConnection, ANewDataDirectoryGetsANewConnection) {
  StandInServer first(StandInServer::Manner::kKeep);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  StandInServer second(StandInServer::Manner::kKeep);
  EXPECT_EQ(EmptyPLRSDB(0), 1);
  EXPECT_EQ(first.frames(), 1);
  EXPECT_EQ(second.connections(), 1);
}

}  // namespace
}  // namespace guard
