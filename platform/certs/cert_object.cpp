/*
 * Turns DER into certificate and CRL objects, hands their bytes and fields back through the C
 * functions, and checks signatures against an issuer's key. Both kinds live in one object type,
 * and whichever parsed member is set, the certificate or the CRL, tells what the object holds.
 * Loading a certificate first looks for the same bytes in a process-wide cache and copies the kept
 * object; on a miss it parses, reads the fields and keeps a copy. CRLs are parsed on every load. A
 * second cache remembers good signatures. Each cache has its own mutex, which is the only locking
 * done here.
 */
#include "platform/certs/cert_object.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/handles.h"
#include "platform/crypto/context.h"

namespace guard::certs {
namespace {

// The field structs hold pointers into the byte vectors, so they are reset together with them: no
// field may outlive the bytes it points at. The context stays, since the object still belongs to
// it.
void Clear(CertcCertObject& object) {
  object.cert.reset();
  object.crl.reset();
  object.der.clear();
  object.serial.clear();
  object.issuer.clear();
  object.subject.clear();
  object.publicKey.clear();
  object.issuerCanon.clear();
  object.subjectCanon.clear();
  object.certFields = {};
  object.crlFields = {};
}

// Needs the parsed certificate already in the object. A false return can leave some members
// filled, and the caller clears them.
bool FillCertFields(CertcCertObject& object) {
  X509* cert = object.cert.get();
  const X509_NAME* subject = X509_get_subject_name(cert);
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  CERT_FIELDS& fields = object.certFields;
  if (!Encode(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER, object.serial) ||
      !Encode(issuer, i2d_X509_NAME, object.issuer) || !Encode(subject, i2d_X509_NAME, object.subject) ||
      !Encode(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY, object.publicKey) ||
      !CanonicalName(issuer, object.issuerCanon) || !CanonicalName(subject, object.subjectCanon) ||
      !Seconds(X509_get0_notBefore(cert), fields.notBefore) || !Seconds(X509_get0_notAfter(cert), fields.notAfter))
    return false;
  // The pointers are taken only after every encoding has succeeded, because writing to a vector
  // again could move its bytes and leave the field dangling.
  fields.serialNumber = ItemOf(object.serial);
  fields.issuerName = ItemOf(object.issuer);
  fields.subjectName = ItemOf(object.subject);
  fields.publicKey = ItemOf(object.publicKey);
  // Compares the canonical forms, not the encoded ones, so a subject and an issuer that differ
  // only in string type or letter case still count as equal. It says nothing about which key
  // signed.
  fields.selfIssued = object.subjectCanon == object.issuerCanon ? 1 : 0;
  return true;
}

bool FillCrlFields(CertcCertObject& object) {
  X509_CRL* crl = object.crl.get();
  CRL_FIELDS& fields = object.crlFields;
  if (!Encode(X509_CRL_get_issuer(crl), i2d_X509_NAME, object.issuer) ||
      !CanonicalName(X509_CRL_get_issuer(crl), object.issuerCanon) ||
      !Seconds(X509_CRL_get0_lastUpdate(crl), fields.lastUpdate))
    return false;
  // nextUpdate is optional in a CRL. Absent leaves 0, while one that is present but unreadable
  // fails the load, so 0 is not used to hide a bad time.
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  fields.nextUpdate = 0;
  if (next != nullptr && !Seconds(next, fields.nextUpdate)) return false;
  fields.issuerName = ItemOf(object.issuer);
  return true;
}

// Parses exactly one object of DER (nothing may follow it) into `member` and
// fills its fields; the object holds nothing when that fails.
template <typename T, typename Owner>
int Load(CertcCertObject& object, Bytes der, T* (*make)(OSSL_LIB_CTX*, const char*),
         T* (*d2i)(T**, const unsigned char**, long), Owner CertcCertObject::*member,
         bool (*fill)(CertcCertObject&), Fault encoding) {
  crypto::ErrorQueueMark mark;
  Clear(object);
  // Made with the library context up front and then decoded into, so that the parsed object works
  // with that context's algorithms later on.
  Owner parsed(make(crypto::LibContext(), nullptr));
  if (!parsed) return StatusOf(Fault::kNoMemory);
  T* raw = parsed.get();
  // The decoder moves p past what it read, so p must end exactly at the end of the input. With 500
  // bytes of certificate and 1 byte more, p stops at 500 of 501 and the load fails.
  const unsigned char* p = der.data();
  if (der.empty() || d2i(&raw, &p, static_cast<long>(der.size())) == nullptr || p != der.data() + der.size())
    return StatusOf(encoding);
  try {
    // Stored before the fields are read, because the fill function takes the parsed object from
    // this member.
    object.*member = std::move(parsed);
    object.der.assign(der.begin(), der.end());
    if (fill(object)) return 0;
  } catch (const std::bad_alloc&) {
    Clear(object);
    return StatusOf(Fault::kNoMemory);
  }
  Clear(object);
  return StatusOf(encoding);
}

// A map shared by every thread, bounded: when full it starts again.
template <typename Value>
class SharedCache {
 public:
  // Calls `use` with the value kept under `key`, under the lock; false
  // when there is none.
  template <typename Use>
  bool With(const std::string& key, Use&& use) {
    // The lock is held while `use` runs, so another thread's Keep cannot empty the map and destroy
    // the value halfway through a copy. For the same reason `use` must not call back into this
    // cache: the mutex is not recursive.
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    use(found->second);
    return true;
  }
  void Keep(std::string key, Value value) {
    std::lock_guard<std::mutex> hold(lock_);
    // Emptying the whole map needs no record of age or use. With 256 entries kept, the next Keep
    // drops them all and leaves 1; the cost is only that dropped entries are worked out again.
    if (entries_.size() >= kCapacity) entries_.clear();
    // An entry already under the key stays as it is, so two threads that load the same bytes at
    // once do no harm: the second value is discarded.
    entries_.try_emplace(std::move(key), std::move(value));
  }

