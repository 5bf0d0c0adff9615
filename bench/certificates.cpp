// Certificates: validating a three-certificate chain against the certificate
// databases beside OpenSSL's X509_verify_cert on the same certificates held
// in memory; and checking the signer of a message through the chain it
// carries (reading the certificate table, path validation with the
// message's certificates, the RSA-SHA1 signature over 1 KB) beside
// X509_verify_cert and the raw RSA check. The registration of a stranger,
// once per signer, is not timed. The databases live in a private data
// directory; the leaf's key is 1024 bits.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/crypto_pair.h"
#include "pki/cert_context.h"
#include "pki/cert_table.h"
#include "pki/chain.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "platform/crypto/context.h"
#include "platform/crypto/rsa.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "tests/pki/minted_pki.h"
#include "tests/protect/memory_keys.h"

namespace {

using guard::testing::Authority;
using guard::testing::Der;

X509* Parse(const Der& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// A root in the trusted database, an intermediate in the untrusted one, and
// a leaf for a user's key with a signature made with that key.
struct Chain {
  Chain() {
    dir = (std::filesystem::temp_directory_path() / "guard_bench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("PLRSDIR", dir.c_str(), 1);
    const Authority root = Authority::Root({{{"C", "US"}, {"CN", "Bench Root"}}, 1}, 140);
    const Authority inter = root.Subordinate({{{"C", "US"}, {"CN", "Bench Intermediate"}}, 2}, 141);
    const guard::testing::KeyPair& user = guard::testing::KeyPairFor(1024, 0);
    leaf = inter.Issue({{{"CN", "BENCH"}}, 3}, user.public_key);
    area = Area({leaf, inter.der()});
    if (SetDefaultContext(&ctx) != 0 || Register(root.der(), 1) != 0 || Register(inter.der(), 0) != 0) std::abort();
    signature.resize(256);
    long len = 0;
    if (SignIt(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<long>(payload.size()), user.private_key.data(),
               static_cast<long>(user.private_key.size()), signature.data(), &len, 1024, guard::kSignRsaSha1) != 0)
      std::abort();
    signature.resize(static_cast<size_t>(len));
    rootCert = Parse(root.der());
    interCert = Parse(inter.der());
    leafCert = Parse(leaf);
  }
  ~Chain() {
    X509_free(rootCert);
    X509_free(interCert);
    X509_free(leafCert);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int Register(const Der& der, int trustFlag) {
    guard::pki::CertObject cert;
    const int rc = guard::pki::LoadCertificate(ctx, der, cert);
    return rc != 0 ? rc : RegisterCertificates(ctx, cert.get(), trustFlag, guard::kIssuerCertificate, 0);
  }

  // The certificate area of a message: big-endian table, then the DER.
  static Der Area(const std::vector<Der>& chain) {
    Der table, ders;
    for (const Der& cert : chain) {
      for (uint32_t v : {static_cast<uint32_t>(ders.size()), static_cast<uint32_t>(cert.size()), 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) table.push_back(static_cast<uint8_t>(v >> shift));
      ders.insert(ders.end(), cert.begin(), cert.end());
    }
    table.insert(table.end(), ders.begin(), ders.end());
    return table;
  }

  std::string dir;
  CERTC_CTX ctx = nullptr;
  Der leaf, area;
  const std::string payload = std::string(1024, 'p');
  std::vector<unsigned char> signature;
  X509 *rootCert = nullptr, *interCert = nullptr, *leafCert = nullptr;
};

Chain& Made() {
  static Chain chain;
  return chain;
}

// OpenSSL's own validation of the same three certificates.
int RawValidation(Chain& c) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new_ex(guard::crypto::LibContext(), nullptr);
  const bool ok = X509_STORE_add_cert(store, c.rootCert) == 1 && sk_X509_push(untrusted, c.interCert) > 0 &&
                  X509_STORE_CTX_init(ctx, store, c.leafCert, untrusted) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok ? 0 : 1;
}

int RawRsaVerify(Chain& c) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit_ex(md, nullptr, "SHA1", guard::crypto::LibContext(), nullptr,
                                          X509_get0_pubkey(c.leafCert), nullptr) == 1 &&
                  EVP_DigestVerify(md, c.signature.data(), c.signature.size(),
                                   reinterpret_cast<const unsigned char*>(c.payload.data()), c.payload.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok ? 0 : 1;
}

void ChainValidation(benchmark::State& state) {
  Chain& c = Made();
  guard::pki::CertObject leaf;
  if (guard::pki::LoadCertificate(c.ctx, c.leaf, leaf) != 0) std::abort();
  guard::bench::TimePair(
      state,
      [&] {
        return VerifyCertificateOrCRL(c.ctx, leaf.get(), nullptr, nullptr, nullptr, guard::kTrustRoots,
                                      guard::kVerifyAll, nullptr);
      },
      [&] { return RawValidation(c); });
}

// What a receiver does with a stranger's message before registering it.
int CheckEmbeddedSigner(Chain& c) {
  std::vector<guard::EmbeddedCertificate> carried;
  int rc = guard::ReadCertificateTable(c.area, 2 * guard::kCertTableEntrySize, carried);
  guard::pki::CertObject leaf, inter;
  guard::pki::ListObject extra;
  if (rc == 0) rc = guard::pki::LoadCertificate(c.ctx, carried[0].der, leaf);
  if (rc == 0) rc = guard::pki::LoadCertificate(c.ctx, carried[1].der, inter);
  if (rc == 0) rc = guard::pki::NewList(extra);
  if (rc == 0) rc = C_AddCertToList(extra.get(), inter.get());
  if (rc == 0)
    rc = guard::ValidatePath(c.ctx, leaf.get(), extra.get(), guard::kTrustAnyTrusted, guard::kVerifyAll, nullptr,
                             nullptr, nullptr);
  CERT_FIELDS fields{};
  if (rc == 0) rc = C_GetCertFields(leaf.get(), &fields);
  if (rc == 0)
    rc = guard::VerifyWithPublicKey("BENCH", guard::AsBytes(c.payload), c.signature, guard::kSignRsaSha1,
                                    guard::pki::BytesOf(fields.publicKey), {});
  return rc;
}

void EmbeddedChainMessage(benchmark::State& state) {
  Chain& c = Made();
  guard::bench::TimePair(state, [&] { return CheckEmbeddedSigner(c); },
                         [&] { return RawValidation(c) | RawRsaVerify(c); });
}

BENCHMARK(ChainValidation)->UseManualTime();
BENCHMARK(EmbeddedChainMessage)->UseManualTime();

}  // namespace
