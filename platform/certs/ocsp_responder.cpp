/*
 * Collects the settings for asking OCSP responders behind an opaque handle; nothing here opens a
 * connection. A caller creates the handle, adds destinations and certificates or sets limits in
 * whatever order suits it, and destroys it at the end. URLs and proxies are split into host, port
 * and path when they are added, so a malformed one is refused at once. Certificates are shared by
 * reference count, and each call checks its arguments before it changes the handle.
 */
#include "platform/certs/ocsp_responder.h"

#include <openssl/http.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <new>
#include <string_view>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/context.h"

using namespace guard::certs;

namespace {

// Owns one string that the URL parser allocated. The parser hands out several at once, so this
// frees them on each return path; freeing null does nothing.
struct OpenSslText {
  char* text = nullptr;
  ~OpenSslText() { OPENSSL_free(text); }
};

// Splits an http URL into the parts a request needs; false for anything else
// (https, user information, no host).
bool ParseUrl(const std::string& url, OcspDestination& destination) {
  // The parser takes an address without a scheme as http; the settings do not.
  static constexpr std::string_view kScheme = "http://";
  // The comparison is case-sensitive and runs before parsing, so an address in capitals or without
  // a scheme never reaches the parser.
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  int tls = 0;
  OpenSslText user, host, port, path, query, fragment;
  if (OSSL_HTTP_parse_url(url.c_str(), &tls, &user.text, &host.text, &port.text, nullptr, &path.text, &query.text,
                          &fragment.text) != 1)
    return false;
  if (tls != 0 || (user.text != nullptr && *user.text != '\0') || host.text == nullptr || *host.text == '\0') return false;
  destination.host = host.text;
  destination.port = port.text;
  destination.path = path.text;
  // The destination has no field for a query, so it is joined to the path: "/ocsp" with query
  // "a=1" is stored as "/ocsp?a=1". A fragment is parsed but dropped.
  if (query.text != nullptr && *query.text != '\0') destination.path += std::string("?") + query.text;
  return true;
}

// A proxy, "host:port" or "http://host:port".
bool ParseProxy(const std::string& proxy, OcspDestination& destination) {
  // Unlike ParseUrl there is no scheme test, because the bare "host:port" form is wanted here. An
  // https proxy still fails, through the tls flag.
  int tls = 0;
  OpenSslText host, port;
  if (OSSL_HTTP_parse_url(proxy.c_str(), &tls, nullptr, &host.text, &port.text, nullptr, nullptr, nullptr,
                          nullptr) != 1 ||
      tls != 0 || host.text == nullptr || *host.text == '\0')
    return false;
  destination.proxyHost = host.text;
  destination.proxyPort = port.text;
  return true;
}

// Never asks for a pass phrase: a requestor key file is not encrypted, and
// no terminal of the process is ours to prompt on.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// Takes a further reference on the same X509 rather than duplicating it, so the result outlives
// the caller's object. The object must hold a certificate; callers test that first.
X509Ptr Copy(const CertcCertObject& cert) {
  X509_up_ref(cert.cert.get());
  return X509Ptr(cert.cert.get());
}

}  // namespace

namespace guard::certs {

// The flag test is needed because the library reports all usage bits set when a certificate has no
// extended key usage extension. Without it, such a certificate would count as an OCSP signer.
bool SignsOcspAnswers(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(cert) & XKU_OCSP_SIGN) != 0;
}

}  // namespace guard::certs

// A new handle starts with the header's defaults: a timeout of 5, a maximum age of 300 and no
// nonce required. When memory runs out the handle is set to null.
extern "C" int C_CreateOCSPResponder(OCSP_RESPONDER* responder) {
  if (responder == nullptr) return guard::kInvalidParameters;
  *responder = new (std::nothrow) CertcOcspResponder{};
  return *responder != nullptr ? 0 : StatusOf(Fault::kNoMemory);
}

extern "C" void C_DestroyOCSPResponder(OCSP_RESPONDER* responder) {
  if (responder == nullptr) return;
  // Deleting null is harmless, and clearing the handle afterwards lets the same variable be passed
  // here twice.
  delete *responder;
  *responder = nullptr;
}

