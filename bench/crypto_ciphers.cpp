// Each of the cipher types through EncryptDES / DecryptDES beside the
// OpenSSL or Crypto++ call that does the work, on 1 KB and 64 KB bodies; a
// case is named by the cipher's setting name (PELORINE_SYM_ENCRYPT) and its
// type number.
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/rc5.h>
#include <cryptopp/rc6.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/crypto_pair.h"
#include "platform/crypto/context.h"
#include "platform/crypto/random.h"
#include "protect/symcipher.h"

namespace {

using Bytes = std::vector<uint8_t>;
using guard::crypto::EvpCipher;
using guard::crypto::FetchedCipher;

int RawEvp(EvpCipher which, bool encrypt, const uint8_t* key, int key_len, const uint8_t* iv, size_t rc2_bits, bool pad,
           const Bytes& in, size_t in_len, Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int ok = EVP_CipherInit_ex2(ctx, FetchedCipher(which), nullptr, nullptr, encrypt, nullptr) &&
           EVP_CIPHER_CTX_set_key_length(ctx, key_len);
  if (ok && rc2_bits) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2_bits),
                           OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_set_params(ctx, params);
  }
  int first = 0, second = 0;
  ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key, iv, encrypt, nullptr) && EVP_CIPHER_CTX_set_padding(ctx, pad) &&
       EVP_CipherUpdate(ctx, out.data(), &first, in.data(), static_cast<int>(in_len)) &&
       EVP_CipherFinal_ex(ctx, out.data() + first, &second);
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : 1;
}

template <typename Cipher>
int RawCryptopp(bool encrypt, const uint8_t* key, size_t key_len, const uint8_t* iv, const Bytes& in, Bytes& out) {
  const auto params = CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 20)(
      CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(iv, Cipher::BLOCKSIZE));
  auto run = [&](CryptoPP::StreamTransformation& mode) {
    CryptoPP::ArraySource(
        in.data(), in.size(), true,
        new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::ArraySink(out.data(), out.size())));
  };
  if (encrypt) {
    typename CryptoPP::CBC_Mode<Cipher>::Encryption mode;
    mode.SetKey(key, key_len, params);
    run(mode);
  } else {
    typename CryptoPP::CBC_Mode<Cipher>::Decryption mode;
    mode.SetKey(key, key_len, params);
    run(mode);
  }
  return 0;
}

// pbeWithMD5AndRC2-CBC the plain way: ten MD5 rounds, then RC2.
int RawPbe(bool encrypt, const uint8_t* material, const Bytes& in, Bytes& out) {
  uint8_t derived[16];
  uint8_t seed[16];
  std::copy_n(material + 8, 8, seed);
  std::copy_n(material, 8, seed + 8);
  const EVP_MD* md5 = guard::crypto::FetchedDigest(guard::crypto::EvpDigest::kMd5);
  EVP_Digest(seed, 16, derived, nullptr, md5, nullptr);
  for (int i = 1; i < 10; ++i) EVP_Digest(derived, 16, derived, nullptr, md5, nullptr);
  return RawEvp(EvpCipher::kRc2Cbc, encrypt, derived, 8, derived + 8, 128, true, in, in.size(), out);
}