 private:
  static constexpr size_t kCapacity = 256;
  std::mutex lock_;
  std::unordered_map<std::string, Value> entries_;
};

std::string KeyOf(Bytes der) { return std::string(der.begin(), der.end()); }

// Certificates already loaded, by their DER: the same certificates come
// back from the databases for every validation, and parsing one (its public
// key above all) and reading its fields cost more than the rest of a lookup.
SharedCache<std::unique_ptr<CertcCertObject>>& Loaded() {
  // Never deleted, so no destructor runs at process exit while another thread may still be using
  // the cache. The language makes this first initialization thread-safe.
  static auto* loaded = new SharedCache<std::unique_ptr<CertcCertObject>>;
  return *loaded;
}

// Signatures found good, by the DER of the signed certificate or CRL and of
// its issuer's certificate: a path search checks a candidate issuer's
// signature before it validates the path, and the same issuers come up for
// every validation. Only a good signature is kept.
SharedCache<bool>& GoodSignatures() {
  static auto* verified = new SharedCache<bool>;
  return *verified;
}

// The signed object's length first, so that no two pairs make one key;
// empty when there is no memory for it.
std::string SignatureKey(Bytes signedDer, Bytes issuerDer) {
  try {
    // Without the length, the pairs "AB" + "C" and "A" + "BC" would both give "ABC"; with it they
    // give "2:ABC" and "1:ABC".
    std::string key = std::to_string(signedDer.size()) + ':';
    key.append(signedDer.begin(), signedDer.end());
    key.append(issuerDer.begin(), issuerDer.end());
    return key;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// `copy` made to hold what `source` holds: the same parsed object and the
// fields as they were read.
void CopyInto(const CertcCertObject& source, CertcCertObject& copy) {
  // The target must be empty or new, as it is for each caller here. The context is not copied: a
  // cached object serves loads from different contexts, so each caller keeps or sets its own.
  copy.der = source.der;
  copy.serial = source.serial;
  copy.issuer = source.issuer;
  copy.subject = source.subject;
  copy.publicKey = source.publicKey;
  copy.issuerCanon = source.issuerCanon;
  copy.subjectCanon = source.subjectCanon;
  if (source.cert) {
    // Each object frees its own reference, so one is added before the pointer is handed over. The
    // parsed object is then shared between copies and must not be modified through one of them.
    X509_up_ref(source.cert.get());
    copy.cert.reset(source.cert.get());
    copy.certFields = source.certFields;
    // The struct copy above still points into the source's vectors. Each pointer is moved to this
    // copy's own bytes, or it would dangle once the source is cleared or dropped from the cache.
    copy.certFields.serialNumber = ItemOf(copy.serial);
    copy.certFields.issuerName = ItemOf(copy.issuer);
    copy.certFields.subjectName = ItemOf(copy.subject);
    copy.certFields.publicKey = ItemOf(copy.publicKey);
  } else if (source.crl) {
    X509_CRL_up_ref(source.crl.get());
    copy.crl.reset(source.crl.get());
    copy.crlFields = source.crlFields;
    copy.crlFields.issuerName = ItemOf(copy.issuer);
  }
}

// Keeps a separate copy rather than the caller's object, which the caller may set again or destroy
// at any time.
void KeepLoaded(std::string key, const CertcCertObject& object) {
  try {
    auto kept = std::make_unique<CertcCertObject>();
    CopyInto(object, *kept);
    Loaded().Keep(std::move(key), std::move(kept));
  } catch (const std::bad_alloc&) {
    // Not kept: it is parsed again next time.
  }
}

// Loads a certificate loaded before; false when it was not.
bool LoadKnown(CertcCertObject& object, const std::string& key) {
  Clear(object);
  try {
    // The copy is made inside the callback, under the cache's lock, since the kept object may be
    // gone once the lock is released.
    return Loaded().With(key, [&](const std::unique_ptr<CertcCertObject>& known) { CopyInto(*known, object); });
  } catch (const std::bad_alloc&) {
    // Memory ran out partway through the copy, so the partial contents are dropped. Returning
    // false sends the caller on to a full parse instead of failing here.
    Clear(object);
    return false;
  }
}

// Goes through the DER and the normal load, so the result has the same fields and checks as an
// object set by a caller. Null stands for any failure to encode or load; the status itself is not
// passed on. Running out of memory for the object throws.
template <typename T>
std::unique_ptr<CertcCertObject> Reloaded(CERTC_CTX ctx, const T* value, int (*i2d)(const T*, unsigned char**),
                                          int (*load)(CertcCertObject&, Bytes)) {
  std::vector<uint8_t> der;
  auto object = std::make_unique<CertcCertObject>();
  object->context = ctx;
  if (!Encode(value, i2d, der) || load(*object, der) != 0) return nullptr;
  return object;
}

}  // namespace

// Converts to seconds since 1970 in UTC: 00:01:00 on 1 January 1970 gives 60. On failure `seconds`
// is left untouched.
bool Seconds(const ASN1_TIME* time, long long& seconds) {
  struct tm parts = {};
  // The null test matters: ASN1_TIME_to_tm answers the current time for a null pointer, which
  // would make a missing date look like a valid one.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  // timegm reads the parts as UTC; mktime would shift them by the machine's time zone.
  seconds = static_cast<long long>(timegm(&parts));
  return true;
}

// Points at the vector's bytes without copying them, so the item is valid only until the vector
// changes or goes away.
ITEM ItemOf(std::vector<uint8_t>& bytes) { return ITEM{bytes.data(), static_cast<unsigned int>(bytes.size())}; }

int LoadCertificate(CertcCertObject& object, Bytes der) {
  std::string key;
  try {
    key = KeyOf(der);
  } catch (const std::bad_alloc&) {
    // Keeps the rule that a failed load leaves nothing behind, even when it fails before parsing
    // starts.
    Clear(object);
    return StatusOf(Fault::kNoMemory);
  }
  // A hit needs every byte to match, so it can only be an encoding that passed the full load
  // before.
  if (LoadKnown(object, key)) return 0;
  const int rc =
      Load(object, der, X509_new_ex, d2i_X509, &CertcCertObject::cert, FillCertFields, Fault::kCertificateEncoding);
  // Only successful loads are kept; bytes that do not parse are parsed again each time they are
  // given.
  if (rc == 0) KeepLoaded(std::move(key), object);
  return rc;
}

int LoadCrl(CertcCertObject& object, Bytes der) {
  return Load(object, der, X509_CRL_new_ex, d2i_X509_CRL, &CertcCertObject::crl, FillCrlFields, Fault::kCrlEncoding);
}

std::unique_ptr<CertcCertObject> ObjectOf(CERTC_CTX ctx, const X509* cert) {
  return Reloaded(ctx, cert, i2d_X509, LoadCertificate);
}

std::unique_ptr<CertcCertObject> ObjectOf(CERTC_CTX ctx, const X509_CRL* crl) {
  return Reloaded(ctx, crl, i2d_X509_CRL, LoadCrl);
}

// The copy shares the parsed object but has its own bytes and fields, so it outlives the source.
// Throws std::bad_alloc when memory runs out.
std::unique_ptr<CertcCertObject> CopyObject(const CertcCertObject& source) {
  auto copy = std::make_unique<CertcCertObject>();
  copy->context = source.context;
  CopyInto(source, *copy);
  return copy;
}

}  // namespace guard::certs

using namespace guard::certs;

namespace {

int Create(CERT_OBJ* object, CERTC_CTX ctx) {
  if (object == nullptr || ctx == nullptr) return guard::kInvalidParameters;
  // The non-throwing form, so that running out of memory becomes a status and no exception leaves
  // through the C functions.
  auto* made = new (std::nothrow) CertcCertObject{};
  if (made == nullptr) return StatusOf(Fault::kNoMemory);
  made->context = ctx;
  *object = made;
  return 0;
}

void Destroy(CERT_OBJ* object) {
  if (object == nullptr) return;
  delete *object;
  *object = nullptr;
}

// Returns a view into the object, not a copy: the caller must neither free nor change the bytes,
// and they go when the object is set again or destroyed.
int Der(const CertcCertObject* object, bool wantCert, unsigned char** der, unsigned int* len) {
  if (object == nullptr || der == nullptr || len == nullptr) return guard::kInvalidParameters;
  // Certificate and CRL handles share one type, so the compiler does not catch a CRL passed as a
  // certificate; this test does. An object not yet loaded gets the same status.
  if (wantCert ? !object->cert : !object->crl) return StatusOf(Fault::kNotACertificate);
  *der = const_cast<unsigned char*>(object->der.data());
  *len = static_cast<unsigned int>(object->der.size());
  return 0;
}

int Load(CertcCertObject* object, bool cert, const unsigned char* der, unsigned int len) {
  if (object == nullptr || (der == nullptr && len != 0)) return guard::kInvalidParameters;
  // A null pointer with length 0 becomes an empty range, which the load then reports as a bad
  // encoding.
  const guard::Bytes bytes(der, der != nullptr ? len : 0u);
  return cert ? LoadCertificate(*object, bytes) : LoadCrl(*object, bytes);
}

// Checks the signature and nothing else: names, validity dates and whether the issuer may sign at
// all are left to the caller.
int VerifySignature(const CertcCertObject* object, const CertcCertObject* issuer) {
  if (object == nullptr || issuer == nullptr) return guard::kInvalidParameters;
  if (!issuer->cert || (!object->cert && !object->crl)) return StatusOf(Fault::kNotACertificate);
  std::string known = SignatureKey(object->der, issuer->der);
  // Being in the cache is the whole answer, so the kept value is ignored. An empty key means there
  // was no memory to build one; it is never looked up or kept, as it would stand for every such
  // pair.
  if (!known.empty() && GoodSignatures().With(known, [](bool) {})) return 0;
  guard::crypto::ErrorQueueMark mark;
  // Borrowed from the issuer's certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(issuer->cert.get());
  if (key == nullptr) return StatusOf(Fault::kInvalidSignature);
  const int ok = object->cert ? X509_verify(object->cert.get(), key) : X509_CRL_verify(object->crl.get(), key);
  // The verify calls return 1 for a good signature, 0 for a bad one and a negative value on error,
  // so testing for nonzero would accept errors.
  if (ok != 1) return StatusOf(Fault::kInvalidSignature);
  try {
    if (!known.empty()) GoodSignatures().Keep(std::move(known), true);
  } catch (const std::bad_alloc&) {
    // Not kept: it is checked again next time.
  }
  return 0;
}

}  // namespace

extern "C" int C_CreateCertObject(CERT_OBJ* cert, CERTC_CTX ctx) { return Create(cert, ctx); }
extern "C" void C_DestroyCertObject(CERT_OBJ* cert) { Destroy(cert); }
extern "C" int C_CreateCRLObject(CRL_OBJ* crl, CERTC_CTX ctx) { return Create(crl, ctx); }
extern "C" void C_DestroyCRLObject(CRL_OBJ* crl) { Destroy(crl); }

extern "C" int C_SetCertBER(CERT_OBJ cert, const unsigned char* der, unsigned int len) {
  return Load(cert, true, der, len);
}
extern "C" int C_SetCRLBER(CRL_OBJ crl, const unsigned char* der, unsigned int len) {
  return Load(crl, false, der, len);
}
extern "C" int C_GetCertDER(CERT_OBJ cert, unsigned char** der, unsigned int* len) {
  return Der(cert, true, der, len);
}
extern "C" int C_GetCRLDER(CRL_OBJ crl, unsigned char** der, unsigned int* len) { return Der(crl, false, der, len); }

extern "C" int C_GetCertFields(CERT_OBJ cert, CERT_FIELDS* fields) {
  if (cert == nullptr || fields == nullptr) return guard::kInvalidParameters;
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  *fields = cert->certFields;
  return 0;
}

extern "C" int C_GetCRLFields(CRL_OBJ crl, CRL_FIELDS* fields) {
  if (crl == nullptr || fields == nullptr) return guard::kInvalidParameters;
  if (!crl->crl) return StatusOf(Fault::kNotACertificate);
  *fields = crl->crlFields;
  return 0;
}

extern "C" int C_GetCRLEntryCount(CRL_OBJ crl, unsigned int* count) {
  if (crl == nullptr || count == nullptr) return guard::kInvalidParameters;
  if (!crl->crl) return StatusOf(Fault::kNotACertificate);
  // A CRL that lists nothing can have no entry list at all, and the count of a null list is -1,
  // which is reported as 0.
  const int entries = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl->crl.get()));
  *count = entries > 0 ? static_cast<unsigned int>(entries) : 0u;
  return 0;
}