extern "C" int C_AddOCSPDestination(OCSP_RESPONDER responder, const char* url, unsigned int urlLen, const char* proxy,
                                    unsigned int proxyLen) {
  if (responder == nullptr || url == nullptr || (proxy == nullptr && proxyLen != 0)) return guard::kInvalidParameters;
  guard::crypto::ErrorQueueMark mark;
  try {
    // Filled in locally and appended only once both the URL and the proxy have parsed, so a
    // refused call leaves the list as it was. A proxy length of zero leaves the proxy host empty,
    // which means none.
    OcspDestination destination;
    if (!ParseUrl(std::string(url, urlLen), destination)) return guard::kInvalidParameters;
    if (proxyLen != 0 && !ParseProxy(std::string(proxy, proxyLen), destination)) return guard::kInvalidParameters;
    responder->destinations.push_back(std::move(destination));
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  return 0;
}

extern "C" int C_SetOCSPResponderCert(OCSP_RESPONDER responder, CERT_OBJ cert) {
  if (responder == nullptr || cert == nullptr) return guard::kInvalidParameters;
  // A certificate object can exist without an X509 inside, for example when it holds a CRL.
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  responder->responderCert = Copy(*cert);
  return 0;
}

extern "C" int C_SetOCSPRequestor(OCSP_RESPONDER responder, CERT_OBJ cert, const unsigned char* keyPem,
                                  unsigned int keyPemLen) {
  if (responder == nullptr || cert == nullptr || keyPem == nullptr || keyPemLen == 0) return guard::kInvalidParameters;
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  guard::crypto::ErrorQueueMark mark;
  using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;
  // The BIO reads the caller's bytes in place, so they need to last only for this call.
  BioPtr pem(BIO_new_mem_buf(keyPem, static_cast<int>(keyPemLen)));
  if (!pem) return StatusOf(Fault::kNoMemory);
  KeyPtr key(PEM_read_bio_PrivateKey_ex(pem.get(), nullptr, NoPassPhrase, nullptr, guard::crypto::LibContext(),
                                        nullptr));
  // Both members are replaced only after the key has been matched to the certificate, so the
  // stored pair belongs together and a failed call keeps the earlier pair.
  if (!key || X509_check_private_key(cert->cert.get(), key.get()) != 1) return guard::kInvalidParameters;
  responder->requestorCert = Copy(*cert);
  responder->requestorKey = std::move(key);
  return 0;
}

extern "C" int C_SetOCSPTimeout(OCSP_RESPONDER responder, int seconds) {
  if (responder == nullptr || seconds <= 0) return guard::kInvalidParameters;
  responder->timeout = seconds;
  return 0;
}

extern "C" int C_SetOCSPMaxAge(OCSP_RESPONDER responder, int seconds) {
  // Zero is accepted here, while C_SetOCSPTimeout refuses it.
  if (responder == nullptr || seconds < 0) return guard::kInvalidParameters;
  responder->maxAge = seconds;
  return 0;
}

extern "C" int C_SetOCSPNonceRequired(OCSP_RESPONDER responder, int required) {
  if (responder == nullptr) return guard::kInvalidParameters;
  responder->nonceRequired = required != 0;
  return 0;
}

extern "C" int C_GetOCSPResponderCert(OCSP_RESPONDER responder, CERT_OBJ cert, int* delegated, int* noCheck) {
  if (responder == nullptr || cert == nullptr || delegated == nullptr || noCheck == nullptr)
    return guard::kInvalidParameters;
  X509* configured = responder->responderCert.get();
  if (configured == nullptr) return StatusOf(Fault::kNotFound);
  guard::crypto::ErrorQueueMark mark;
  try {
    std::vector<uint8_t> der;
    // The certificate travels through its DER encoding so that the caller's object is loaded like
    // one read from bytes. The two flags are written only after that load succeeds.
    if (!Encode(configured, i2d_X509, der)) return StatusOf(Fault::kLibraryFailure);
    if (int rc = LoadCertificate(*cert, der); rc != 0) return rc;
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  *delegated = SignsOcspAnswers(configured) ? 1 : 0;
  *noCheck = X509_get_ext_by_NID(configured, NID_id_pkix_OCSP_noCheck, -1) >= 0 ? 1 : 0;
  return 0;
}

extern "C" int C_AddOCSPResponderIntermediates(OCSP_RESPONDER responder, LIST_OBJ certs) {
  if (responder == nullptr || certs == nullptr) return guard::kInvalidParameters;
  try {
    for (const auto& entry : certs->entries) {
      // Entries without a certificate are skipped without an error. Repeated calls add to the list
      // instead of replacing it.
      if (entry->cert) responder->intermediates.push_back(Copy(*entry));
    }
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  return 0;
}
