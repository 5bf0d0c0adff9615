// RSA at 1024 and 2048 bits: wrapping and unwrapping a 48-byte message key
// (RSAEncrypt / RSADecrypt) and signing and checking 1 KB (SignIt /
// DoVerify), each called with the BER key as the system calls it, beside the
// raw OpenSSL call on a key parsed once.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <vector>

#include "bench/crypto_pair.h"
#include "core/bytes.h"
#include "platform/crypto/context.h"
#include "platform/crypto/rsa.h"
#include "protect/rsa.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "protect/verify.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace crypto = guard::crypto;

struct Keys {
  Bytes publ = Bytes(512), priv = Bytes(2048);
  crypto::PKey pub_key{nullptr, &EVP_PKEY_free};
  crypto::PKey priv_key{nullptr, &EVP_PKEY_free};
};

Keys& KeysOf(int bits) {
  static std::map<int, Keys> made;
  auto [it, fresh] = made.try_emplace(bits);
  Keys& keys = it->second;
  if (fresh) {
    int publ_len = 0, priv_len = 0;
    unsigned short size = static_cast<unsigned short>(bits);
    MakeKeys("bench", keys.publ.data(), &publ_len, keys.priv.data(), &priv_len, &size);
    keys.publ.resize(static_cast<size_t>(publ_len));
    keys.priv.resize(static_cast<size_t>(priv_len));
    crypto::ParsePublicKey(keys.publ, keys.pub_key);
    crypto::ParsePrivateKey(keys.priv, keys.priv_key);
  }
  return keys;
}

// One raw PKCS #1 v1.5 key operation on a parsed key.
template <typename Init, typename Apply>
int RawPkey(EVP_PKEY* key, Init init, Apply apply, const Bytes& in, Bytes& out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), key, nullptr);
  size_t length = out.size();
  const int ok = init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                 apply(ctx, out.data(), &length, in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? 0 : 1;
}

void Wrap(benchmark::State& state) {
  Keys& keys = KeysOf(static_cast<int>(state.range(0)));
  const Bytes message_key(48, 0x42);
  Bytes out(256), raw_out(256);
  guard::bench::TimePair(
      state,
      [&] {
        long length = 256;
        return RSAEncrypt(message_key.data(), 48, keys.publ.data(), static_cast<int>(keys.publ.size()), out.data(),
                          &length, 0, 0);
      },
      [&] { return RawPkey(keys.pub_key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, message_key, raw_out); });
}

void Unwrap(benchmark::State& state) {
  Keys& keys = KeysOf(static_cast<int>(state.range(0)));
  const Bytes message_key(48, 0x42);
  Bytes wrapped(256), out(256), raw_out(256);
  long wrapped_len = 256;
  RSAEncrypt(message_key.data(), 48, keys.publ.data(), static_cast<int>(keys.publ.size()), wrapped.data(), &wrapped_len,
             0, 0);
  wrapped.resize(static_cast<size_t>(wrapped_len));
  guard::bench::TimePair(
      state,
      [&] {
        long length = 256;
        return RSADecrypt(wrapped.data(), wrapped_len, keys.priv.data(), static_cast<int>(keys.priv.size()), out.data(),
                          &length, 0, 0);
      },
      [&] { return RawPkey(keys.priv_key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, wrapped, raw_out); });
}

int RawSign(EVP_PKEY* key, const Bytes& payload, Bytes& signature, size_t& length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  length = signature.size();
  const int ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, key, nullptr) == 1 &&
                 EVP_DigestSign(ctx, signature.data(), &length, payload.data(), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? 0 : 1;
}

void Sign(benchmark::State& state) {
  Keys& keys = KeysOf(static_cast<int>(state.range(0)));
  const Bytes payload(1024, 0x17);
  Bytes signature(256), raw_signature(256);
  guard::bench::TimePair(
      state,
      [&] {
        long length = 0;
        return SignIt(payload.data(), static_cast<long>(payload.size()), keys.priv.data(),
                      static_cast<long>(keys.priv.size()), signature.data(), &length, 0, guard::kSignRsaSha1);
      },
      [&] {
        size_t length = 0;
        return RawSign(keys.priv_key.get(), payload, raw_signature, length);
      });
}

void Verify(benchmark::State& state) {
  Keys& keys = KeysOf(static_cast<int>(state.range(0)));
  const Bytes payload(1024, 0x17);
  Bytes signature(256);
  size_t length = 0;
  RawSign(keys.priv_key.get(), payload, signature, length);
  signature.resize(length);
  guard::bench::TimePair(
      state,
      [&] {
        return DoVerify(payload.data(), static_cast<long>(payload.size()), keys.publ.data(),
                        static_cast<long>(keys.publ.size()), signature.data(), static_cast<long>(signature.size()), 0,
                        guard::kSignRsaSha1);
      },
      [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const int ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr,
                                               keys.pub_key.get(), nullptr) == 1 &&
                       EVP_DigestVerify(ctx, signature.data(), signature.size(), payload.data(), payload.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok ? 0 : 1;
      });
}

BENCHMARK(Wrap)->Arg(1024)->Arg(2048)->ArgName("bits")->UseManualTime();
BENCHMARK(Unwrap)->Arg(1024)->Arg(2048)->ArgName("bits")->UseManualTime();
BENCHMARK(Sign)->Arg(1024)->Arg(2048)->ArgName("bits")->UseManualTime();
BENCHMARK(Verify)->Arg(1024)->Arg(2048)->ArgName("bits")->UseManualTime();

}  // namespace
