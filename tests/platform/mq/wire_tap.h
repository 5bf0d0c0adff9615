// A relay on loopback between the clients of a channel agent and the agent,
// in a process of its own, that keeps a copy of every byte passing either
// way: what the channels carry on the wire. It may also tamper with what
// passes, as someone on the network path could.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace guard::mq::testing {

struct WireFrame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// One connection as it passed: each side's frames in the order it sent them.
struct TappedConnection {
  std::vector<WireFrame> fromClient;
  std::vector<WireFrame> fromServer;
};

// What the relay changes, as someone on the network path could.
enum class Tamper {
  kNone,
  // On every connection: the answering end's first security message
  // becomes "done" (the frame that ends a security exchange).
  kFirstSecurityMessageAsDone,
  // On every connection: the greeting names another channel (`text`) and no
  // queue manager.
  kRenameChannel,
  // On every connection: the cluster receiver's definition in the answer to
  // the greeting names no security or message exit, or gives no exit data.
  kBlankPartnerExitNames,
  kBlankPartnerExitData,
  // On the first connection only, at message `message` of a message
  // channel: the connection is cut before the message reaches the
  // answering end, after it did but before its report comes back, or just
  // after the report came back.
  kCutBeforeMessage,
  kCutBeforeReport,
  kCutAfterReport,
  // On the first connection only: message `message` never reaches the
  // answering end, and the relay itself reports it delivered.
  kReportInPlaceOfMessage,
  // On the first connection only: no report on a message comes back, and
  // the connection stays open.
  kWithholdReports,
};

class WireTap {
 public:
  // Relays every connection to `target` ("host(port)", IPv4); the copies go
  // to files under `dir` (each side's frames as that side sent them). Fork
  // only while this process runs one thread.
  WireTap(const std::string& target, const std::string& dir, Tamper tamper = Tamper::kNone, int message = 0,
          const std::string& text = {});
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  bool ready() const { return !address_.empty(); }
  // Where the clients connect instead of the target: "127.0.0.1(port)".
  const std::string& address() const { return address_; }
  // The connections relayed so far, in the order they came; a frame not yet
  // whole is left out.
  std::vector<TappedConnection> Connections() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace guard::mq::testing
