/*
 * Provides OCSP answers in two ways: OcspAnswer builds and signs one in memory with whatever
 * times, status, nonce and signer a test wants, and OcspResponderProcess runs the openssl command
 * as a child process. For the child, Start writes index, certificates and key into dir_, launches
 * it on a free port and waits for its log to say it listens. One object holds one child at a time,
 * tracked by pid_, where a value of 0 or less means none is running.
 */
#include "tests/pki/ocsp_responder.h"

#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/certs/handles.h"

namespace guard::testing {
namespace {

using certs::FreeWith;
using certs::X509Ptr;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;
using BigNumPtr = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME, ASN1_TIME_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, FreeWith<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, FreeWith<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, FreeWith<OCSP_CERTID, OCSP_CERTID_free>>;

// Applies to one attempt, so five attempts that all hang take about 50 seconds; a child that exits
// early is noticed sooner.
constexpr auto kStartLimit = std::chrono::seconds(10);
// How long an answer stays current (its nextUpdate).
constexpr const char* kValidMinutes = "60";
// A connection that sends nothing is given up after this many seconds.
constexpr const char* kRequestTimeout = "5";
constexpr int kStartAttempts = 5;

// Failed preparation throws, so the helpers can return plain values and the message names the step
// that failed.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

X509Ptr Certificate(const Der& der) {
  // d2i_X509 moves the pointer it is given past what it read, hence a local copy.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  Check(cert != nullptr, "certificate");
  return cert;
}

TimePtr TimeOf(int64_t seconds) {
  // OCSP times are GeneralizedTime, with a four-digit year; AddHalfSecond relies on that form too.
  TimePtr time(ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(seconds)));
  Check(time != nullptr, "time");
  return time;
}

// "YYYYMMDDHHMMSSZ" becomes "YYYYMMDDHHMMSS.5Z", in place.
void AddHalfSecond(ASN1_GENERALIZEDTIME* time) {
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                   static_cast<size_t>(ASN1_STRING_length(time)));
  // The position is that of the final Z: in the 15 characters of "20300101000000Z" the fraction
  // goes in at index 14.
  text.insert(text.size() - 1, ".5");
  Check(ASN1_GENERALIZEDTIME_set_string(time, text.c_str()) == 1, "time with a fraction");
}

void WritePem(const std::string& path, const std::vector<Der>& certs) {
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  Check(out != nullptr, "certificate file");
  for (const Der& der : certs) Check(PEM_write_bio_X509(out.get(), Certificate(der).get()) == 1, "PEM");
}

// Yields null for a key that does not parse; both callers check for it.
KeyPtr PrivateKey(const Der& der) {
  const unsigned char* p = der.data();
  return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// One line of the responder's index: status, expiry, revocation time,
// serial number in hex, file name, subject.
std::string IndexLine(const OcspIndexEntry& entry) {
  X509Ptr cert = Certificate(entry.cert);
  BigNumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  Check(serial != nullptr, "serial");
  char* hex = BN_bn2hex(serial.get());
  std::string serialHex = hex;
  OPENSSL_free(hex);
  // The responder looks serials up as text in whole bytes, so a lone "0" has to become "00";
  // serial 10 is already "0A". An entry written otherwise would not be found and the certificate
  // would be reported as unknown.
  if (serialHex.size() % 2 != 0) serialHex.insert(0, "0");
  char* subject = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
  std::ostringstream line;
  // The revocation field stays empty for a good certificate, but its tab must remain or the later
  // fields would shift. BOB, serial 11, gives R, 491231235959Z (the end of 2049), 200101000000Z,
  // 0B, unknown and /C=US/O=Minted/CN=BOB.
  line << (entry.revoked ? "R" : "V") << "\t491231235959Z\t" << (entry.revoked ? "200101000000Z" : "") << "\t"
       << serialHex << "\tunknown\t" << subject << "\n";
  OPENSSL_free(subject);
  return line.str();
}

}  // namespace

void WriteKeyPem(const std::string& path, const Der& der) {
  KeyPtr key = PrivateKey(der);
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  Check(key != nullptr && out != nullptr, "key file");
  // No cipher and no passphrase: the key is written in the clear, so the child can load it without
  // prompting.
  Check(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
}

Der OcspAnswer(const OcspAnswerSpec& spec) {
  X509Ptr cert = Certificate(spec.cert), issuer = Certificate(spec.issuer), signer = Certificate(spec.signerCert);
  KeyPtr key = PrivateKey(spec.signerKey);
  // The ID holds SHA-1 hashes of the issuer's name and key, plus the serial; an answer matches a
  // request whose ID was made the same way.
  CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer.get()));
  BasicPtr basic(OCSP_BASICRESP_new());
  Check(key && id && basic, "answer parts");
  TimePtr thisUpdate = TimeOf(spec.thisUpdate);
  // A nextUpdate of 0 leaves the field out of the answer altogether.
  TimePtr nextUpdate = spec.nextUpdate != 0 ? TimeOf(spec.nextUpdate) : nullptr;
  // A revoked status needs a revocation time, set here to an hour before thisUpdate; for other
  // statuses none is passed.
  TimePtr revoked = TimeOf(spec.thisUpdate - 3600);
  OCSP_SINGLERESP* single =
      OCSP_basic_add1_status(basic.get(), id.get(), spec.status, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                             spec.status == V_OCSP_CERTSTATUS_REVOKED ? revoked.get() : nullptr, thisUpdate.get(),
                             nextUpdate.get());
  Check(single != nullptr, "status");
  // The answer keeps times of its own, written anew: a fraction goes into
  // its copies.
  ASN1_GENERALIZEDTIME *keptThis = nullptr, *keptNext = nullptr, *revokedAt = nullptr;
  OCSP_single_get0_status(single, nullptr, &revokedAt, &keptThis, &keptNext);
  if (spec.thisUpdateFraction) AddHalfSecond(keptThis);
  if (spec.nextUpdateFraction && keptNext != nullptr) AddHalfSecond(keptNext);
  if (!spec.nonce.empty())
    Check(OCSP_basic_add1_nonce(basic.get(), const_cast<unsigned char*>(spec.nonce.data()),
                                static_cast<int>(spec.nonce.size())) == 1,
          "nonce");
  // Signing comes after the fractions and the nonce because the signature covers them. OpenSSL
  // refuses a key that does not belong to the signer's certificate, puts that certificate into the
  // answer and sets producedAt to the present, even when thisUpdate lies elsewhere.
  Check(OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), nullptr,
                        spec.responderByKey ? OCSP_RESPID_KEY : 0) == 1,
        "signature");
  ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  Check(response != nullptr, "response");
  // The first call measures and the second writes, moving w to the end of the buffer.
  Der out(static_cast<size_t>(i2d_OCSP_RESPONSE(response.get(), nullptr)));
  unsigned char* w = out.data();
  Check(i2d_OCSP_RESPONSE(response.get(), &w) == static_cast<int>(out.size()), "encoding");
  return out;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Closing the
