// Message protection end to end (protect, then analyse again) from 1 KB to
// 4 MB, each beside the raw OpenSSL operations it rests on, alternating:
// signing and verification beside an RSA-SHA1 signature and its check, and
// also beside an OpenSSL CMS SignedData made and checked; envelopes beside
// an RSA wrap and unwrap of the message key plus AES-128-CBC both ways; with
// key reuse beside AES-128-CBC both ways plus an HMAC-SHA1 of the body;
// range encryption beside the wrap, the unwrap, AES over the ranges' bytes
// and the copy of the bytes outside them. From 1 MB on every form is held to
// 0.8 of its raw operations. Keys are held in memory, so no database round
// trip is timed.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "bench/crypto_pair.h"
#include "core/data_area.h"
#include "core/status.h"
#include "platform/crypto/context.h"
#include "platform/crypto/rsa.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/keysource.h"
#include "protect/range_crypt.h"
#include "protect/rsa.h"
#include "protect/sign.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace crypto = guard::crypto;

// Message bodies under AES-128, chosen before the first protection call.
const bool kCipherChosen = setenv("PELORINE_SYM_ENCRYPT", "AES128", 1) == 0;

// The ratio the system is held to: near the raw operations for small
// messages, and from 1 MB on no less than 0.8 of them.
constexpr long kLarge = 1 << 20;
double GoalFor(const benchmark::State& state, double small_goal = 0) {
  return state.range(0) >= kLarge ? 0.8 : small_goal;
}

KEYREUSE& ReuseRecord() {
  PPLRDAT area = nullptr;
  SetStaticArea(&area, 1);
  return area->KeyReuseData;
}

Bytes Payload(size_t size) {
  Bytes payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>('a' + i % 26);
  return payload;
}

int Analyze(const char* user, const Bytes& msg, long len, Bytes& out) {
  long outLen = static_cast<long>(out.size());
  return AnalyzeMsg(guard::kAnchorAppl, user, "pw", msg.data(), len, out.data(), &outLen, nullptr, nullptr, nullptr, 0,
                    nullptr, nullptr);
}

// SignMessage with RSA-SHA1, then AnalyzeMsg of the signed message.
int SignAndAnalyze(const char* id, const Bytes& payload, Bytes& msg, Bytes& out) {
  long len = static_cast<long>(msg.size());
  const int rc = SignMessage(guard::kAnchorAppl, id, "pw", payload.data(), static_cast<long>(payload.size()),
                             msg.data(), &len, 4, nullptr, nullptr, guard::kSignRsaSha1);
  return rc != 0 ? rc : Analyze(id, msg, len, out);
}

// Raw RSA-SHA1 signature and its check on parsed keys.
int RawSignVerify(const BenchUser& user, const Bytes& data) {
  unsigned char sig[256];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, user.private_key.get(),
                                 nullptr) == 1 &&
           EVP_DigestSign(ctx, sig, &sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_reset(ctx);
  ok = ok &&
       EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, user.public_key.get(), nullptr) ==
           1 &&
       EVP_DigestVerify(ctx, sig, sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? 0 : 1;
}

// A self-signed certificate for the CMS signer.
X509* SignerCertificate(const BenchUser& user) {
  X509* cert = X509_new_ex(crypto::LibContext(), nullptr);
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, user.public_key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("BENCH"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, user.private_key.get(), EVP_sha256());
  return cert;
}

