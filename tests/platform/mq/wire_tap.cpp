#include "tests/platform/mq/wire_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/mq/mqi.h"

namespace guard::mq::testing {
namespace {

constexpr size_t kFrameHead = 5;  // length (type and payload, big-endian), type

std::string CopyFile(const std::string& dir, size_t connection, const char* side) {
  return dir + "/connection-" + std::to_string(connection) + "." + side;
}

// "host(port)" as a loopback-style IPv4 address.
bool ParseAddress(const std::string& address, sockaddr_in& out) {
  const size_t open = address.find('(');
  if (open == std::string::npos || address.back() != ')') return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(open + 1))));
  return inet_pton(AF_INET, address.substr(0, open).c_str(), &out.sin_addr) == 1;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

constexpr uint8_t kSecurityFrame = 3;
constexpr uint8_t kSecurityDoneFrame = 4;
constexpr uint8_t kMessageFrame = 5;
constexpr uint8_t kReportFrame = 6;
constexpr uint8_t kHelloFrame = 1;
constexpr uint8_t kHelloReplyFrame = 2;

// Where the greeting names its channel and the queue manager a client asks
// for, and where the answer to it holds a
// cluster receiver's exit names and data: behind its fixed part, the
// definition's text fields in their order.
constexpr size_t kHelloChannel = 4;
constexpr size_t kHelloTargetQmgr = kHelloChannel + MQ_CHANNEL_NAME_LENGTH + 4 + MQ_Q_MGR_NAME_LENGTH;
constexpr size_t kReplyDefinition = 4 + MQ_Q_MGR_NAME_LENGTH + 4 + 4 + 4 + 1;
constexpr size_t kDefinitionSecurityExit =
    kReplyDefinition + MQ_CHANNEL_NAME_LENGTH + MQ_CHANNEL_DESC_LENGTH + MQ_CONN_NAME_LENGTH + MQ_Q_NAME_LENGTH +
    MQ_Q_MGR_NAME_LENGTH;
constexpr size_t kDefinitionSecurityData = kDefinitionSecurityExit + MQ_EXIT_NAME_LENGTH;
constexpr size_t kDefinitionMessageExit = kDefinitionSecurityData + MQ_SECURITY_USER_DATA_LENGTH;
constexpr size_t kDefinitionMessageData = kDefinitionMessageExit + MQ_EXIT_NAME_LENGTH;

// What becomes of one whole frame on a tampering connection.
enum class Fate { kPass, kDrop, kCut, kPassThenCut };

struct Frame {
  uint8_t type = 0;
  std::vector<char> bytes;  // head and payload, as they came
};

std::vector<char> FrameBytes(uint8_t type, const std::vector<char>& payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size() + 1);
  std::vector<char> out(kFrameHead + payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  out[4] = static_cast<char>(type);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHead);
  return out;
}

void Zero(Frame& frame, size_t offset, size_t size) {
  if (frame.bytes.size() >= offset + size) std::fill_n(frame.bytes.begin() + offset, size, '\0');
}

// Both ends of one relayed connection and where each side's bytes are kept.
struct Relayed {
  int fd[2];    // the client's, the target's
  int copy[2];  // what each of them sent
  Tamper tamper = Tamper::kNone;  // kNone: everything passes as it comes
  int message = 0;                // the message frame the tampering is about
  std::string text;
  std::vector<char> held[2];  // bytes of each side not yet passed on
  int messages = 0;           // message frames the client sent
  int reports = 0;            // reports the target sent
};

// The report the answering end would send on a message frame: its sequence
// number (the payload's first four bytes) and reason 0.
std::vector<char> ForgedReport(const Frame& message) {
  std::vector<char> payload(8, '\0');
  std::copy_n(message.bytes.begin() + kFrameHead, std::min<size_t>(4, message.bytes.size() - kFrameHead),
              payload.begin());
  return FrameBytes(kReportFrame, payload);
}