// socket gives the port up again, so the result is a candidate and no reservation; 0 means none
// was found.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool OcspResponderProcess::Start(const OcspResponderSpec& spec) {
  // The earlier child goes first, as pid_ can track one and the files it was started with are
  // about to be overwritten. The new child may get another port, so callers must read port()
  // again.
  Stop();
  std::ofstream index(dir_ + "/index.txt", std::ios::trunc);
  for (const OcspIndexEntry& entry : spec.index) index << IndexLine(entry);
  // Closing flushes the lines to disk before the child reads the file.
  index.close();
  WritePem(dir_ + "/authorities.pem", spec.authorities);
  WritePem(dir_ + "/signer.pem", {spec.signerCert});
  WriteKeyPem(dir_ + "/signer.key", spec.signerKey);
  // Another process may take the port between our probe and the responder's
  // bind: then it ends at once and another port is tried.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {"openssl", "ocsp", "-index", dir_ + "/index.txt", "-CA", dir_ + "/authorities.pem",
                                     "-rsigner", dir_ + "/signer.pem", "-rkey", dir_ + "/signer.key", "-port",
                                     std::to_string(port_), "-timeout", kRequestTimeout};
    // Without -nmin the responder's answers carry no nextUpdate.
    if (spec.nextUpdate) {
      argv.push_back("-nmin");
      argv.push_back(kValidMinutes);
    }
    if (spec.requests > 0) {
      argv.push_back("-nrequest");
      argv.push_back(std::to_string(spec.requests));
    }
    if (spec.logRequests) argv.push_back("-text");
    // A port of 0 fails before anything is forked. Stop then kills a child that is still running
    // but did not report in time, so the next attempt starts with none.
    if (port_ != 0 && Launch(argv) && WaitUntilListening()) return true;
    Stop();
  }
  return false;
}

bool OcspResponderProcess::Launch(const std::vector<std::string>& argv) {
  const std::string log = dir_ + "/responder.log";
  // Emptied before the responder starts: the log of one that ran before
  // says it listens, which this one may not do yet.
  std::ofstream(log, std::ios::trunc).close();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    // Both streams go to the log, since WaitUntilListening reads it and tests print it on failure.
    // _exit leaves without running the parent's exit handlers or flushing the child's copies of
    // its buffers.
    if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
    std::vector<char*> raw;
    for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    // Returns only on failure, such as openssl missing from the PATH; the parent then sees the
    // child end and Start tries again.
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return true;
}

// The responder logs this once it listens; a probing connection would hold
// it, as it serves one connection at a time.
bool OcspResponderProcess::WaitUntilListening() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find("waiting for OCSP client connections") != std::string::npos) return true;
    // Ends the wait at once when the child has exited, for instance because its port was taken.
    if (Ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool OcspResponderProcess::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs. Once it is reaped its number may be
  // reused, so pid_ is cleared to keep Stop from killing an unrelated process.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void OcspResponderProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Waiting reaps the child, and a signal that interrupts the wait must not cut it short.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Der OcspResponderProcess::AskWithoutNonce(const Der& cert, const Der& issuer) const {
  WritePem(dir_ + "/asked.pem", {cert});
  WritePem(dir_ + "/asked_issuer.pem", {issuer});
  const std::string answer = dir_ + "/asked.der";
  // Removed so that an answer left by an earlier call cannot be read as this one's.
  std::remove(answer.c_str());
  const std::string command = "openssl ocsp -no_nonce -noverify -issuer '" + dir_ + "/asked_issuer.pem' -cert '" +
                              dir_ + "/asked.pem' -url " + Url() + " -respout '" + answer + "' >/dev/null 2>&1";
  // A failed exchange gives an empty answer, which callers must test for.
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(answer, std::ios::binary);
  return Der(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file anew on each call, so it shows what the child has written so far; with no file it
// returns an empty string.
std::string OcspResponderProcess::Log() const {
  std::ifstream in(dir_ + "/responder.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace guard::testing
