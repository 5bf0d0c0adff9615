// RSA with PKCS #1 v1.5: keys as BER-encoded SubjectPublicKeyInfo (public)
// and PKCS #8 PrivateKeyInfo (private), the four raw key operations, digest
// signatures and key-pair generation.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/crypto/context.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Both fail with kKeyEncoding unless the bytes are exactly one RSA key.
int ParsePublicKey(std::span<const uint8_t> der, PKey& key);
int ParsePrivateKey(std::span<const uint8_t> der, PKey& key);

// Modulus length in bytes: the length of every output of the key.
size_t ModulusBytes(const EVP_PKEY* key);

// The raw operations write one modulus length into `out` and set `out_len`;
// `out` smaller than that fails with kOutputCapacity and writes nothing.
// Encryption with the public key (block type 2, random padding).
int PublicEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);
// Its inverse; a block that another key made fails its padding check (kBadPadding).
int PrivateDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);
// "Encryption" with the private key (block type 1): a signature without digest.
int PrivateEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);
// Its inverse, recovering the data; another key's block fails with kBadPadding.
int PublicDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);

// Signature over `data` with MD5 or SHA-1 (DigestInfo in a type 1 block).
int SignDigest(EvpDigest digest, EVP_PKEY* key, std::span<const uint8_t> data, std::span<uint8_t> out, size_t& out_len);
// Recovers the DigestInfo from `signature` and compares it with the digest of
// `data`: 0 when they match; kBadPadding when the signature was not made with
// this key pair; kSignatureMismatch when it was, over other data.
int VerifyDigest(EvpDigest digest, EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> signature);

struct KeyPairDer {
  SecureBuffer public_der;
  SecureBuffer private_der;
};

// Generates a key pair with public exponent 65537 and `primes` primes. The
// generator is reseeded from the operating system's random source first, with
// `personal` mixed in as additional input.
int GenerateKeyPair(int bits, int primes, std::span<const uint8_t> personal, KeyPairDer& pair);

}  // namespace guard::crypto
