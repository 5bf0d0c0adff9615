// Certificate toolkit layer: the context, its services and the handles that
// the rest of the system passes around. The handles are opaque; what they
// hold is owned by this layer. Certificates, CRLs, names and lists are in
// cert_object.h, cert_name.h and cert_list.h, the certificate databases in
// cert_database.h, path validation in cert_path.h.
#pragma once

extern "C" {

typedef struct CertcContext* CERTC_CTX;
// A certificate object holds a certificate or a CRL (CRL_OBJ names the
// second use); the fields of the one it does not hold cannot be read.
typedef struct CertcCertObject* CERT_OBJ;
typedef struct CertcCertObject* CRL_OBJ;
typedef struct CertcNameObject* NAME_OBJ;
typedef struct CertcListObject* LIST_OBJ;
// A binding of one or more registered services of one type.
typedef struct CertcBinding* SERVICE;
// What a provider keeps for one registered service.
typedef struct CertcServiceState* SERVICE_STATE;

// A byte range handed to or from the toolkit.
typedef struct {
  unsigned char* data;
  unsigned int len;
} ITEM;

// Service types a context can carry.
enum : int {
  SPT_IO = 1,           // I/O streams
  SPT_CRYPTO = 2,       // cryptographic provider
  SPT_DATABASE = 3,     // certificate and CRL database
  SPT_CERT_PATH = 4,    // certification path building and validation
  SPT_CERT_STATUS = 5,  // revocation status (by CRL)
};

// Where a registration places the service among those of its type.
enum : int {
  SERVICE_ORDER_FIRST = 0,
  SERVICE_ORDER_LAST = 1,
};

// Prepares a provider for a service being registered; `*state` (NULL on
// entry) may receive what the provider keeps for that service, released
// with the context. Returns a status.
typedef int (*SERVICE_INIT)(CERTC_CTX ctx, void* param, SERVICE_STATE* state);

// One service to register. `initialize` may be NULL for a provider that
// needs no preparation of its own.
typedef struct {
  int type;
  const char* name;
  SERVICE_INIT initialize;
} SERVICE_HANDLER;

// Creates a context with `count` services (`params` may be NULL); on failure
// nothing is left allocated and *ctx stays untouched.
int C_InitializeCertC(const SERVICE_HANDLER* handlers, void* const* params, unsigned int count,
                      CERTC_CTX* ctx);
// Frees the context and clears the handle; NULL handles are ignored. Every
// object, list and binding made in the context must be released first.
void C_FinalizeCertC(CERTC_CTX* ctx);

// Registers one more service; 1861 when the context has a service of that
// type and name already (which stays as it was).
int C_RegisterService(CERTC_CTX ctx, const SERVICE_HANDLER* handler, void* param, int order);

// Binds the registered service of that type and name; 1082 when the context
// has none. A database binding opens the database file, whose failure is
// returned. The caller unbinds.
int C_BindService(CERTC_CTX ctx, int type, const char* name, SERVICE* service);
// The same for several services of one type, in the order given: a database
// binding inserts into every one of them and selects from all of them.
int C_BindServices(CERTC_CTX ctx, int type, const char* const* names, unsigned int count, SERVICE* service);
// Releases a binding and clears the handle; NULL handles are ignored.
void C_UnbindService(SERVICE* service);

}  // extern "C"
