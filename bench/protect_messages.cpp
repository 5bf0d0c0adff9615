// The protection layer alone, with keys held in memory (no key server, no
// database: the rows through the public API with a real data directory are
// bench_api_calls): protect, then analyse again, from 1 KB to 4 MB, each
// beside the raw OpenSSL operations it rests on, alternating: signing and
// verification beside an RSA-SHA1 signature and its check, and also beside
// an OpenSSL CMS SignedData made and checked; envelopes beside an RSA wrap
// and unwrap of the message key plus AES-128-CBC both ways; with key reuse
// beside AES-128-CBC both ways alone; range encryption beside the wrap, the
// unwrap, AES over the ranges' bytes and the copy of the bytes outside them.
// From 1 MB on every form is held to 0.8 of its raw operations.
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

#include "area/data_area.h"
#include "bench/bench_keys.h"
#include "bench/crypto_pair.h"
#include "bench/raw_ops.h"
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

using Bytes = guard::bench::ByteVec;
namespace crypto = guard::crypto;
using guard::bench::HalfInRanges;
using guard::bench::Payload;
using guard::bench::RawAes;
using guard::bench::RawAuthenticated;
using guard::bench::RawRanges;
using guard::bench::RawSignVerify;
using guard::bench::RawWrapUnwrap;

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
  RawAes aes(payload.size(), reuse);
  RawAuthenticated authenticatedByHand(payload.size());
  // A 1 KB message with a reused key is held to a raw message that is
  // authenticated too (AES both ways, the sender's HMAC of the body and the
  // receiver's check of it); larger ones to AES alone, as the envelope
  // computes no HMAC.
  const bool authenticated = reuse && state.range(0) <= 1024;
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc = EnvelopeMsg(guard::kAnchorAppl, id, payload.data(), static_cast<long>(payload.size()),
                                   msg.data(), &len, 4, nullptr, nullptr);
        return rc != 0 ? rc : Analyze(id, msg, len, out);
      },
      [&] {
        if (authenticated) return authenticatedByHand(payload);
        return (reuse ? 0 : RawWrapUnwrap(user)) | aes(payload);
      },
      GoalFor(state, reuse ? 0.9 : 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  FreeSenderKeyReuseAreas(&record);
  FreeReceiverKeyReuseAreas(&record);
}

void EnvelopeOpen(benchmark::State& state) { Envelope(state, false); }
void EnvelopeOpenWithKeyReuse(benchmark::State& state) { Envelope(state, true); }

void RangeEncryption(benchmark::State& state) {
  const BenchUser& user = Setup().user(static_cast<int>(state.range(1)));
  const char* id = BenchUserId(user.bits);
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  const std::vector<RANGE> ranges = HalfInRanges(payload.size());
  Bytes msg(payload.size() + 32 * ranges.size() + 2048), out(msg.size());
  RawRanges raw(payload, ranges);
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc =
            EncryptWithRanges(guard::kAnchorAppl, id, payload.data(), static_cast<long>(payload.size()), msg.data(),
                              &len, static_cast<long>(ranges.size()), ranges.data(), nullptr, 4);
        return rc != 0 ? rc : Analyze(id, msg, len, out);
      },
      [&] { return raw(user); }, GoalFor(state));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "bits"});
  for (long bytes : {1L << 10, 1L << 16, 1L << 20, 1L << 22}) b->Args({bytes, 1024});
  b->Args({1024, 2048});
  b->UseManualTime();
}

BENCHMARK(SignVerify)->Name("SignVerifyKeysInMemory")->Apply(Sizes);
BENCHMARK(SignVerifyBesideCms)->Name("SignVerifyKeysInMemoryBesideCms")->ArgNames({"bytes", "bits"})->Args({1024, 2048})->Args({1024, 1024})->UseManualTime();
BENCHMARK(EnvelopeOpen)->Name("EnvelopeOpenKeysInMemory")->Apply(Sizes);
BENCHMARK(EnvelopeOpenWithKeyReuse)->Name("EnvelopeOpenWithKeyReuseKeysInMemory")->Apply(Sizes);
BENCHMARK(RangeEncryption)->Name("RangeEncryptionKeysInMemory")->Apply(Sizes);

}  // namespace
