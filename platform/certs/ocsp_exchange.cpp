// One OCSP exchange: the request for a certificate (with a fresh nonce,
// signed when a requestor is configured), posted to each responder in turn
// with a finite time-out, and the answer checked before it counts.
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/ocsp_connection.h"
#include "platform/certs/ocsp_responder.h"
#include "platform/crypto/context.h"
#include "platform/crypto/random.h"

using namespace guard::certs;

namespace {

using Request = std::unique_ptr<OCSP_REQUEST, FreeWith<OCSP_REQUEST, OCSP_REQUEST_free>>;
using Response = std::unique_ptr<OCSP_RESPONSE, FreeWith<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicResponse = std::unique_ptr<OCSP_BASICRESP, FreeWith<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using CertId = std::unique_ptr<OCSP_CERTID, FreeWith<OCSP_CERTID, OCSP_CERTID_free>>;
using HttpContext = std::unique_ptr<OSSL_HTTP_REQ_CTX, FreeWith<OSSL_HTTP_REQ_CTX, OSSL_HTTP_REQ_CTX_free>>;
using Store = std::unique_ptr<X509_STORE, FreeWith<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX, X509_STORE_CTX_free>>;
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

static_assert(CERT_STATUS_GOOD == V_OCSP_CERTSTATUS_GOOD && CERT_STATUS_REVOKED == V_OCSP_CERTSTATUS_REVOKED &&
              CERT_STATUS_UNKNOWN == V_OCSP_CERTSTATUS_UNKNOWN);
static_assert(OCSP_REASON_CERTIFICATE_HOLD == OCSP_REVOKED_STATUS_CERTIFICATEHOLD);

// An answer is current from thisUpdate to nextUpdate, give or take this much
// difference between the responder's clock and ours.
constexpr long kClockSkew = 300;
constexpr size_t kNonceSize = 16;
// Far more than an answer about one certificate takes.
constexpr size_t kMaxAnswer = 65536;
constexpr const char* kRequestType = "application/ocsp-request";
constexpr const char* kAnswerType = "application/ocsp-response";

int Failure(Fault fault) { return StatusOf(fault); }

// A responder that closes the connection while the request is written must
// not end the process (a channel agent) with SIGPIPE: the signal is held
// for the calling thread during the exchange, and one it raised is taken.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~SigpipeHeld() {
    if (!held_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, previous_;
  bool wasPending_ = false;
  bool held_ = false;
};

int CertIdOf(const CertcCertObject& cert, const CertcCertObject& issuer, CertId& id) {
  if (!cert.cert || !issuer.cert) return Failure(Fault::kNotACertificate);
  const EVP_MD* sha1 = guard::crypto::FetchedDigest(guard::crypto::EvpDigest::kSha1);
  if (sha1 == nullptr) return Failure(Fault::kLibraryFailure);
  id.reset(OCSP_cert_to_id(sha1, cert.cert.get(), issuer.cert.get()));
  return id ? 0 : Failure(Fault::kNoMemory);
}

// A request for one certificate that carries `nonce`.
int RequestFor(const OCSP_CERTID& id, guard::Bytes nonce, Request& request) {
  request.reset(OCSP_REQUEST_new());
  CertId sent(OCSP_CERTID_dup(&id));
  if (!request || !sent || OCSP_request_add0_id(request.get(), sent.get()) == nullptr)
    return Failure(Fault::kNoMemory);
  sent.release();
  if (!nonce.empty() && OCSP_request_add1_nonce(request.get(), const_cast<unsigned char*>(nonce.data()),
                                                static_cast<int>(nonce.size())) != 1)
    return Failure(Fault::kNoMemory);
  return 0;
}

int Sign(const CertcOcspResponder& responder, OCSP_REQUEST& request) {
  if (!responder.requestorKey) return 0;
  const EVP_MD* sha1 = guard::crypto::FetchedDigest(guard::crypto::EvpDigest::kSha1);
  if (sha1 == nullptr ||
      OCSP_request_sign(&request, responder.requestorCert.get(), responder.requestorKey.get(), sha1, nullptr, 0) != 1)
    return Failure(Fault::kLibraryFailure);
  return 0;
}

// Posts the request and takes the whole answer, within the time-out: the
// connection is made here (to the proxy when there is one, which is then
// given the whole address), never through a proxy of the environment, and
// every wait of the HTTP client is this layer's, to the millisecond of the
// deadline, where the client's own waits count whole seconds.
int Exchange(const OcspDestination& to, int timeout, const OCSP_REQUEST& request, std::vector<uint8_t>& answer) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  const bool proxied = !to.proxyHost.empty();
  const int fd = ConnectBy(proxied ? to.proxyHost : to.host, proxied ? to.proxyPort : to.port, deadline);
  if (fd < 0) return Failure(Fault::kOcspUnreachable);
  BioPtr connection(BIO_new_socket(fd, BIO_CLOSE));
  if (!connection) {
    close(fd);
    return Failure(Fault::kNoMemory);
  }
  // Freed before the connection it reads from.
  HttpContext http(OSSL_HTTP_REQ_CTX_new(connection.get(), connection.get(), 0));
  if (!http) return Failure(Fault::kNoMemory);
  if (OSSL_HTTP_REQ_CTX_set_request_line(http.get(), 1, proxied ? to.host.c_str() : nullptr,
                                         proxied ? to.port.c_str() : nullptr, to.path.c_str()) != 1 ||
      OSSL_HTTP_REQ_CTX_add1_header(http.get(), "Host", to.host.c_str()) != 1 ||
      OSSL_HTTP_REQ_CTX_set_expected(http.get(), kAnswerType, 1, 0, 0) != 1 ||
      OSSL_HTTP_REQ_CTX_set1_req(http.get(), kRequestType, ASN1_ITEM_rptr(OCSP_REQUEST),
                                 reinterpret_cast<const ASN1_VALUE*>(&request)) != 1)
    return Failure(Fault::kNoMemory);
  OSSL_HTTP_REQ_CTX_set_max_response_length(http.get(), kMaxAnswer);
  SigpipeHeld held;
  int step;
  while ((step = OSSL_HTTP_REQ_CTX_nbio(http.get())) == -1) {
    const short direction = BIO_should_read(connection.get()) ? POLLIN : POLLOUT;
    if (AwaitReady(fd, direction, deadline) <= 0) return Failure(Fault::kOcspUnreachable);
  }
  if (step != 1) return Failure(Fault::kOcspUnreachable);
  char* data = nullptr;
  const long len = BIO_get_mem_data(OSSL_HTTP_REQ_CTX_get0_mem_bio(http.get()), &data);
  if (len <= 0 || data == nullptr) return Failure(Fault::kOcspBadResponse);
  answer.assign(data, data + len);
  return 0;
}