// What the tampering does with one frame from side `from`; it may change the
// frame, or answer it to `from` itself in `answer`.
Fate Judge(Relayed& r, int from, Frame& frame, std::vector<char>& answer) {
  const bool client = from == 0;
  if (client && frame.type == kMessageFrame) ++r.messages;
  if (!client && frame.type == kReportFrame) ++r.reports;
  const bool at = client ? r.messages == r.message : r.reports == r.message;
  switch (r.tamper) {
    case Tamper::kFirstSecurityMessageAsDone:
      if (client || frame.type != kSecurityFrame) return Fate::kPass;
      frame.bytes = FrameBytes(kSecurityDoneFrame, {});
      r.tamper = Tamper::kNone;
      return Fate::kPass;
    case Tamper::kRenameChannel:
      if (!client || frame.type != kHelloFrame) return Fate::kPass;
      Zero(frame, kFrameHead + kHelloChannel, MQ_CHANNEL_NAME_LENGTH);
      Zero(frame, kFrameHead + kHelloTargetQmgr, MQ_Q_MGR_NAME_LENGTH);
      std::copy_n(r.text.begin(), std::min<size_t>(r.text.size(), MQ_CHANNEL_NAME_LENGTH),
                  frame.bytes.begin() + kFrameHead + kHelloChannel);
      return Fate::kPass;
    case Tamper::kBlankPartnerExitNames:
    case Tamper::kBlankPartnerExitData:
      if (client || frame.type != kHelloReplyFrame) return Fate::kPass;
      if (r.tamper == Tamper::kBlankPartnerExitNames) {
        Zero(frame, kFrameHead + kDefinitionSecurityExit, MQ_EXIT_NAME_LENGTH);
        Zero(frame, kFrameHead + kDefinitionMessageExit, MQ_EXIT_NAME_LENGTH);
      } else {
        Zero(frame, kFrameHead + kDefinitionSecurityData, MQ_SECURITY_USER_DATA_LENGTH);
        Zero(frame, kFrameHead + kDefinitionMessageData, MQ_EXIT_DATA_LENGTH);
      }
      return Fate::kPass;
    case Tamper::kCutBeforeMessage:
      return client && frame.type == kMessageFrame && at ? Fate::kCut : Fate::kPass;
    case Tamper::kCutBeforeReport:
      return !client && frame.type == kReportFrame && at ? Fate::kCut : Fate::kPass;
    case Tamper::kCutAfterReport:
      return !client && frame.type == kReportFrame && at ? Fate::kPassThenCut : Fate::kPass;
    case Tamper::kReportInPlaceOfMessage:
      if (!client || frame.type != kMessageFrame || !at) return Fate::kPass;
      answer = ForgedReport(frame);
      return Fate::kDrop;
    case Tamper::kWithholdReports:
      return !client && frame.type == kReportFrame ? Fate::kDrop : Fate::kPass;
    case Tamper::kNone:
      break;
  }
  return Fate::kPass;
}

// Passes the whole frames that side `from` sent so far, as the tampering
// judges them; false when the connection is to end. Once the tampering is
// done, everything passes as it comes.
bool PassTampered(Relayed& r, int from) {
  std::vector<char>& held = r.held[from];
  size_t at = 0;
  while (r.tamper != Tamper::kNone && held.size() - at >= kFrameHead) {
    const auto* head = reinterpret_cast<const uint8_t*>(held.data() + at);
    const size_t length = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
    if (held.size() - at - 4 < length) break;
    Frame frame{head[4], std::vector<char>(held.begin() + at, held.begin() + at + 4 + length)};
    at += 4 + length;
    std::vector<char> answer;
    const Fate fate = Judge(r, from, frame, answer);
    if (fate == Fate::kCut) return false;
    const bool passes = fate == Fate::kPass || fate == Fate::kPassThenCut;
    if (passes && !WriteAll(r.fd[1 - from], frame.bytes.data(), frame.bytes.size())) return false;
    if (fate == Fate::kPassThenCut) return false;
    if (!answer.empty() && !WriteAll(r.fd[from], answer.data(), answer.size())) return false;
  }
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
  if (r.tamper != Tamper::kNone) return true;
  for (int side = 0; side < 2; ++side) {
    if (!WriteAll(r.fd[1 - side], r.held[side].data(), r.held[side].size())) return false;
    r.held[side].clear();
  }
  return true;
}