// OpenSSL CMS SignedData over the payload with SHA-1, written out as DER,
// read back and checked, its content taken out.
int RawCmsSignVerify(const BenchUser& user, X509* cert, const Bytes& data, Bytes& out) {
  constexpr unsigned kFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_NOCERTS | CMS_PARTIAL;
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  CMS_ContentInfo* cms = CMS_sign_ex(nullptr, nullptr, nullptr, nullptr, kFlags, crypto::LibContext(), nullptr);
  bool ok = cms != nullptr &&
            CMS_add1_signer(cms, cert, user.private_key.get(), EVP_sha1(), kFlags) != nullptr &&
            CMS_final(cms, in, nullptr, kFlags) == 1;
  unsigned char* der = nullptr;
  const int derLen = ok ? i2d_CMS_ContentInfo(cms, &der) : -1;
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  ok = derLen > 0;
  const unsigned char* p = der;
  CMS_ContentInfo* back = CMS_ContentInfo_new_ex(crypto::LibContext(), nullptr);
  ok = ok && d2i_CMS_ContentInfo(&back, &p, derLen) != nullptr;
  STACK_OF(X509)* signers = sk_X509_new_null();
  sk_X509_push(signers, cert);
  BIO* content = BIO_new(BIO_s_mem());
  ok = ok && CMS_verify(back, signers, nullptr, nullptr, content, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  ok = ok && BIO_read(content, out.data(), static_cast<int>(out.size())) == static_cast<int>(data.size());
  BIO_free(content);
  sk_X509_free(signers);
  CMS_ContentInfo_free(back);
  OPENSSL_free(der);
  return ok ? 0 : 1;
}

// Raw PKCS #1 v1.5 wrap and unwrap of a 32-byte key.
int RawWrapUnwrap(const BenchUser& user) {
  const unsigned char key[32] = {1};
  unsigned char wrapped[256], unwrapped[256];
  size_t wrappedLen = sizeof wrapped, unwrappedLen = sizeof unwrapped;
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), user.public_key.get(), nullptr);
  EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), user.private_key.get(), nullptr);
  const bool ok = EVP_PKEY_encrypt_init(enc) == 1 && EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(enc, wrapped, &wrappedLen, key, sizeof key) == 1 &&
                  EVP_PKEY_decrypt_init(dec) == 1 && EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(dec, unwrapped, &unwrappedLen, wrapped, wrappedLen) == 1;
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_CTX_free(dec);
  return ok ? 0 : 1;
}

// Raw AES-128-CBC of `data` there and back, in buffers made once.
class RawAes {
 public:
  explicit RawAes(size_t size) : sealed_(size + 32), back_(size + 32) {}
  ~RawAes() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(aes_);
  }
  int operator()(const Bytes& data) {
    const unsigned char key[16] = {7}, iv[16] = {9};
    int n = 0, m = 0, k = 0, l = 0;
    const bool ok = EVP_EncryptInit_ex2(ctx_, aes_, key, iv, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx_, sealed_.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx_, sealed_.data() + n, &m) == 1 &&
                    EVP_DecryptInit_ex2(ctx_, aes_, key, iv, nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx_, back_.data(), &k, sealed_.data(), n + m) == 1 &&
                    EVP_DecryptFinal_ex(ctx_, back_.data() + k, &l) == 1;
    return ok ? 0 : 1;
  }

 private:
  EVP_CIPHER* aes_ = EVP_CIPHER_fetch(crypto::LibContext(), "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  Bytes sealed_, back_;
};

// Raw HMAC-SHA1 of `data`, the MAC fetched once as RawAes fetches its
// cipher.
class RawHmacSha1 {
 public:
  RawHmacSha1() {
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx_, params);
  }
  ~RawHmacSha1() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  int operator()(const Bytes& data) {
    const unsigned char key[20] = {5};
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = 0;
    const bool ok = EVP_MAC_init(ctx_, key, sizeof key, nullptr) == 1 &&
                    EVP_MAC_update(ctx_, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx_, mac, &macLen, sizeof mac) == 1;
    return ok ? 0 : 1;
  }

 private:
  EVP_MAC* mac_ = EVP_MAC_fetch(crypto::LibContext(), "HMAC", nullptr);
  EVP_MAC_CTX* ctx_ = EVP_MAC_CTX_new(mac_);
};