extern "C" int C_GetCRLEntrySerial(CRL_OBJ crl, unsigned int index, unsigned char** der, unsigned int* len) {
  if (crl == nullptr || der == nullptr || len == nullptr) return guard::kInvalidParameters;
  if (!crl->crl) return StatusOf(Fault::kNotACertificate);
  const STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl->crl.get());
  const int count = sk_X509_REVOKED_num(entries);
  // The sign is tested first: -1 cast to unsigned is 4294967295, which would let nearly every
  // index through. With 3 entries, 0 to 2 are valid and 3 is not found.
  if (count <= 0 || index >= static_cast<unsigned int>(count)) return StatusOf(Fault::kNotFound);
  guard::crypto::ErrorQueueMark mark;
  const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, static_cast<int>(index));
  return EncodeForCaller(X509_REVOKED_get0_serialNumber(entry), i2d_ASN1_INTEGER, der, len);
}

extern "C" int C_VerifyCertSignature(CERT_OBJ cert, CERT_OBJ issuer) {
  // VerifySignature takes either kind, so the kind is checked here first. A null handle passes
  // through and is rejected there as an invalid parameter.
  return cert != nullptr && !cert->cert ? StatusOf(Fault::kNotACertificate) : VerifySignature(cert, issuer);
}
extern "C" int C_VerifyCRLSignature(CRL_OBJ crl, CERT_OBJ issuer) {
  return crl != nullptr && !crl->crl ? StatusOf(Fault::kNotACertificate) : VerifySignature(crl, issuer);
}

extern "C" int C_KeyMaySignMessages(CERT_OBJ cert, int* allowed) {
  if (cert == nullptr || allowed == nullptr) return guard::kInvalidParameters;
  if (!cert->cert) return StatusOf(Fault::kNotACertificate);
  // Both answer every bit when the extension is absent, none when the
  // certificate's extensions are invalid.
  const uint32_t usage = X509_get_key_usage(cert->cert.get());
  const uint32_t extended = X509_get_extended_key_usage(cert->cert.get());
  // One of the two bits is enough. A key limited to signing certificates has neither, so the
  // answer is 0.
  const bool signs = (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
  // Both conditions must hold: a certificate with digitalSignature whose extended usage names only
  // server authentication still gets 0.
  const bool forMessages = (extended & (XKU_SMIME | XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
  *allowed = signs && forMessages ? 1 : 0;
  return 0;
}
