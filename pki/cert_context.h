// The certificate toolkit context of a thread or channel, kept in its data
// area, and the certificate objects made in it.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// The calling thread's (or, in the exits, the channel's) context, created on
// first use and prepared by the context preparation below, stored through
// pCtx; int status. A context whose preparation failed stays in the area and
// is returned by later calls without a second preparation.
int SetDefaultContext(CERTC_CTX* pCtx);
// Finalises the context and clears the handle.
void Free_CertC_Context(CERTC_CTX* pCtx);
int CreateCertObject(CERT_OBJ* pCertObj, CERTC_CTX ctx);
void DestroyCertObject(CERT_OBJ* pCertObj);

}  // extern "C"

namespace guard {

// Registers the services a new context carries besides its cryptographic
// provider (the certificate databases and their providers); the certificate
// services install it when the library is loaded.
using ContextPreparation = int (*)(CERTC_CTX* ctx);
void SetContextPreparation(ContextPreparation prepare);

}  // namespace guard