int TrustedStore(LIST_OBJ trusted, Store& store) {
  store.reset(X509_STORE_new());
  if (!store) return Failure(Fault::kNoMemory);
  if (trusted != nullptr) {
    for (const auto& entry : trusted->entries) {
      if (entry->cert && X509_STORE_add_cert(store.get(), entry->cert.get()) != 1) return Failure(Fault::kNoMemory);
    }
  }
  // Every certificate of the trusted database is an anchor of its own.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return 0;
}

// The responder certificate must validate against the trusted certificates,
// through the intermediates the description offers (a delegated responder
// may be certified by an intermediate CA, RFC 6960 4.2.2.2).
int ValidateResponder(const CertcOcspResponder& responder, LIST_OBJ trusted) {
  Store store;
  if (int rc = TrustedStore(trusted, store); rc != 0) return rc;
  CertStack untrusted(sk_X509_new_null());
  StoreContext ctx(X509_STORE_CTX_new_ex(guard::crypto::LibContext(), nullptr));
  if (!untrusted || !ctx) return Failure(Fault::kNoMemory);
  for (const X509Ptr& cert : responder.intermediates) {
    if (sk_X509_push(untrusted.get(), cert.get()) <= 0) return Failure(Fault::kNoMemory);
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), responder.responderCert.get(), untrusted.get()) != 1)
    return Failure(Fault::kLibraryFailure);
  return X509_verify_cert(ctx.get()) == 1 ? 0 : Failure(Fault::kOcspUnverified);
}

// A responder that is not the CA of the certificate asked about must be one
// that the certificate says may sign OCSP answers (id-kp-OCSPSigning).
bool MayAnswerFor(const CertcOcspResponder& responder, const CertcCertObject& issuer) {
  X509* cert = responder.responderCert.get();
  return X509_cmp(cert, issuer.cert.get()) == 0 || SignsOcspAnswers(cert);
}

