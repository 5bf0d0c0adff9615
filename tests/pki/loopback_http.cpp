/*
 * Serves HTTP on loopback from one background thread and provides the handlers that build or relay
 * replies. Start binds a port and launches the loop, which accepts a connection, reads one
 * request, records its request line and writes back whatever the handler returns. The handler runs
 * on that serving thread, so a test's handler must guard data it shares with the test. Only the
 * recorded lines are under the mutex; Stop ends the loop through an atomic flag and joins the
 * thread before closing the listener.
 */
#include "tests/pki/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace guard::testing {
namespace {

// A peer that sends or takes nothing for this long is given up.
constexpr int kIoSeconds = 5;
// Bounds how long an idle server takes to notice that Stop was called.
constexpr auto kPollMilliseconds = 50;
// Checked before each read, so the data can pass this limit by up to one 4096-byte read.
constexpr size_t kMaxHeader = 16384;
constexpr size_t kMaxBody = 1 << 20;
constexpr std::string_view kBadRequest = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// The limit applies to each send or receive call, not to the whole exchange.
void LimitWaits(int fd) {
  const timeval limit{kIoSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives to `into`; false at the end of the stream, on an
// error or after the wait limit.
bool ReadMore(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

// The request on `fd`: header lines up to the blank line, then the body its
// Content-Length gives.
bool ReadRequest(int fd, HttpRequest& request) {
  std::string data;
  size_t end = std::string::npos;
  // The whole text is searched again after each read because the blank line may be split across
  // two of them.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeader || !ReadMore(fd, data)) return false;
  }
  std::string_view head(data.data(), end);
  size_t length = 0;
  for (bool first = true; !head.empty(); first = false) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (first) {
      request.line = line;
    } else {
      request.headers.emplace_back(line);
      constexpr std::string_view kLength = "content-length:";
      // The size test keeps std::equal from reading past a short line. Names match in any letter
      // case, and strtoul skips the space after the colon, so "Content-Length: 12" gives 12.
      // Without the header the length stays 0.
      if (line.size() > kLength.size() &&
          std::equal(kLength.begin(), kLength.end(), line.begin(),
                     [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        length = std::strtoul(std::string(line.substr(kLength.size())).c_str(), nullptr, 10);
    }
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  }
  if (length > kMaxBody) return false;
  // The last header read may already have brought part of the body. Bytes beyond the stated length
  // are dropped below.
  std::string body = data.substr(end + 4);
  while (body.size() < length) {
    if (!ReadMore(fd, body)) return false;
  }
  request.body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
  return true;
}

}  // namespace

// Stopping first lets a running server be started again with another handler. Binding to port 0
// makes the system choose a free port, which getsockname then reports. The handler, port and flag
// are all set before the thread that uses them starts.
bool LoopbackHttp::Start(Handler handler) {
  Stop();
  handler_ = std::move(handler);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t len = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    Stop();
    return false;
  }
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// The join comes before the close, so Serve never polls a descriptor that is closed or reused.
// Calling it twice, or without Start, does no harm.
void LoopbackHttp::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

std::vector<std::string> LoopbackHttp::Requests() const {
  std::lock_guard hold(mutex_);
  return requests_;
}

void LoopbackHttp::Serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Answer(connection);
    close(connection);
  }
}

void LoopbackHttp::Answer(int connection) {
  LimitWaits(connection);
  HttpRequest request;
  // An incomplete or oversized request is neither recorded nor answered; the connection is just
  // closed.
  if (!ReadRequest(connection, request)) return;
  {
    // The line is recorded before the reply goes out, so a client holding its reply can already
    // find it in Requests. The lock ends before the handler runs, which lets a handler call
    // Requests itself.
    std::lock_guard hold(mutex_);
    requests_.push_back(request.line);
  }
  WriteAll(connection, handler_(request));
  shutdown(connection, SHUT_WR);
}

std::string OcspReply(const std::vector<uint8_t>& answer) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
         std::to_string(answer.size()) + "\r\n\r\n" + std::string(answer.begin(), answer.end());
}

std::string PassOn(int port, const HttpRequest& request) {
  std::string sent = request.line + "\r\n";
  for (const std::string& header : request.headers) sent += header + "\r\n";
  sent += "\r\n" + std::string(request.body.begin(), request.body.end());
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  std::string reply;
  if (server >= 0) {
    LimitWaits(server);
    if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && WriteAll(server, sent)) {
      // The reply has no length check: it ends when the server closes or stays silent for the wait
      // limit.
      while (ReadMore(server, reply)) {
      }
    }
    close(server);
  }
  return reply.empty() ? std::string(kBadRequest) : reply;
}

LoopbackHttp::Handler ForwardTo(int port) {
  return [port](const HttpRequest& request) -> std::string {
    // "METHOD http://host[:port]/path VERSION" becomes "METHOD /path VERSION".
    const std::string_view line = request.line;
    const size_t url = line.find(' ');
    const size_t version = line.rfind(' ');
    constexpr std::string_view kScheme = "http://";
    // Fewer than two spaces makes version equal url or leaves both unset, so the line is refused.
    // The scheme must match in lower case.
    if (url == std::string_view::npos || version <= url || line.substr(url + 1, kScheme.size()) != kScheme)
      return std::string(kBadRequest);
    // The search starts after the scheme, or its own slashes would be taken for the path. With
    // POST, url is 4 and the search starts at 12.
    const size_t path = line.find('/', url + 1 + kScheme.size());
    // Without a path, the slash found is the one in the version, or there is none. Both positions
    // lie past version, so the target becomes "/".
    const std::string_view target = path < version ? line.substr(path, version - path) : "/";
    HttpRequest forwarded = request;
    forwarded.line = std::string(line.substr(0, url + 1)) + std::string(target) + std::string(line.substr(version));
    return PassOn(port, forwarded);
  };
}

}  // namespace guard::testing
