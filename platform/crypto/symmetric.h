// Symmetric ciphers of the system: RC2, RC4, triple DES and AES from OpenSSL,
// RC5-32 and RC6 from Crypto++, each in CBC mode (RC4 as a stream) with
// optional PKCS padding to the block size (for RC5 the RFC 2040 padding,
// which is the same rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace guard::crypto {

enum class SymCipher { kRc2Cbc, kRc4, kDesEde3Cbc, kAes128Cbc, kAes192Cbc, kAes256Cbc, kRc5Cbc, kRc6Cbc };

struct CipherSpec {
  SymCipher cipher = SymCipher::kAes128Cbc;
  std::span<const uint8_t> key;
  std::span<const uint8_t> iv;  // one block; empty for RC4
  bool pad = true;              // PKCS padding; off: input must be whole blocks
  int rc2_effective_bits = 0;   // RC2 only; 0 means the key length in bits
  int rounds = 20;              // RC5 and RC6 only
};

size_t CipherBlockSize(SymCipher cipher);

// Length of the ciphertext of `plain_len` bytes.
size_t CipherTextLength(const CipherSpec& spec, size_t plain_len);

// Both return 0 with the result in the start of `out` and its length in
// `out_len`, or a toolkit status. When `out` is too small nothing is written
// and `out_len` is left alone. `in` and `out` may be the same memory; a failed
// decryption wipes the output over the input's length, so decrypting in place
// consumes the input even when it fails.
int SymEncrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);
int SymDecrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);

// A range of bytes of a plaintext.
struct ByteRange {
  size_t offset = 0;
  size_t length = 0;
};

// Decrypts chosen parts of one CBC ciphertext. Plaintext block i depends only
// on ciphertext blocks i-1 and i (block 0 on the IV), so each part decrypts
// without the blocks before it. The whole blocks that cover each of `parts`
// are written to the same places of `plain`, which is as long as `in`; the
// rest of `plain` is left alone and no padding is checked. For RC2, triple
// DES and AES; a part beyond the ciphertext fails with kInputLength. When
// `then` is given it names, from the plaintext decrypted so far, one more
// part (none when empty), decrypted the same way after `parts`.
using NextPart = std::function<ByteRange(std::span<const uint8_t> plain)>;
int SymDecryptParts(const CipherSpec& spec, std::span<const uint8_t> in, std::span<const ByteRange> parts,
                    std::span<uint8_t> plain, const NextPart& then = nullptr);

}  // namespace guard::crypto
