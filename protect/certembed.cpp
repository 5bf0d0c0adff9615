#include "protect/certembed.h"

#include "core/status.h"

namespace guard {
namespace {

// No certificates are embedded and no embedded certificate is trusted.
class NoCertificates final : public CertificateEmbedding {
 public:
  int EmbedCerts(CERTC_CTX, const CERT_OPTIONS*, const char*, unsigned char*, long* bufLen,
                 long* tableLen) override {
    if (bufLen) *bufLen = 0;
    if (tableLen) *tableLen = 0;
    return kOk;
  }
  int VerifySignatureUsingEmbeddedCerts(CERTC_CTX, const char*, Bytes, Bytes, int, int, int, Bytes, size_t,
                                        Bytes) override {
    return kEmbeddedCertsUnverified;
  }
};

NoCertificates g_none;
// Set while the library loads, before any thread signs or verifies.
CertificateEmbedding* g_default = &g_none;
CertificateEmbedding* g_embedding = &g_none;

}  // namespace

CertificateEmbedding& Embedding() { return *g_embedding; }

void SetCertificateEmbedding(CertificateEmbedding* embedding) { g_embedding = embedding ? embedding : g_default; }

void SetDefaultCertificateEmbedding(CertificateEmbedding* embedding) {
  g_default = embedding ? embedding : &g_none;
  g_embedding = g_default;
}

}  // namespace guard