std::function<int(const Bytes&, Bytes&)> RawCallOf(int type, bool encrypt, const uint8_t* k) {
  switch (type) {
    case 1: return [=](const Bytes& in, Bytes& out) { return RawPbe(encrypt, k, in, out); };
    case 2:
      return [=](const Bytes& in, Bytes& out) {
        return RawEvp(EvpCipher::kRc2Cbc, encrypt, k, 16, k, 128, true, in, in.size(), out);
      };
    case 3:  // the system pads triple DES itself; the raw call gets whole blocks
      return [=](const Bytes& in, Bytes& out) {
        return RawEvp(EvpCipher::kDesEde3Cbc, encrypt, k, 24, k, 0, false, in, in.size() - in.size() % 8, out);
      };
    case 4:
    case 5:
    case 6:
      return [=](const Bytes& in, Bytes& out) {
        return RawEvp(EvpCipher::kRc4, encrypt, k, 8 + 8 * type, nullptr, 0, false, in, in.size(), out);
      };
    case 7:
    case 8:
    case 9: {
      const size_t key_len = 16 + 8 * static_cast<size_t>(type - 7);
      return [=](const Bytes& in, Bytes& out) {
        return RawCryptopp<CryptoPP::RC5>(encrypt, k, key_len, k + key_len, in, out);
      };
    }
    case 10:
    case 11:
    case 12: {
      const size_t key_len = 16 + 8 * static_cast<size_t>(type - 10);
      return [=](const Bytes& in, Bytes& out) {
        return RawCryptopp<CryptoPP::RC6>(encrypt, k, key_len, k + key_len, in, out);
      };
    }
    default: {
      const EvpCipher aes = type == 13   ? EvpCipher::kAes128Cbc
                            : type == 14 ? EvpCipher::kAes192Cbc
                                         : EvpCipher::kAes256Cbc;
      const int key_len = 16 + 8 * (type - 13);
      return [=](const Bytes& in, Bytes& out) {
        return RawEvp(aes, encrypt, k, key_len, k + key_len, 0, true, in, in.size(), out);
      };
    }
  }
}

void Encrypt(benchmark::State& state) {
  char type = static_cast<char>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  Bytes key(48), plain(size), out(size + 16), raw_out(size + 16);
  guard::crypto::OsRandom(key);
  guard::crypto::OsRandom(plain);
  std::copy_n(key.begin(), 8, key.begin() + 16);  // triple DES's K3, as EncryptDES writes it
  auto raw = RawCallOf(type, true, key.data());
  guard::bench::TimePair(
      state,
      [&] {
        int slen = 0;
        long length = static_cast<long>(out.size());
        return EncryptDES(plain.data(), static_cast<long>(size), key.data(), &slen, out.data(), &length, &type,
                          nullptr);
      },
      [&] { return raw(plain, raw_out); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Decrypt(benchmark::State& state) {
  char type = static_cast<char>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  Bytes key(48), plain(size), body(size + 16), out(size + 16), raw_out(size + 16);
  guard::crypto::OsRandom(key);
  guard::crypto::OsRandom(plain);
  int slen = 0;
  long length = static_cast<long>(body.size());
  EncryptDES(plain.data(), static_cast<long>(size), key.data(), &slen, body.data(), &length, &type, nullptr);
  body.resize(static_cast<size_t>(length));
  auto raw = RawCallOf(type, false, key.data());
  guard::bench::TimePair(
      state,
      [&] {
        long out_len = static_cast<long>(out.size());
        return DecryptDES(body.data(), length, key.data(), out.data(), &out_len, &type, nullptr);
      },
      [&] { return raw(body, raw_out); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The setting names of the types 1 to 15.
constexpr const char* kCipherNames[] = {"PBE",    "RC2",    "TDES",   "RC4128", "RC4192",
                                        "RC4256", "RC5128", "RC5192", "RC5256", "RC6128",
                                        "RC6192", "RC6256", "AES128", "AES192", "AES256"};

// One case per cipher and size, named "<operation>/<cipher>/type:<n>/bytes:<n>".
void Register(const char* operation, void (*run)(benchmark::State&)) {
  for (int type = 1; type <= 15; ++type) {
    const std::string name = std::string(operation) + "/" + kCipherNames[type - 1];
    benchmark::RegisterBenchmark(name.c_str(), run)
        ->ArgNames({"type", "bytes"})
        ->Args({type, 1024})
        ->Args({type, 65536})
        ->UseManualTime();
  }
}

const bool kRegistered = [] {
  Register("Encrypt", Encrypt);
  Register("Decrypt", Decrypt);
  return true;
}();

}  // namespace
