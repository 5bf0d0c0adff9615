// The bytes an OCSP responder returns: any bytes are read as the answer to a
// request about one fixed certificate, as a check reads them (parse, nonce,
// the configured responder's signature, the status of the certificate asked
// about, the answer's validity and times), and what an answer that counts
// says is held to what it must say. As a fuzzer cannot forge the
// responder's signature, an input may ask for the answer to be signed again
// with the responder's key first, so that what lies past the signature check
// is fuzzed too.
//   input: 1 byte of mode bits (fuzz/ocsp_response_pki.h), then the answer
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "fuzz/cert_context.h"
#include "fuzz/ocsp_response_pki.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_ocsp.h"
#include "platform/certs/handles.h"

namespace {

using namespace guard::fuzzing;

using guard::certs::FreeWith;
using Response = std::unique_ptr<OCSP_RESPONSE, FreeWith<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using Basic = std::unique_ptr<OCSP_BASICRESP, FreeWith<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;

// The answer may be current this much outside its thisUpdate..nextUpdate.
constexpr long long kSkew = 300;

guard::Bytes View(const unsigned char* bytes, size_t size) { return guard::Bytes(bytes, size); }

// The objects a check reads an answer with: the certificate asked about,
// its issuer, the trusted list and the responder description.
struct Reader {
  Reader() {
    CERTC_CTX ctx = guard::fuzz::CertContext();
    guard::pki::CertObject responderCert;
    if (guard::pki::LoadCertificate(ctx, View(kOcspSubject, sizeof kOcspSubject), subject) != 0 ||
        guard::pki::LoadCertificate(ctx, View(kOcspRoot, sizeof kOcspRoot), root) != 0 ||
        guard::pki::LoadCertificate(ctx, View(kOcspResponder, sizeof kOcspResponder), responderCert) != 0 ||
        guard::pki::NewList(trusted) != 0 || C_AddCertToList(trusted.get(), root.get()) != 0 ||
        C_CreateOCSPResponder(&responder) != 0 || C_SetOCSPResponderCert(responder, responderCert.get()) != 0)
      std::abort();
    const unsigned char* p = kOcspResponder;
    signer.reset(d2i_X509(nullptr, &p, sizeof kOcspResponder));
    p = kOcspResponderKey;
    key.reset(d2i_AutoPrivateKey(nullptr, &p, sizeof kOcspResponderKey));
    if (!signer || !key) std::abort();
  }

  guard::pki::CertObject subject, root;
  guard::pki::ListObject trusted;
  OCSP_RESPONDER responder = nullptr;
  guard::certs::X509Ptr signer;
  Key key;
};

Reader& Made() {
  static Reader reader;
  return reader;
}

// The answer's basic response signed again by the responder; empty when the
// bytes hold no successful answer to sign. The responder is named the way
// the answer names it: OpenSSL's setters of the responder id take the one
// they replace for a name, so naming by name over a key id would free an
// octet string as a name, and naming by key drops the key id it replaces
// without freeing it (freed here).
std::vector<uint8_t> SignedAgain(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  Response response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!response) return {};
  Basic basic(OCSP_response_get1_basic(response.get()));
  const ASN1_OCTET_STRING* keyId = nullptr;
  const X509_NAME* name = nullptr;
  if (!basic || OCSP_resp_get0_id(basic.get(), &keyId, &name) != 1) return {};
  const bool byKey = keyId != nullptr;
  const int signedAgain = OCSP_basic_sign(basic.get(), Made().signer.get(), Made().key.get(), EVP_sha256(), nullptr,
                                          OCSP_NOCERTS | (byKey ? OCSP_RESPID_KEY : 0));
  const ASN1_OCTET_STRING* keyIdNow = nullptr;
  if (byKey && OCSP_resp_get0_id(basic.get(), &keyIdNow, &name) == 1 && keyIdNow != keyId)
    ASN1_OCTET_STRING_free(const_cast<ASN1_OCTET_STRING*>(keyId));
  if (signedAgain != 1) return {};
  Response out(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  const int len = out ? i2d_OCSP_RESPONSE(out.get(), nullptr) : 0;
  if (len <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  unsigned char* w = bytes.data();
  if (i2d_OCSP_RESPONSE(out.get(), &w) != len) std::abort();
  return bytes;
}

// What an answer that counts must say.
void HoldToItsWord(const CERT_REVOCATION& revocation, const OCSP_EVIDENCE& evidence, bool nonceSent) {
  const long long now = static_cast<long long>(std::time(nullptr));
  const bool statusKnown = revocation.status == CERT_STATUS_GOOD || revocation.status == CERT_STATUS_REVOKED ||
                           revocation.status == CERT_STATUS_UNKNOWN;
  if (!statusKnown || revocation.evidenceType != CERT_EVIDENCE_OCSP || revocation.evidence != nullptr) std::abort();
  if (evidence.thisUpdate > now + kSkew) std::abort();
  const bool hasNext = (evidence.flags & OCSP_EVIDENCE_NEXT_UPDATE) != 0;
  if (hasNext && (evidence.nextUpdate < now - kSkew || evidence.nextUpdate < evidence.thisUpdate)) std::abort();
  if ((evidence.flags & OCSP_EVIDENCE_NONCE) != 0 && !nonceSent) std::abort();
  if ((evidence.flags & ~static_cast<unsigned int>(OCSP_EVIDENCE_NEXT_UPDATE | OCSP_EVIDENCE_NONCE)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // An exact copy, so that a read past the answer is a read past the heap block.
  std::vector<uint8_t> answer(data + 1, data + size);
  if ((mode & kOcspModeSignedAgain) != 0) {
    answer = SignedAgain(answer);
    if (answer.empty()) return 0;
  }
  const bool nonceSent = (mode & kOcspModeNonceSent) != 0;
  Reader& r = Made();
  CERT_REVOCATION revocation{-1, 0, nullptr};
  OCSP_EVIDENCE evidence{};
  const int rc = C_ReadOCSPResponse(r.responder, r.subject.get(), r.root.get(), r.trusted.get(),
                                    nonceSent ? kOcspNonce : nullptr, nonceSent ? sizeof kOcspNonce : 0,
                                    answer.data(), static_cast<unsigned int>(answer.size()), &revocation, &evidence);
  if (rc == 0) HoldToItsWord(revocation, evidence, nonceSent);
  return 0;
}