// Moves what one side sent to the other, a copy first; false when that side
// is done.
bool Pass(Relayed& r, int from) {
  char buffer[65536];
  const ssize_t n = read(r.fd[from], buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  const size_t size = static_cast<size_t>(n);
  if (!WriteAll(r.copy[from], buffer, size)) return false;
  if (r.tamper == Tamper::kNone) return WriteAll(r.fd[1 - from], buffer, size);
  r.held[from].insert(r.held[from].end(), buffer, buffer + size);
  return PassTampered(r, from);
}

void End(Relayed& r) {
  for (int i = 0; i < 2; ++i) {
    close(r.fd[i]);
    close(r.copy[i]);
  }
}

// Whether `tamper` works on every connection, or on the first only.
bool OnEveryConnection(Tamper tamper) {
  return tamper == Tamper::kFirstSecurityMessageAsDone || tamper == Tamper::kRenameChannel ||
         tamper == Tamper::kBlankPartnerExitNames || tamper == Tamper::kBlankPartnerExitData;
}

struct Tampering {
  Tamper tamper;
  int message;
  std::string text;
};

[[noreturn]] void Relay(int listener, const sockaddr_in& target, const std::string& dir, const Tampering& t) {
  std::vector<Relayed> relayed;
  for (size_t count = 0;;) {
    std::vector<pollfd> watched{{listener, POLLIN, 0}};
    for (const Relayed& r : relayed) {
      for (int fd : r.fd) watched.push_back({fd, POLLIN, 0});
    }
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (size_t i = relayed.size(); i-- > 0;) {
      const bool done = (watched[1 + 2 * i].revents != 0 && !Pass(relayed[i], 0)) ||
                        (watched[2 + 2 * i].revents != 0 && !Pass(relayed[i], 1));
      if (done) {
        End(relayed[i]);
        relayed.erase(relayed.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (watched[0].revents == 0) continue;
    Relayed r{};
    if (count == 0 || OnEveryConnection(t.tamper)) {
      r.tamper = t.tamper;
      r.message = t.message;
      r.text = t.text;
    }
    r.fd[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (r.fd[0] < 0) continue;
    r.fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.fd[1] < 0 || connect(r.fd[1], reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      close(r.fd[0]);
      if (r.fd[1] >= 0) close(r.fd[1]);
      continue;
    }
    const size_t n = count++;
    r.copy[0] = open(CopyFile(dir, n, "client").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    r.copy[1] = open(CopyFile(dir, n, "server").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    relayed.push_back(std::move(r));
  }
}

std::vector<WireFrame> ReadFrames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<WireFrame> frames;
  for (size_t at = 0; bytes.size() - at >= kFrameHead;) {
    const size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) | (size_t{bytes[at + 2]} << 8) |
                          bytes[at + 3];
    if (length == 0 || bytes.size() - at - 4 < length) break;
    WireFrame& frame = frames.emplace_back();
    frame.type = bytes[at + 4];
    frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + kFrameHead),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return frames;
}

}  // namespace

WireTap::WireTap(const std::string& target, const std::string& dir, Tamper tamper, int message,
                 const std::string& text)
    : dir_(dir) {
  sockaddr_in to{};
  if (!ParseAddress(target, to)) return;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof here;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length) != 0) {
    if (listener >= 0) close(listener);
    return;
  }
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) Relay(listener, to, dir_, Tampering{tamper, message, text});
  close(listener);
  if (pid_ > 0) address_ = "127.0.0.1(" + std::to_string(ntohs(here.sin_port)) + ")";
}

WireTap::~WireTap() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::vector<TappedConnection> WireTap::Connections() const {
  std::vector<TappedConnection> all;
  for (size_t n = 0; access(CopyFile(dir_, n, "client").c_str(), F_OK) == 0; ++n) {
    all.push_back({ReadFrames(CopyFile(dir_, n, "client")), ReadFrames(CopyFile(dir_, n, "server"))});
  }
  return all;
}

}  // namespace guard::mq::testing
