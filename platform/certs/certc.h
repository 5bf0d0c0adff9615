// Certificate toolkit layer: the context and object handles that the rest of
// the system passes around. The handles are opaque; what they hold is owned
// by this layer.
#pragma once

extern "C" {

typedef struct CertcContext* CERTC_CTX;
typedef struct CertcCertObject* CERT_OBJ;
typedef struct CertcListObject* LIST_OBJ;
typedef struct CertcService* SERVICE;

// A byte range handed to or from the toolkit.
typedef struct {
  unsigned char* data;
  unsigned int len;
} ITEM;

// Service types a context can carry.
enum : int {
  SPT_CRYPTO = 2,  // cryptographic provider
};

// Prepares a provider for a context being built; returns a status.
typedef int (*SERVICE_INIT)(CERTC_CTX ctx, void* param);

// One service to register when a context is created. `initialize` may be NULL
// for a provider that needs no preparation of its own.
typedef struct {
  int type;
  const char* name;
  SERVICE_INIT initialize;
} SERVICE_HANDLER;

// Creates a context with `count` services (`params` may be NULL); on failure
// nothing is left allocated and *ctx stays untouched.
int C_InitializeCertC(const SERVICE_HANDLER* handlers, void* const* params, unsigned int count,
                      CERTC_CTX* ctx);
// Frees the context and clears the handle; NULL handles are ignored.
void C_FinalizeCertC(CERTC_CTX* ctx);
// Finds the registered service of that type and name; 1082 when the context
// has none.
int C_BindService(CERTC_CTX ctx, int type, const char* name, SERVICE* service);

// A certificate object belongs to the context it was created in.
int C_CreateCertObject(CERT_OBJ* cert, CERTC_CTX ctx);
// Frees the object and clears the handle; NULL handles are ignored.
void C_DestroyCertObject(CERT_OBJ* cert);

}  // extern "C"
