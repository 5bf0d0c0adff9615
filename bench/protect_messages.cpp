// Message protection end to end (protect and analyse again) for 1 KB and
// 64 KB payloads, each beside the raw OpenSSL operations it rests on:
// signing and verification beside an RSA-SHA1 signature and its check;
// envelopes beside an RSA wrap and unwrap of the message key plus AES-128-CBC
// both ways (and, with key reuse, beside AES-128-CBC alone); range
// encryption beside the same for the ranges' bytes. Keys are 1024 bits and
// held in memory, so no database round trip is timed.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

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

int Analyze(const Bytes& msg, Bytes& out) {
  long len = static_cast<long>(out.size());
  return AnalyzeMsg(guard::kAnchorAppl, "BENCH", "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len,
                    nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}

// Raw RSA-SHA1 signature and its check on parsed keys.
int RawSignVerify(BenchKeys& keys, const Bytes& data) {
  unsigned char sig[256];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, keys.private_key(), nullptr) ==
               1 &&
           EVP_DigestSign(ctx, sig, &sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_reset(ctx);
  ok = ok &&
       EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, keys.public_key(), nullptr) == 1 &&
       EVP_DigestVerify(ctx, sig, sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? 0 : 1;
}

// Raw PKCS #1 v1.5 wrap and unwrap of a 32-byte key.
int RawWrapUnwrap(BenchKeys& keys) {
  const unsigned char key[32] = {1};
  unsigned char wrapped[128], unwrapped[128];
  size_t wrappedLen = sizeof wrapped, unwrappedLen = sizeof unwrapped;
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), keys.public_key(), nullptr);
  EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), keys.private_key(), nullptr);
  const bool ok = EVP_PKEY_encrypt_init(enc) == 1 && EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(enc, wrapped, &wrappedLen, key, sizeof key) == 1 &&
                  EVP_PKEY_decrypt_init(dec) == 1 && EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(dec, unwrapped, &unwrappedLen, wrapped, wrappedLen) == 1;
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_CTX_free(dec);
  return ok ? 0 : 1;
}

// Raw AES-128-CBC of `data` there and back.
int RawAes(const Bytes& data, Bytes& scratch) {
  const unsigned char key[16] = {7}, iv[16] = {9};
  EVP_CIPHER* aes = EVP_CIPHER_fetch(crypto::LibContext(), "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  scratch.resize(data.size() + 32);
  Bytes back(data.size() + 32);
  int n = 0, m = 0, k = 0, l = 0;
  const bool ok = EVP_EncryptInit_ex2(ctx, aes, key, iv, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, scratch.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, scratch.data() + n, &m) == 1 &&
                  EVP_DecryptInit_ex2(ctx, aes, key, iv, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx, back.data(), &k, scratch.data(), n + m) == 1 &&
                  EVP_DecryptFinal_ex(ctx, back.data() + k, &l) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
  return ok ? 0 : 1;
}

void SignVerify(benchmark::State& state) {
  BenchKeys& keys = Setup();
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  Bytes msg(payload.size() + 1024), out(payload.size() + 1024);
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc = SignMessage(guard::kAnchorAppl, "BENCH", "pw", payload.data(), static_cast<long>(payload.size()),
                                   msg.data(), &len, 4, nullptr, nullptr, guard::kSignRsaSha1);
        const Bytes made(msg.begin(), msg.begin() + len);
        return rc != 0 ? rc : Analyze(made, out);
      },
      [&] { return RawSignVerify(keys, payload); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Envelope(benchmark::State& state, bool reuse) {
  BenchKeys& keys = Setup();
  KEYREUSE& record = ReuseRecord();
  if (reuse) {
    AllocateKeyReuseAreas(&record);
    record.nKeyReusesMax = record.nKeyReusesLeft = 1'000'000'000;
  }
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  Bytes msg(payload.size() + 1024), out(payload.size() + 1024), scratch;
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc = EnvelopeMsg(guard::kAnchorAppl, "BENCH", payload.data(), static_cast<long>(payload.size()),
                                   msg.data(), &len, 4, nullptr, nullptr);
        const Bytes made(msg.begin(), msg.begin() + len);
        return rc != 0 ? rc : Analyze(made, out);
      },
      [&] { return (reuse ? 0 : RawWrapUnwrap(keys)) | RawAes(payload, scratch); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  FreeSenderKeyReuseAreas(&record);
  FreeReceiverKeyReuseAreas(&record);
}

void EnvelopeOpen(benchmark::State& state) { Envelope(state, false); }
void EnvelopeOpenWithKeyReuse(benchmark::State& state) { Envelope(state, true); }

void RangeEncryption(benchmark::State& state) {
  BenchKeys& keys = Setup();
  const Bytes payload = Payload(static_cast<size_t>(state.range(0)));
  // Two ranges, each a quarter of the payload.
  const auto quarter = static_cast<int16_t>(payload.size() / 4);
  const RANGE ranges[] = {{0, quarter, 0}, {static_cast<int32_t>(payload.size() / 2), quarter, 0}};
  const Bytes rangeBytes(payload.begin(), payload.begin() + 2 * quarter);
  Bytes msg(payload.size() + 2048), out(payload.size() + 2048), scratch;
  guard::bench::TimePair(
      state,
      [&] {
        long len = static_cast<long>(msg.size());
        const int rc = EncryptWithRanges(guard::kAnchorAppl, "BENCH", payload.data(),
                                         static_cast<long>(payload.size()), msg.data(), &len, 2, ranges, nullptr, 4);
        const Bytes made(msg.begin(), msg.begin() + len);
        return rc != 0 ? rc : Analyze(made, out);
      },
      [&] { return RawWrapUnwrap(keys) | RawAes(rangeBytes, scratch); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(SignVerify)->Arg(1024)->Arg(65536)->UseManualTime();
BENCHMARK(EnvelopeOpen)->Arg(1024)->Arg(65536)->UseManualTime();
BENCHMARK(EnvelopeOpenWithKeyReuse)->Arg(1024)->Arg(65536)->UseManualTime();
BENCHMARK(RangeEncryption)->Arg(1024)->Arg(65536)->UseManualTime();

}  // namespace
