// The record cipher on a 2708-byte user record beside the RC2 call it wraps.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "bench/crypto_pair.h"
#include "platform/crypto/context.h"
#include "platform/crypto/random.h"
#include "protect/recordcipher.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kRecordSize = 2708;

int RawRc2(bool encrypt, const Bytes& key, const Bytes& in, Bytes& out) {
  size_t bits = 128;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits), OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int first = 0, second = 0;
  const int ok = EVP_CipherInit_ex2(ctx, guard::crypto::FetchedCipher(guard::crypto::EvpCipher::kRc2Cbc), nullptr,
                                    nullptr, encrypt, nullptr) &&
                 EVP_CIPHER_CTX_set_key_length(ctx, 16) && EVP_CIPHER_CTX_set_params(ctx, params) &&
                 EVP_CipherInit_ex2(ctx, nullptr, key.data(), key.data(), encrypt, nullptr) &&
                 EVP_CipherUpdate(ctx, out.data(), &first, in.data(), static_cast<int>(in.size())) &&
                 EVP_CipherFinal_ex(ctx, out.data() + first, &second);
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : 1;
}

void RecordEncrypt(benchmark::State& state) {
  Bytes key(16), record(kRecordSize), out(kRecordSize + 16), raw_out(kRecordSize + 16);
  guard::crypto::OsRandom(key);
  guard::crypto::OsRandom(record);
  guard::bench::TimePair(
      state,
      [&] {
        long length = static_cast<long>(out.size());
        return Encrypt(record.data(), kRecordSize, key.data(), out.data(), &length, 128);
      },
      [&] { return RawRc2(true, key, record, raw_out); });
}

void RecordDecrypt(benchmark::State& state) {
  Bytes key(16), record(kRecordSize), stored(kRecordSize + 16), out(kRecordSize + 16), raw_out(kRecordSize + 16);
  guard::crypto::OsRandom(key);
  guard::crypto::OsRandom(record);
  long stored_len = static_cast<long>(stored.size());
  Encrypt(record.data(), kRecordSize, key.data(), stored.data(), &stored_len, 128);
  stored.resize(static_cast<size_t>(stored_len));
  guard::bench::TimePair(
      state,
      [&] {
        long length = static_cast<long>(out.size());
        return Decrypt(stored.data(), stored_len, key.data(), out.data(), &length, 128);
      },
      [&] { return RawRc2(false, key, stored, raw_out); });
}

BENCHMARK(RecordEncrypt)->UseManualTime();
BENCHMARK(RecordDecrypt)->UseManualTime();

}  // namespace
