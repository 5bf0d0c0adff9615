// The certificate toolkit context of a thread or channel, kept in its data
// area, and the certificate objects made in it.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// The calling thread's (or, in the exits, the channel's) context, created on
// first use, stored through pCtx; int status.
int SetDefaultContext(CERTC_CTX* pCtx);
// Finalises the context and clears the handle.
void Free_CertC_Context(CERTC_CTX* pCtx);
int CreateCertObject(CERT_OBJ* pCertObj, CERTC_CTX ctx);
void DestroyCertObject(CERT_OBJ* pCertObj);

}  // extern "C"
