/*
 * Keeps the services registered in a context and hands out bindings to them. Registration, at
 * creation of the context or later, goes through AddService, which turns down a second service of
 * the same type and name; binding finds services by that same pair. A binding holds plain pointers
 * to services its context owns, so it must be released before the context is finalized. Database
 * bindings also carry an open session, given back when the binding is destroyed.
 */
#include "platform/certs/certc.h"

#include <new>
#include <string_view>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/database_session.h"
#include "platform/certs/handles.h"

using guard::certs::Fault;
using guard::certs::StatusOf;

// CloseSession may keep the session for this thread's next binding of the same files instead of
// closing it, and it ignores the null session that bindings of other types have.
CertcBinding::~CertcBinding() { guard::certs::CloseSession(std::move(session)); }

namespace {

const CertcService* FindService(const CertcContext& context, int type, std::string_view name) {
  for (const auto& service : context.services) {
    if (service->type == type && service->name == name) return service.get();
  }
  return nullptr;
}

// Where a new service goes: before or after those of its type.
auto Position(CertcContext& context, int type, int order) {
  auto& services = context.services;
  // With types 2, 3, 3 registered, a new 3 goes to index 1 when first and to the end when last; a
  // type not present yet goes to the end either way.
  if (order == SERVICE_ORDER_FIRST) {
    for (auto it = services.begin(); it != services.end(); ++it) {
      if ((*it)->type == type) return it;
    }
  }
  return services.end();
}

int AddService(CertcContext& context, const SERVICE_HANDLER& handler, void* param, int order) {
  if (handler.name == nullptr) return guard::kInvalidParameters;
  // Checked before the provider's initializer runs, so a duplicate creates no state.
  if (FindService(context, handler.type, handler.name) != nullptr) return StatusOf(Fault::kDuplicateService);
  SERVICE_STATE state = nullptr;
  if (handler.initialize != nullptr) {
    if (int rc = handler.initialize(&context, param, &state); rc != 0) return rc;
  }
  // Takes ownership before anything below can throw, so the provider's state is released when an
  // allocation fails.
  std::unique_ptr<CertcServiceState> owned(state);
  try {
    auto service = std::make_unique<CertcService>(CertcService{handler.type, handler.name, std::move(owned)});
    context.services.insert(Position(context, handler.type, order), std::move(service));
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  return 0;
}

}  // namespace

extern "C" int C_InitializeCertC(const SERVICE_HANDLER* handlers, void* const* params, unsigned int count,
                                 CERTC_CTX* ctx) {
  if (ctx == nullptr || (handlers == nullptr && count != 0)) return guard::kInvalidParameters;
  auto* context = new (std::nothrow) CertcContext;
  if (context == nullptr) return StatusOf(Fault::kNoMemory);
  for (unsigned int i = 0; i < count; ++i) {
    void* param = params != nullptr ? params[i] : nullptr;
    if (int rc = AddService(*context, handlers[i], param, SERVICE_ORDER_LAST); rc != 0) {
      // Releases the services added in earlier rounds too, with their states.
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

extern "C" int C_RegisterService(CERTC_CTX ctx, const SERVICE_HANDLER* handler, void* param, int order) {
  if (ctx == nullptr || handler == nullptr) return guard::kInvalidParameters;
  return AddService(*ctx, *handler, param, order);
}

extern "C" int C_BindServices(CERTC_CTX ctx, int type, const char* const* names, unsigned int count,
                              SERVICE* service) {
  if (ctx == nullptr || names == nullptr || count == 0 || service == nullptr) return guard::kInvalidParameters;
  auto* binding = new (std::nothrow) CertcBinding{ctx, type, {}, nullptr};
  if (binding == nullptr) return StatusOf(Fault::kNoMemory);
  std::unique_ptr<CertcBinding> owned(binding);
  try {
    for (unsigned int i = 0; i < count; ++i) {
      const CertcService* found = names[i] != nullptr ? FindService(*ctx, type, names[i]) : nullptr;
      if (found == nullptr) return guard::kInvalidParameters;
      binding->services.push_back(found);
    }
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  // Opened only once every name is resolved; on failure `owned` frees the binding and the caller's
  // handle stays untouched.
  if (type == SPT_DATABASE) {
    if (int rc = guard::certs::OpenSession(binding->services, binding->session); rc != 0) return rc;
  }
  *service = owned.release();
  return 0;
}

extern "C" int C_BindService(CERTC_CTX ctx, int type, const char* name, SERVICE* service) {
  const char* const names[] = {name};
  return C_BindServices(ctx, type, names, 1, service);
}

extern "C" void C_UnbindService(SERVICE* service) {
  if (service == nullptr) return;
  delete *service;
  *service = nullptr;
}
