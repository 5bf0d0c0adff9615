// A small HTTP/1.0 server of the OCSP tests on a loopback port of its own:
// each request is handed to the test's handler, whose bytes go back as the
// whole reply. With it a test plays a proxy in front of the responder (and
// sees which requests came through it) or a responder that sends a reply
// of the test's choosing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace guard::testing {

struct HttpRequest {
  std::string line;                  // "POST http://host:port/path HTTP/1.0"
  std::vector<std::string> headers;  // the header lines that follow it
  std::vector<uint8_t> body;
};

class LoopbackHttp {
 public:
  // The raw reply to a request (status line, headers and body).
  using Handler = std::function<std::string(const HttpRequest&)>;

  LoopbackHttp() = default;
  ~LoopbackHttp() { Stop(); }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Listens on a free loopback port and serves one connection at a time
  // until Stop. False when no port could be bound.
  bool Start(Handler handler);
  void Stop();
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request lines received so far.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Answer(int connection);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A 200 reply carrying an OCSP answer.
std::string OcspReply(const std::vector<uint8_t>& answer);
// A proxy's handler: the request, its target taken from the absolute URL of
// the request line, is sent on to 127.0.0.1:`port` (whatever host it
// names) in the origin form a server expects, and that server's reply comes
// back. A request line without an absolute URL gets 400.
LoopbackHttp::Handler ForwardTo(int port);
// The request sent on to 127.0.0.1:`port` as it came, and that server's
// reply (400 when none came).
std::string PassOn(int port, const HttpRequest& request);

}  // namespace guard::testing
