#include "platform/certs/pkcs7.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <vector>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/handles.h"
#include "platform/crypto/context.h"
#include "platform/crypto/rsa.h"

namespace guard::certs {
namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, FreeWith<PKCS7, PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;
struct SignersFree {
  void operator()(STACK_OF(X509) * signers) const { sk_X509_free(signers); }
};
using SignersPtr = std::unique_ptr<STACK_OF(X509), SignersFree>;

int Status(Fault fault) { return StatusOf(fault); }

// Exactly one message, parsed in the process's library context so that
// its digests and keys are fetched there.
int Parse(Bytes der, Pkcs7Ptr& p7) {
  if (der.empty()) return Status(Fault::kPkcs7Encoding);
  p7.reset(PKCS7_new_ex(crypto::LibContext(), nullptr));
  if (!p7) return Status(Fault::kNoMemory);
  PKCS7* into = p7.get();
  const unsigned char* p = der.data();
  if (d2i_PKCS7(&into, &p, static_cast<long>(der.size())) == nullptr) {
    p7.release();  // freed by the failed parse
    return Status(Fault::kPkcs7Encoding);
  }
  return p == der.data() + der.size() ? 0 : Status(Fault::kPkcs7Encoding);
}

int TypeOf(const ASN1_OBJECT* type) {
  switch (OBJ_obj2nid(type)) {
    case NID_pkcs7_data: return PKCS7_DATA;
    case NID_pkcs7_signed: return PKCS7_SIGNED_DATA;
    case NID_pkcs7_enveloped: return PKCS7_ENVELOPED_DATA;
    case NID_pkcs7_signedAndEnveloped: return PKCS7_SIGNED_AND_ENVELOPED_DATA;
    case NID_pkcs7_digest: return PKCS7_DIGESTED_DATA;
    case NID_pkcs7_encrypted: return PKCS7_ENCRYPTED_DATA;
    default: return PKCS7_OTHER_TYPE;
  }
}

// Appends a certificate or CRL of the message to a list.
template <typename T>
int Append(CERTC_CTX ctx, const T* value, CertcListObject& list) {
  auto object = ObjectOf(ctx, value);
  if (!object) return Status(Fault::kPkcs7Encoding);
  list.entries.push_back(std::move(object));
  return 0;
}

}  // namespace
}  // namespace guard::certs

using namespace guard::certs;

struct CertcSignedData {
  int contentType = PKCS7_OTHER_TYPE;
  std::vector<uint8_t> content;
  CertcListObject signers, certs, crls;
};

namespace guard::certs {
namespace {

// Checks every signature over the content and collects what the message
// holds.
int ReadSigned(CERTC_CTX ctx, Bytes der, CertcSignedData& msg) {
  crypto::ErrorQueueMark mark;
  Pkcs7Ptr p7;
  if (int rc = Parse(der, p7); rc != 0) return rc;
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr ||
      PKCS7_get_detached(p7.get()))
    return Status(Fault::kPkcs7Encoding);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return Status(Fault::kNoMemory);
  // The signers' paths are the caller's to validate; the library checks
  // the signatures only.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, out.get(), PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
    return Status(Fault::kInvalidSignature);
  SignersPtr signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers) return Status(Fault::kInvalidSignature);
  msg.contentType = TypeOf(p7->d.sign->contents->type);
  if (msg.contentType == PKCS7_DATA) {
    const char* bytes = nullptr;
    const long size = BIO_get_mem_data(out.get(), &bytes);
    if (size > 0) msg.content.assign(bytes, bytes + size);
  }
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    if (int rc = Append(ctx, sk_X509_value(signers.get(), i), msg.signers); rc != 0)
      return rc;
  }
  const STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (int rc = Append(ctx, sk_X509_value(certs, i), msg.certs); rc != 0) return rc;
  }
  const STACK_OF(X509_CRL)* crls = p7->d.sign->crl;
  for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
    if (int rc = Append(ctx, sk_X509_CRL_value(crls, i), msg.crls); rc != 0) return rc;
  }
  return 0;
}

