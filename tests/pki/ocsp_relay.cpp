/*
 * Answers an HTTP request by waiting out the set delay, then sending the stored answer if it
 * speaks of the certificate asked about, or else passing the request to the responder's port.
 * Tests change port, delay and stored answer while the server runs, so a mutex guards the three.
 */
#include "tests/pki/ocsp_relay.h"

#include <openssl/ocsp.h>

#include <memory>
#include <thread>

#include "platform/certs/handles.h"

namespace guard::testing {
namespace {

using certs::FreeWith;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, FreeWith<OCSP_REQUEST, OCSP_REQUEST_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, FreeWith<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, FreeWith<OCSP_BASICRESP, OCSP_BASICRESP_free>>;

// Whether the request asks about the certificate the answer speaks of.
bool AnswersRequest(const Der& answer, const std::vector<uint8_t>& body) {
  const unsigned char* p = body.data();
  RequestPtr request(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(body.size())));
  const unsigned char* a = answer.data();
  ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &a, static_cast<long>(answer.size())));
  BasicPtr basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
  // Whatever does not parse, or holds more than one certificate ID, counts as no match and goes on
  // to the responder.
  if (!request || !basic || OCSP_request_onereq_count(request.get()) != 1 || OCSP_resp_count(basic.get()) != 1)
    return false;
  const OCSP_CERTID* asked = OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), 0));
  const OCSP_CERTID* answered = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic.get(), 0));
  // The comparison covers the hash algorithm, both issuer hashes and the serial, so an ID made
  // with SHA-1 does not match one made with SHA-256 for the same certificate.
  return OCSP_id_cmp(asked, answered) == 0;
}

}  // namespace

bool OcspRelay::Start(int responderPort) {
  RelayTo(responderPort);
  return http_.Start([this](const HttpRequest& request) { return Relayed(request); });
}

void OcspRelay::RelayTo(int responderPort) {
  std::lock_guard hold(mutex_);
  responderPort_ = responderPort;
}

void OcspRelay::Delay(std::chrono::milliseconds delay) {
  std::lock_guard hold(mutex_);
  delay_ = delay;
}

void OcspRelay::Replay(const Der& answer) {
  std::lock_guard hold(mutex_);
  replayed_ = answer;
}

std::string OcspRelay::Relayed(const HttpRequest& request) {
  int port = 0;
  std::chrono::milliseconds delay{0};
  Der replayed;
  {
    // Copies are taken so that the sleep runs without the lock; otherwise Delay or Replay would
    // block for the whole delay. A change made during the sleep affects later requests.
    std::lock_guard hold(mutex_);
    port = responderPort_;
    delay = delay_;
    replayed = replayed_;
  }
  std::this_thread::sleep_for(delay);
  if (!replayed.empty() && AnswersRequest(replayed, request.body)) return OcspReply(replayed);
  return PassOn(port, request);
}

}  // namespace guard::testing