// range(0): bytes; range(1): key bits.
void SignVerify(benchmark::State& state) {
  const BenchUser& user = Setup().user(static_cast<int>(state.range(1)));
  const char* id = BenchUserId(user.bits);
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  Bytes msg(payload.size() + 1024), out(payload.size() + 1024);
  guard::bench::TimePair(
      state, [&] { return SignAndAnalyze(id, payload, msg, out); }, [&] { return RawSignVerify(user, payload); },
      GoalFor(state, 0.85));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void SignVerifyBesideCms(benchmark::State& state) {
  const BenchUser& user = Setup().user(static_cast<int>(state.range(1)));
  const char* id = BenchUserId(user.bits);
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  X509* cert = SignerCertificate(user);
  Bytes msg(payload.size() + 1024), out(payload.size() + 1024), content(payload.size());
  guard::bench::TimePair(
      state, [&] { return SignAndAnalyze(id, payload, msg, out); },
      [&] { return RawCmsSignVerify(user, cert, payload, content); }, 1.0);
  X509_free(cert);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Envelope(benchmark::State& state, bool reuse) {
  const BenchUser& user = Setup().user(static_cast<int>(state.range(1)));
  const char* id = BenchUserId(user.bits);
  KEYREUSE& record = ReuseRecord();
  if (reuse) {
    AllocateKeyReuseAreas(&record);
    record.nKeyReusesMax = record.nKeyReusesLeft = 1'000'000'000;
  }
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  Bytes msg(payload.size() + 1024), out(payload.size() + 1024);
  RawAes aes(payload.size());
  RawHmacSha1 hmac;
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc = EnvelopeMsg(guard::kAnchorAppl, id, payload.data(), static_cast<long>(payload.size()),
                                   msg.data(), &len, 4, nullptr, nullptr);
        return rc != 0 ? rc : Analyze(id, msg, len, out);
      },
      [&] { return (reuse ? hmac(payload) : RawWrapUnwrap(user)) | aes(payload); }, GoalFor(state, reuse ? 0.9 : 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  FreeSenderKeyReuseAreas(&record);
  FreeReceiverKeyReuseAreas(&record);
}

void EnvelopeOpen(benchmark::State& state) { Envelope(state, false); }
void EnvelopeOpenWithKeyReuse(benchmark::State& state) { Envelope(state, true); }

// Ranges over half the payload: a quarter at the start and one at the middle
// of a small message; from 128 KB on, 16 KB of every 32 KB, since a range's
// length has 16 bits.
std::vector<RANGE> HalfInRanges(size_t size) {
  const size_t piece = std::min<size_t>(size / 4, 16384);
  const size_t stride = size / 4 <= 16384 ? size / 2 : 2 * piece;
  std::vector<RANGE> ranges;
  for (size_t at = 0; at + piece <= size; at += stride) {
    ranges.push_back(RANGE{static_cast<int32_t>(at), static_cast<int16_t>(piece), 0});
  }
  return ranges;
}

void RangeEncryption(benchmark::State& state) {
  const BenchUser& user = Setup().user(static_cast<int>(state.range(1)));
  const char* id = BenchUserId(user.bits);
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  const std::vector<RANGE> ranges = HalfInRanges(payload.size());
  Bytes rangeBytes;
  for (const RANGE& r : ranges) {
    rangeBytes.insert(rangeBytes.end(), payload.begin() + r.offset, payload.begin() + r.offset + r.length);
  }
  Bytes msg(payload.size() + 32 * ranges.size() + 2048), out(msg.size());
  RawAes aes(rangeBytes.size());
  // Both sides write a whole message: what lies outside the ranges is copied
  // into the protected message and out of it again.
  Bytes sealedClear(payload.size()), openedClear(payload.size());
  auto copyClear = [&] {
    size_t at = 0;
    for (size_t i = 0; i <= ranges.size(); ++i) {
      const size_t end = i < ranges.size() ? static_cast<size_t>(ranges[i].offset) : payload.size();
      std::memcpy(sealedClear.data() + at, payload.data() + at, end - at);
      std::memcpy(openedClear.data() + at, sealedClear.data() + at, end - at);
      if (i < ranges.size()) at = end + static_cast<size_t>(ranges[i].length);
    }
    return 0;
  };
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc =
            EncryptWithRanges(guard::kAnchorAppl, id, payload.data(), static_cast<long>(payload.size()), msg.data(),
                              &len, static_cast<long>(ranges.size()), ranges.data(), nullptr, 4);
        return rc != 0 ? rc : Analyze(id, msg, len, out);
      },
      [&] { return RawWrapUnwrap(user) | aes(rangeBytes) | copyClear(); }, GoalFor(state));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "bits"});
  for (long bytes : {1L << 10, 1L << 16, 1L << 20, 1L << 22}) b->Args({bytes, 1024});
  b->Args({1024, 2048});
  b->UseManualTime();
}

BENCHMARK(SignVerify)->Apply(Sizes);
BENCHMARK(SignVerifyBesideCms)->ArgNames({"bytes", "bits"})->Args({1024, 2048})->Args({1024, 1024})->UseManualTime();
BENCHMARK(EnvelopeOpen)->Apply(Sizes);
BENCHMARK(EnvelopeOpenWithKeyReuse)->Apply(Sizes);
BENCHMARK(RangeEncryption)->Apply(Sizes);

}  // namespace
