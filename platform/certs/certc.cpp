#include "platform/certs/certc.h"

#include <new>
#include <string>
#include <vector>

#include "core/status.h"

struct CertcService {
  int type;
  std::string name;
};

struct CertcContext {
  // Services never move once registered: handles point at them.
  std::vector<CertcService*> services;

  ~CertcContext() {
    for (CertcService* service : services) delete service;
  }
};

struct CertcCertObject {
  CertcContext* context;
};

namespace {

int AddService(CertcContext& context, const SERVICE_HANDLER& handler, void* param) {
  if (handler.name == nullptr) return guard::kInvalidParameters;
  if (handler.initialize != nullptr) {
    if (int rc = handler.initialize(&context, param); rc != 0) return rc;
  }
  auto* service = new (std::nothrow) CertcService{handler.type, {}};
  if (service == nullptr) return guard::kNoMemory;
  try {
    service->name = handler.name;
    context.services.push_back(service);
  } catch (const std::bad_alloc&) {
    delete service;
    return guard::kNoMemory;
  }
  return 0;
}

}  // namespace

extern "C" int C_InitializeCertC(const SERVICE_HANDLER* handlers, void* const* params,
                                 unsigned int count, CERTC_CTX* ctx) {
  if (ctx == nullptr || (handlers == nullptr && count != 0)) return guard::kInvalidParameters;
  auto* context = new (std::nothrow) CertcContext;
  if (context == nullptr) return guard::kNoMemory;
  for (unsigned int i = 0; i < count; ++i) {
    if (int rc = AddService(*context, handlers[i], params != nullptr ? params[i] : nullptr); rc != 0) {
      delete context;
      return rc;
    }
  }
  *ctx = context;
  return 0;
}

extern "C" void C_FinalizeCertC(CERTC_CTX* ctx) {
  if (ctx == nullptr) return;
  delete *ctx;
  *ctx = nullptr;
}

extern "C" int C_BindService(CERTC_CTX ctx, int type, const char* name, SERVICE* service) {
  if (ctx == nullptr || name == nullptr || service == nullptr) return guard::kInvalidParameters;
  for (CertcService* candidate : ctx->services) {
    if (candidate->type == type && candidate->name == name) {
      *service = candidate;
      return 0;
    }
  }
  return guard::kInvalidParameters;
}

extern "C" int C_CreateCertObject(CERT_OBJ* cert, CERTC_CTX ctx) {
  if (cert == nullptr || ctx == nullptr) return guard::kInvalidParameters;
  auto* object = new (std::nothrow) CertcCertObject{ctx};
  if (object == nullptr) return guard::kNoMemory;
  *cert = object;
  return 0;
}

extern "C" void C_DestroyCertObject(CERT_OBJ* cert) {
  if (cert == nullptr) return;
  delete *cert;
  *cert = nullptr;
}