// The answer's signer must be the configured responder certificate (found
// there by the responder id, never among the certificates the answer
// brings), its signature must verify with that certificate's key, and that
// certificate must validate against the trusted certificates. Naming the
// responder is what makes it trusted for every certificate it answers for,
// so it need not be certified by the issuer of each (the rule of RFC 6960
// for delegated responders), yet it must carry id-kp-OCSPSigning unless it
// is that issuer itself.
int VerifySigner(const CertcOcspResponder& responder, OCSP_BASICRESP& basic, const CertcCertObject& issuer,
                 LIST_OBJ trusted) {
  if (!responder.responderCert) return Failure(Fault::kOcspUnverified);
  CertStack signer(sk_X509_new_null());
  if (!signer || sk_X509_push(signer.get(), responder.responderCert.get()) <= 0) return Failure(Fault::kNoMemory);
  Store none(X509_STORE_new());
  if (!none) return Failure(Fault::kNoMemory);
  if (OCSP_basic_verify(&basic, signer.get(), none.get(), OCSP_NOINTERN | OCSP_NOVERIFY | OCSP_NOCHECKS) != 1)
    return Failure(Fault::kOcspUnverified);
  if (!MayAnswerFor(responder, issuer)) return Failure(Fault::kOcspUnverified);
  return ValidateResponder(responder, trusted);
}

// A nonce that comes back must be the one sent; a responder that returns
// none (it may answer from a cache of its own) is accepted while its answer
// is fresh (below), unless the description requires the nonce.
int CheckNonce(const CertcOcspResponder& responder, OCSP_REQUEST* request, OCSP_BASICRESP& basic,
               unsigned int& flags) {
  const int nonce = request != nullptr ? OCSP_check_nonce(request, &basic) : -1;
  if (nonce == 1) {
    flags |= OCSP_EVIDENCE_NONCE;
    return 0;
  }
  return nonce == -1 && !responder.nonceRequired ? 0 : Failure(Fault::kOcspUnverified);
}

bool Times(OCSP_BASICRESP& basic, const ASN1_GENERALIZEDTIME* thisUpdate, const ASN1_GENERALIZEDTIME* nextUpdate,
           const ASN1_GENERALIZEDTIME* revoked, OCSP_EVIDENCE& evidence) {
  if (!Seconds(OCSP_resp_get0_produced_at(&basic), evidence.producedAt) ||
      !Seconds(thisUpdate, evidence.thisUpdate))
    return false;
  if (nextUpdate != nullptr) {
    if (!Seconds(nextUpdate, evidence.nextUpdate)) return false;
    evidence.flags |= OCSP_EVIDENCE_NEXT_UPDATE;
  }
  return revoked == nullptr || Seconds(revoked, evidence.revocationTime);
}

// OCSP_check_validity compares a time with the clock only when it is
// written without a fraction of a second or a time-zone offset (it lets any
// other form pass), and nextUpdate with thisUpdate as texts; the times read
// are held to the same window here, whatever their form.
bool Current(const OCSP_EVIDENCE& evidence) {
  const long long now = static_cast<long long>(time(nullptr));
  if (evidence.thisUpdate > now + kClockSkew) return false;
  if ((evidence.flags & OCSP_EVIDENCE_NEXT_UPDATE) == 0) return true;
  return evidence.nextUpdate >= now - kClockSkew && evidence.nextUpdate >= evidence.thisUpdate;
}

// An answer that does not return the request's nonce is not bound to the
// request: it may have been taken long ago and sent again by anyone on the
// path, and a nextUpdate far ahead says nothing of when it was taken. It
// counts only for the maximum age after its thisUpdate, and only while its
// nextUpdate, when it names one, is still to come.
bool Fresh(const CertcOcspResponder& responder, const OCSP_EVIDENCE& evidence) {
  if ((evidence.flags & OCSP_EVIDENCE_NONCE) != 0) return true;
  const long long now = static_cast<long long>(time(nullptr));
  if ((evidence.flags & OCSP_EVIDENCE_NEXT_UPDATE) != 0 && evidence.nextUpdate < now) return false;
  return responder.maxAge > 0 && now - evidence.thisUpdate <= responder.maxAge;
}