// The certificates and CRLs of a list that go with the signer's own.
int AddListed(PKCS7* p7, const CertcCertObject& signer, const CertcListObject* list) {
  if (list == nullptr) return 0;
  for (const auto& entry : list->entries) {
    if (entry->cert && entry->der != signer.der && PKCS7_add_certificate(p7, entry->cert.get()) != 1)
      return Status(Fault::kLibraryFailure);
    if (entry->crl && PKCS7_add_crl(p7, entry->crl.get()) != 1) return Status(Fault::kLibraryFailure);
  }
  return 0;
}

int WriteSigned(Bytes content, Bytes signerKey, const CertcCertObject& signer, const CertcListObject* certs,
                const CertcListObject* crls, unsigned char** der, unsigned int* len) {
  crypto::ErrorQueueMark mark;
  crypto::PKey key(nullptr, EVP_PKEY_free);
  if (!signer.cert || crypto::ParsePrivateKey(signerKey, key) != 0 ||
      X509_check_private_key(signer.cert.get(), key.get()) != 1)
    return guard::kInvalidParameters;
  constexpr int kFlags = PKCS7_PARTIAL | PKCS7_BINARY | PKCS7_NOSMIMECAP;
  Pkcs7Ptr p7(PKCS7_sign_ex(nullptr, nullptr, nullptr, nullptr, kFlags, crypto::LibContext(), nullptr));
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!p7 || !data) return Status(Fault::kNoMemory);
  if (PKCS7_sign_add_signer(p7.get(), signer.cert.get(), key.get(), crypto::FetchedDigest(crypto::EvpDigest::kSha1),
                            kFlags) == nullptr)
    return Status(Fault::kLibraryFailure);
  if (int rc = AddListed(p7.get(), signer, certs); rc != 0) return rc;
  if (int rc = AddListed(p7.get(), signer, crls); rc != 0) return rc;
  if (PKCS7_final(p7.get(), data.get(), kFlags) != 1) return Status(Fault::kLibraryFailure);
  return EncodeForCaller(p7.get(), i2d_PKCS7, der, len);
}

}  // namespace
}  // namespace guard::certs

extern "C" int C_ReadMessageType(const unsigned char* der, unsigned int len, int* type) {
  if ((der == nullptr && len != 0) || type == nullptr) return guard::kInvalidParameters;
  guard::crypto::ErrorQueueMark mark;
  Pkcs7Ptr p7;
  if (int rc = Parse(guard::Bytes(der, der != nullptr ? len : 0u), p7); rc != 0) return rc;
  *type = TypeOf(p7->type);
  return 0;
}

extern "C" int C_ReadSignedDataMsg(CERTC_CTX ctx, const unsigned char* der, unsigned int len, SIGNED_DATA_OBJ* msg) {
  if (ctx == nullptr || (der == nullptr && len != 0) || msg == nullptr) return guard::kInvalidParameters;
  try {
    auto read = std::make_unique<CertcSignedData>();
    const int rc = ReadSigned(ctx, guard::Bytes(der, der != nullptr ? len : 0u), *read);
    if (rc == 0) *msg = read.release();
    return rc;
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
}

extern "C" int C_GetSignedDataFields(SIGNED_DATA_OBJ msg, SIGNED_DATA_FIELDS* fields) {
  if (msg == nullptr || fields == nullptr) return guard::kInvalidParameters;
  fields->contentType = msg->contentType;
  fields->content = ItemOf(msg->content);
  fields->signers = &msg->signers;
  fields->certs = &msg->certs;
  fields->crls = &msg->crls;
  return 0;
}

extern "C" void C_DestroySignedDataObject(SIGNED_DATA_OBJ* msg) {
  if (msg == nullptr) return;
  delete *msg;
  *msg = nullptr;
}

extern "C" int C_WriteSignedDataMsg(CERTC_CTX ctx, const ITEM* content, const ITEM* signerKey, CERT_OBJ signerCert,
                                    LIST_OBJ certs, LIST_OBJ crls, unsigned char** der, unsigned int* len) {
  if (ctx == nullptr || content == nullptr || signerKey == nullptr || signerCert == nullptr || der == nullptr ||
      len == nullptr)
    return guard::kInvalidParameters;
  try {
    return WriteSigned(BytesOf(*content), BytesOf(*signerKey), *signerCert, certs, crls, der, len);
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
}
