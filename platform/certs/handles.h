// What the toolkit's handles point at; seen only by this layer's own files.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/certs/cert_keys.h"
#include "platform/certs/cert_object.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/certc.h"

namespace guard::certs {

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, FreeWith<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, FreeWith<X509_CRL, X509_CRL_free>>;
using NamePtr = std::unique_ptr<X509_NAME, FreeWith<X509_NAME, X509_NAME_free>>;

class DatabaseSession;

// An ITEM over bytes the object keeps.
ITEM ItemOf(std::vector<uint8_t>& bytes);
inline Bytes BytesOf(const ITEM& item) { return {item.data, item.data ? item.len : 0u}; }
// Seconds since 1970-01-01 UTC, for any year a certificate can carry.
bool Seconds(const ASN1_TIME* time, long long& seconds);

// The key identifier (KeyIdOf) of a certificate's key.
bool KeyIdOf(const X509* cert, uint8_t (&id)[kKeyIdSize]);
// The key identifier of the authority key identifier extension of a
// certificate or CRL, and the subject key identifier a certificate carries;
// empty when there is none.
Bytes AuthorityKeyIdOf(X509* cert);
Bytes AuthorityKeyIdOf(const X509_CRL* crl);
Bytes SubjectKeyIdOf(X509* cert);
// KeyWithinBounds of a parsed key.
bool KeyWithinBounds(const EVP_PKEY* key, int maxModulusBits);

}  // namespace guard::certs

struct CertcServiceState {
  virtual ~CertcServiceState() = default;
};

struct CertcService {
  int type;
  std::string name;
  std::unique_ptr<CertcServiceState> state;
};

struct CertcContext {
  // Services never move once registered: bindings point at them.
  std::vector<std::unique_ptr<CertcService>> services;
};

struct CertcBinding {
  CertcContext* context;
  int type;
  std::vector<const CertcService*> services;
  std::unique_ptr<guard::certs::DatabaseSession> session;  // database bindings only
  ~CertcBinding();
};

struct CertcCertObject {
  CertcContext* context;
  guard::certs::X509Ptr cert;  // a certificate, or
  guard::certs::CrlPtr crl;    // a CRL
  std::vector<uint8_t> der;    // the encoding it was loaded from
  // DER of the fields, kept for the field records below.
  std::vector<uint8_t> serial, issuer, subject, publicKey;
  // The canonical forms of the names (CanonicalName), the forms they are
  // compared and looked up in.
  std::vector<uint8_t> issuerCanon, subjectCanon;
  CERT_FIELDS certFields{};
  CRL_FIELDS crlFields{};
};

struct CertcNameObject {
  guard::certs::NamePtr name;
  std::vector<uint8_t> der;
  std::string text;
};

struct CertcListObject {
  std::vector<std::unique_ptr<CertcCertObject>> entries;
};

namespace guard::certs {

// The DER encoding made by an i2d function.
template <typename T>
bool Encode(const T* value, int (*i2d)(const T*, unsigned char**), std::vector<uint8_t>& out) {
  const int len = i2d(value, nullptr);
  if (len <= 0) return false;
  out.resize(static_cast<size_t>(len));
  unsigned char* p = out.data();
  return i2d(value, &p) == len;
}

// The DER encoding handed to a C caller in a buffer of *len bytes that it
// releases with free(); a toolkit status.
template <typename T>
int EncodeForCaller(const T* value, int (*i2d)(const T*, unsigned char**), unsigned char** der, unsigned int* len) {
  const int size = i2d(value, nullptr);
  if (size <= 0) return StatusOf(Fault::kLibraryFailure);
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
  if (out == nullptr) return StatusOf(Fault::kNoMemory);
  unsigned char* p = out;
  if (i2d(value, &p) != size) {
    std::free(out);
    return StatusOf(Fault::kLibraryFailure);
  }
  *der = out;
  *len = static_cast<unsigned int>(size);
  return 0;
}

// The canonical form of a name, in which two names are equal exactly when
// X.509 (RFC 5280) takes them as the same: every string value as a
// UTF8String with its ASCII letters in lower case, the blanks at its ends
// dropped and each run of blanks inside it made one blank; other values as
// they are; the values of one RDN in DER order. False when a value cannot be
// read as text, or there is no memory.
bool CanonicalName(const X509_NAME* name, std::vector<uint8_t>& canon);
// The same for a DER name.
bool CanonicalNameDer(Bytes der, std::vector<uint8_t>& canon);

// Loads `der` into `object` as a certificate or CRL and fills its fields; the
// object holds nothing when it fails.
int LoadCertificate(CertcCertObject& object, Bytes der);
int LoadCrl(CertcCertObject& object, Bytes der);
// A new object of the same context holding the same certificate or CRL;
// throws std::bad_alloc.
std::unique_ptr<CertcCertObject> CopyObject(const CertcCertObject& source);
// A new object of the context holding a certificate or CRL parsed elsewhere
// (through its DER); NULL when it does not load. Throws std::bad_alloc.
std::unique_ptr<CertcCertObject> ObjectOf(CERTC_CTX ctx, const X509* cert);
std::unique_ptr<CertcCertObject> ObjectOf(CERTC_CTX ctx, const X509_CRL* crl);

}  // namespace guard::certs