int ReadAnswer(const CertcOcspResponder& responder, OCSP_REQUEST* request, OCSP_CERTID& id,
               const CertcCertObject& issuer, LIST_OBJ trusted, guard::Bytes der, CERT_REVOCATION& revocation,
               OCSP_EVIDENCE& evidence) {
  const unsigned char* p = der.data();
  Response response(der.empty() ? nullptr : d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!response || p != der.data() + der.size() ||
      OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return Failure(Fault::kOcspBadResponse);
  BasicResponse basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return Failure(Fault::kOcspBadResponse);
  OCSP_EVIDENCE read{};
  if (int rc = CheckNonce(responder, request, *basic, read.flags); rc != 0) return rc;
  if (int rc = VerifySigner(responder, *basic, issuer, trusted); rc != 0) return rc;
  int status = 0, reason = -1;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  if (OCSP_resp_find_status(basic.get(), &id, &status, &reason, &revoked, &thisUpdate, &nextUpdate) != 1)
    return Failure(Fault::kOcspBadResponse);
  if (OCSP_check_validity(thisUpdate, nextUpdate, kClockSkew, -1) != 1) return Failure(Fault::kOcspStale);
  if (!Times(*basic, thisUpdate, nextUpdate, revoked, read)) return Failure(Fault::kOcspBadResponse);
  if (!Current(read) || !Fresh(responder, read)) return Failure(Fault::kOcspStale);
  read.revocationReason = reason;
  revocation = {status, CERT_EVIDENCE_OCSP, nullptr};
  evidence = read;
  return 0;
}

int Check(const CertcOcspResponder& responder, const CertcCertObject& cert, const CertcCertObject& issuer,
          LIST_OBJ trusted, CERT_REVOCATION& revocation, OCSP_EVIDENCE& evidence) {
  CertId id;
  if (int rc = CertIdOf(cert, issuer, id); rc != 0) return rc;
  uint8_t nonce[kNonceSize];
  if (int rc = guard::crypto::OsRandom(nonce); rc != 0) return rc;
  Request request;
  if (int rc = RequestFor(*id, nonce, request); rc != 0) return rc;
  if (int rc = Sign(responder, *request); rc != 0) return rc;
  int rc = Failure(Fault::kOcspUnreachable);
  for (const OcspDestination& destination : responder.destinations) {
    std::vector<uint8_t> answer;
    rc = Exchange(destination, responder.timeout, *request, answer);
    if (rc == 0) rc = ReadAnswer(responder, request.get(), *id, issuer, trusted, answer, revocation, evidence);
    if (rc == 0) return 0;
  }
  return rc;
}

template <typename Body>
int Guarded(Body&& body) {
  guard::crypto::ErrorQueueMark mark;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Failure(Fault::kNoMemory);
  }
}

}  // namespace

extern "C" int C_CheckCertRevocation(OCSP_RESPONDER responder, CERT_OBJ cert, CERT_OBJ issuer, LIST_OBJ trusted,
                                     CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence) {
  if (responder == nullptr || cert == nullptr || issuer == nullptr || revocation == nullptr || evidence == nullptr)
    return guard::kInvalidParameters;
  return Guarded([&] { return Check(*responder, *cert, *issuer, trusted, *revocation, *evidence); });
}

extern "C" int C_ReadOCSPResponse(OCSP_RESPONDER responder, CERT_OBJ cert, CERT_OBJ issuer, LIST_OBJ trusted,
                                  const unsigned char* nonce, unsigned int nonceLen, const unsigned char* der,
                                  unsigned int len, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence) {
  if (responder == nullptr || cert == nullptr || issuer == nullptr || (nonce == nullptr && nonceLen != 0) ||
      (der == nullptr && len != 0) || revocation == nullptr || evidence == nullptr)
    return guard::kInvalidParameters;
  return Guarded([&] {
    CertId id;
    if (int rc = CertIdOf(*cert, *issuer, id); rc != 0) return rc;
    Request request;
    if (nonceLen != 0) {
      if (int rc = RequestFor(*id, guard::Bytes(nonce, nonceLen), request); rc != 0) return rc;
    }
    return ReadAnswer(*responder, request.get(), *id, *issuer, trusted, guard::Bytes(der, der != nullptr ? len : 0u),
                      *revocation, *evidence);
  });
}

extern "C" int C_GetOCSPCertID(CERT_OBJ cert, CERT_OBJ issuer, unsigned char* id, unsigned int* len) {
  if (cert == nullptr || issuer == nullptr || id == nullptr || len == nullptr) return guard::kInvalidParameters;
  return Guarded([&] {
    CertId made;
    if (int rc = CertIdOf(*cert, *issuer, made); rc != 0) return rc;
    std::vector<uint8_t> der;
    if (!Encode(made.get(), i2d_OCSP_CERTID, der)) return Failure(Fault::kLibraryFailure);
    const unsigned int capacity = *len;
    *len = static_cast<unsigned int>(der.size());
    if (der.size() > capacity) return static_cast<int>(guard::kOutputTooShort);
    std::copy(der.begin(), der.end(), id);
    return 0;
  });
}
