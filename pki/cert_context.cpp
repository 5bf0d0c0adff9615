#include "pki/cert_context.h"

#include "core/area_lookup.h"
#include "core/log.h"
#include "pki/area_view.h"
#include "platform/certs/cert_object.h"

namespace {

// The cryptographic provider every context carries. Its algorithms come from
// the process-wide cryptographic layer, so it needs no preparation per context.
constexpr SERVICE_HANDLER kCryptoProvider = {SPT_CRYPTO, "BSAFE Crypto-C", nullptr};

// Set once while the library loads, before any thread asks for a context.
guard::ContextPreparation g_prepare = nullptr;

}  // namespace

void guard::SetContextPreparation(ContextPreparation prepare) { g_prepare = prepare; }

extern "C" int SetDefaultContext(CERTC_CTX* pCtx) {
  std::optional<guard::CertificateArea> area;
  if (int rc = guard::AreaLookup<guard::CertificateArea>::Find(0, area); rc != 0) return rc;
  int status = 0;
  if (area->ctx == nullptr) {
    void* const params[] = {nullptr};
    if (int rc = C_InitializeCertC(&kCryptoProvider, params, 1, &area->ctx); rc != 0) {
      guard::LogFormat("SetDefaultContext: C_InitializeCertC Failed. Error code = %ld\n", static_cast<long>(rc));
      return rc;
    }
    if (g_prepare != nullptr) status = g_prepare(&area->ctx);
  }
  if (pCtx != nullptr) *pCtx = area->ctx;
  return status;
}

extern "C" void Free_CertC_Context(CERTC_CTX* pCtx) { C_FinalizeCertC(pCtx); }

extern "C" int CreateCertObject(CERT_OBJ* pCertObj, CERTC_CTX ctx) { return C_CreateCertObject(pCertObj, ctx); }

extern "C" void DestroyCertObject(CERT_OBJ* pCertObj) { C_DestroyCertObject(pCertObj); }
