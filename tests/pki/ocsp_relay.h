// A relay between the system and its OCSP responder, run as someone on the
// path between them would run it: each request goes on to the responder and
// its answer back, unless the test has the relay hold every answer back for
// a while, or answer the requests about one certificate with an answer
// taken earlier (OcspResponderProcess::AskWithoutNonce takes one as anyone
// may).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "tests/pki/loopback_http.h"
#include "tests/pki/minted_pki.h"

namespace guard::testing {

class OcspRelay {
 public:
  // Listens on a free loopback port and relays to the responder on
  // `responderPort`. False when no port could be bound.
  bool Start(int responderPort);
  // The responder started again, on another port.
  void RelayTo(int responderPort);
  // Every answer from now on comes back this much later.
  void Delay(std::chrono::milliseconds delay);
  // From now on the requests about the certificate that `answer` speaks of
  // get `answer`; the others still go to the responder. An empty answer
  // ends the replay.
  void Replay(const Der& answer);
  std::string Url() const { return "http://" + http_.Address() + "/"; }
  // The requests received so far.
  size_t Requests() const { return http_.Requests().size(); }

 private:
  std::string Relayed(const HttpRequest& request);

  mutable std::mutex mutex_;
  int responderPort_ = 0;
  std::chrono::milliseconds delay_{0};
  Der replayed_;
  // Last: stopped (and its handler done) before the members above go.
  LoopbackHttp http_;
};

}  // namespace guard::testing
