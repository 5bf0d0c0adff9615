// OCSP responders of the tests: the OpenSSL responder ("openssl ocsp") on a
// loopback port of its own, answering from an index the test writes (the
// certificates it lists are good or revoked, every other one is unknown);
// and answers minted in-process, signed by whom the test chooses, with the
// times and nonce it chooses: what a responder could send, honest or not.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/pki/minted_pki.h"

namespace guard::testing {

struct OcspIndexEntry {
  Der cert;
  bool revoked = false;
};

struct OcspResponderSpec {
  std::vector<Der> authorities;  // the issuers it answers for
  Der signerCert;                // signs every answer
  Der signerKey;                 // its private key (DER)
  std::vector<OcspIndexEntry> index;
  int requests = 0;  // the responder exits after this many requests; 0: never
  bool logRequests = false;  // each request and answer is written to the log as text
  bool nextUpdate = true;    // answers carry a nextUpdate an hour on; false: none, as "openssl ocsp" by default
};

class OcspResponderProcess {
 public:
  explicit OcspResponderProcess(std::string dir) : dir_(std::move(dir)) {}
  ~OcspResponderProcess() { Stop(); }
  OcspResponderProcess(const OcspResponderProcess&) = delete;
  OcspResponderProcess& operator=(const OcspResponderProcess&) = delete;

  // Writes the index and the certificates, starts the responder on a free
  // port and waits until it listens. False when it did not come up.
  bool Start(const OcspResponderSpec& spec);
  // Kills it (when it still runs) and reaps it.
  void Stop();
  // True once it has ended by itself, having answered all its requests.
  bool Ended();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  // What it wrote to its log.
  std::string Log() const;
  // What anyone may ask it: the answer about `cert` (issued by `issuer`) to
  // a request without a nonce, asked with "openssl ocsp"; empty when none
  // came.
  Der AskWithoutNonce(const Der& cert, const Der& issuer) const;

 private:
  bool Launch(const std::vector<std::string>& argv);
  bool WaitUntilListening();

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct OcspAnswerSpec {
  Der cert, issuer;             // the certificate answered for, and its issuer
  Der signerCert, signerKey;    // who signs the answer
  int status = 0;               // 0 good, 1 revoked, 2 unknown
  int64_t thisUpdate = Now();
  int64_t nextUpdate = 0;       // 0: none
  // Times written with half a second more ("...SS.5Z"), as the encoding
  // allows: a text of another length than OpenSSL compares times of.
  bool thisUpdateFraction = false;
  bool nextUpdateFraction = false;
  Der nonce;                    // returned as given; empty: none
  bool responderByKey = false;  // the answer names its signer by its key's hash, not by its name
};

// The DER OCSPResponse (successful, basic) that the description asks for.
Der OcspAnswer(const OcspAnswerSpec& spec);

// Writes a private key (DER) as an unencrypted PEM file.
void WriteKeyPem(const std::string& path, const Der& der);

// A loopback port nobody listens on (bound and released at once).
int FreePort();

}  // namespace guard::testing
