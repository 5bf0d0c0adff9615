/*
 * Tests SymEncrypt, SymDecrypt, SymDecryptParts and CipherTextLength against published vectors,
 * Crypto++'s RC2 and an RC5 written out in the test. A test fills a CipherSpec with cipher, key,
 * IV and padding choice, runs it directly or through the Encrypt and Decrypt helpers, and compares
 * bytes and status, where 0 means success. Later tests turn to what surrounds the ciphers: shared
 * and overlapping buffers, failure statuses, the padding check, OpenSSL's error queue and partial
 * decryption. Since contexts are kept per thread, several tests reuse a key on purpose, and the
 * order of their calls is part of what they check.
 */
#include "platform/crypto/symmetric.h"

#include <cryptopp/modes.h>
#include <cryptopp/rc2.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto/random.h"
#include "tests/platform/crypto/hex.h"

namespace guard::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;
using Bytes = std::vector<uint8_t>;

// One known-answer row. The byte fields are hex text that may hold spaces between blocks, and the
// trailing defaults let a row leave out the settings its cipher has no use for.
struct Vector {
  const char* source;
  SymCipher cipher;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher_text;
  // Effective key bits for RC2, separate from the key's length: rows #6 and #7 share one 16-byte
  // key and differ only here, 64 against 128, yet give different cipher texts.
  int rc2_bits = 0;
  // Every RC5 row sets its own count (8, 12 or 16), so the default of 20 is not covered by this
  // table; the reference test further down covers it.
  int rounds = 20;
  // Off by default, because most rows are whole blocks whose cipher text has the same length. Row
  // #29 turns it on: 23 bytes of plain text become 24.
  bool pad = false;
};

// Returns the cipher text cut to the length reported, or empty bytes on failure. A caller that
// must tell a failure from an empty result passes `status`.
Bytes Encrypt(const CipherSpec& spec, const Bytes& plain, int* status = nullptr) {
  // The largest block tested is 16 bytes, so padding adds at most 16 and 32 spare bytes keep the
  // buffer's size from being a cause of failure.
  Bytes out(plain.size() + 32);
  size_t len = 0;
  int rc = SymEncrypt(spec, plain, out, len);
  if (status) *status = rc;
  out.resize(rc == 0 ? len : 0);
  return out;
}

// Counterpart of Encrypt with the same rule that failure gives empty bytes. The plain text is
// never longer than the cipher text, so an equal-sized buffer is enough.
Bytes Decrypt(const CipherSpec& spec, const Bytes& cipher_text, int* status = nullptr) {
  Bytes out(cipher_text.size());
  size_t len = 0;
  int rc = SymDecrypt(spec, cipher_text, out, len);
  if (status) *status = rc;
  out.resize(rc == 0 ? len : 0);
  return out;
}

// Published vectors. A single block in CBC mode under a zero IV equals the
// block cipher's own output, so ECB vectors apply unchanged.
// clang-format off
const Vector kVectors[] = {
    {"RFC 2268 #1", SymCipher::kRc2Cbc, "0000000000000000", "0000000000000000", "0000000000000000", "ebb773f993278eff", 63},
    {"RFC 2268 #2", SymCipher::kRc2Cbc, "ffffffffffffffff", "0000000000000000", "ffffffffffffffff", "278b27e42e2f0d49", 64},
    {"RFC 2268 #3", SymCipher::kRc2Cbc, "3000000000000000", "0000000000000000", "1000000000000001", "30649edf9be7d2c2", 64},
    {"RFC 2268 #4", SymCipher::kRc2Cbc, "88", "0000000000000000", "0000000000000000", "61a8a244adacccf0", 64},
    {"RFC 2268 #5", SymCipher::kRc2Cbc, "88bca90e90875a", "0000000000000000", "0000000000000000", "6ccf4308974c267f", 64},
    {"RFC 2268 #6", SymCipher::kRc2Cbc, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "0000000000000000", "1a807d272bbe5db1", 64},
    {"RFC 2268 #7", SymCipher::kRc2Cbc, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "0000000000000000", "2269552ab0f85ca6", 128},
    {"RFC 2268 #8", SymCipher::kRc2Cbc, "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", "0000000000000000", "0000000000000000", "5b78d3a43dfff1f1", 129},
    {"RFC 2040 #9", SymCipher::kRc5Cbc, "00", "0000000000000000", "0000000000000000", "dcfe098577eca5ff", 0, 8},
    {"RFC 2040 #10", SymCipher::kRc5Cbc, "00", "0102030405060708", "1020304050607080", "9646fb77638f9ca8", 0, 8},
    {"RFC 2040 #11", SymCipher::kRc5Cbc, "00", "0102030405060708", "1020304050607080", "b2b3209db6594da4", 0, 12},
    {"RFC 2040 #12", SymCipher::kRc5Cbc, "00", "0102030405060708", "1020304050607080", "545f7f32a5fc3836", 0, 16},
    {"RFC 2040 #14", SymCipher::kRc5Cbc, "01020304", "0000000000000000", "ffffffffffffffff", "fc586f92f7080934", 0, 12},
    {"RFC 2040 #16", SymCipher::kRc5Cbc, "0102030405060708", "0000000000000000", "ffffffffffffffff", "e493f1c1bb4d6e8c", 0, 12},
    {"RFC 2040 #18", SymCipher::kRc5Cbc, "0102030405060708", "0102030405060708", "1020304050607080", "921f12485373b4f7", 0, 12},
    {"RFC 2040 #21", SymCipher::kRc5Cbc, "01020304050607081020304050607080", "0102030405060708", "1020304050607080", "294ddb46b3278d60", 0, 12},
    {"RFC 2040 #23", SymCipher::kRc5Cbc, "0102030405", "0000000000000000", "ffffffffffffffff", "97e0787837ed317f", 0, 12},
    {"RFC 2040 #26 (pad)", SymCipher::kRc5Cbc, "0102030405", "0000000000000000", "ffffffffffffffff", "7875dbf6738c64788f34c3c681c99695", 0, 8, true},
    {"RFC 2040 #29 (pad)", SymCipher::kRc5Cbc, "0102030405", "0000000000000000", "ffffffffffffffff7875dbf6738c647811223344556677", "7875dbf6738c64787cb3f1df34f948117fd1a023a5bba217", 0, 8, true},
    {"RC6 paper 128 zero", SymCipher::kRc6Cbc, "00000000000000000000000000000000", "00000000000000000000000000000000", "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
    {"RC6 paper 128", SymCipher::kRc6Cbc, "0123456789abcdef0112233445566778", "00000000000000000000000000000000", "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
    {"RC6 paper 192", SymCipher::kRc6Cbc, "0123456789abcdef0112233445566778899aabbccddeeff0", "00000000000000000000000000000000", "02132435465768798a9bacbdcedfe0f1", "688329d019e505041e52e92af95291d4"},
    {"RC6 paper 256", SymCipher::kRc6Cbc, "0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe", "00000000000000000000000000000000", "02132435465768798a9bacbdcedfe0f1", "c8241816f0d7e48920ad16a1674e5d48"},
    {"SP 800-38A F.2.1", SymCipher::kAes128Cbc, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51", "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"},
    {"SP 800-38A F.2.3", SymCipher::kAes192Cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "4f021db243bc633d7178183a9fa071e8"},
    {"SP 800-38A F.2.5", SymCipher::kAes256Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    {"FIPS 81 CBC (K1=K2=K3)", SymCipher::kDesEde3Cbc, "0123456789abcdef 0123456789abcdef 0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20", "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"SP 800-67 example, block 1", SymCipher::kDesEde3Cbc, "0123456789abcdef 23456789abcdef01 456789abcdef0123", "0000000000000000", "5468652071756663", "a826fd8ce53b855f"},
    {"RFC 6229 40-bit", SymCipher::kRc4, "0102030405", "", "00000000000000000000000000000000", "b2396305f03dc027ccc3524a0a1118a8"},
    {"RFC 6229 128-bit", SymCipher::kRc4, "0102030405060708090a0b0c0d0e0f10", "", "00000000000000000000000000000000", "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"RFC 6229 192-bit", SymCipher::kRc4, "0102030405060708090a0b0c0d0e0f101112131415161718", "", "00000000000000000000000000000000", "0595e57fe5f0bb3c706edac8a4b2db11"},
    {"RFC 6229 256-bit", SymCipher::kRc4, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", "", "00000000000000000000000000000000", "eaa6bd25880bf93d3f5d1e4ca2611d91"},
};
// clang-format on

TEST(SymmetricCiphers, PublishedVectorsEncryptAndDecrypt) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.source);
    const Bytes key = FromHex(v.key), iv = FromHex(v.iv), plain = FromHex(v.plain);
    // The values are positional: padding comes before the RC2 bits and the rounds here, whereas a
    // table row lists it last.
    CipherSpec spec{v.cipher, key, iv, v.pad, v.rc2_bits, v.rounds};
    int rc = -1;
    Bytes cipher_text = Encrypt(spec, plain, &rc);
    ASSERT_EQ(rc, 0);
    // The expected text goes through FromHex and back so that spaces in the table, as in the
    // two-block F.2.1 row, do not count as a difference.
    EXPECT_EQ(ToHex(cipher_text), ToHex(FromHex(v.cipher_text)));
    EXPECT_EQ(Decrypt(spec, cipher_text, &rc), plain);
    EXPECT_EQ(rc, 0);
  }
}

// RC2 with 128 effective bits on an 8-byte key (the password-based scheme's
// key) has no published vector; Crypto++'s RC2 is an independent reference.
TEST(SymmetricCiphers, Rc2EightByteKeyWith128EffectiveBitsMatchesIndependentImplementation) {
  const Bytes key = FromHex("0123456789abcdef"), iv = FromHex("fedcba9876543210");
  // Five whole RC2 blocks of 8 bytes, as neither side pads in this comparison.
  Bytes plain(40);
  // A pattern without equal blocks; the cast keeps the low byte, so index 39 gives 273 - 256 = 17.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  CryptoPP::CBC_Mode<CryptoPP::RC2>::Encryption reference;
  reference.SetKey(key.data(), key.size(),
                   CryptoPP::MakeParameters(CryptoPP::Name::EffectiveKeyLength(), 128)(
                       CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(iv.data(), iv.size())));
  Bytes expected(plain.size());
  reference.ProcessData(expected.data(), plain.data(), plain.size());

  // Padding is off because ProcessData yields exactly as many bytes as it is given; with padding
  // on, the result would be 48 bytes against 40.
  CipherSpec spec{SymCipher::kRc2Cbc, key, iv, false, 128};
  EXPECT_EQ(ToHex(Encrypt(spec, plain)), ToHex(expected));
  // and 128 effective bits differ from the default of 64 for this key
  spec.rc2_effective_bits = 0;
  EXPECT_NE(ToHex(Encrypt(spec, plain)), ToHex(expected));
}

// RC5-32 with 20 rounds, checked against RC5 written out here from RFC 2040's
// description (key expansion with P32 and Q32, then the rounds), in CBC mode.
uint32_t Rotl(uint32_t x, uint32_t r) { return r % 32 ? (x << (r % 32)) | (x >> (32 - r % 32)) : x; }

// Encrypts without padding. `plain` must be a multiple of 8 bytes and `iv` must hold 8, since the
// loop below reads whole blocks without checking.
Bytes ReferenceRc5Cbc(const Bytes& key, const Bytes& iv, const Bytes& plain, int rounds) {
  // Two subkeys for the start and two for each round: 20 rounds need 42.
  const size_t t = 2 * (static_cast<size_t>(rounds) + 1);
  // Key length in 32-bit words, rounded up: 16, 24 and 32 bytes give 4, 6 and 8. An empty key
  // still counts as one zero word, which keeps the modulo by c below defined.
  const size_t c = std::max<size_t>(1, (key.size() + 3) / 4);
  std::vector<uint32_t> L(c, 0), S(t);
  // Runs from the last byte to the first so that each word ends up little-endian: 01 02 03 04
  // becomes 0x04030201. The test-then-decrement form stops correctly at zero with an unsigned
  // index.
  for (size_t i = key.size(); i-- > 0;) L[i / 4] = (L[i / 4] << 8) + key[i];
  S[0] = 0xb7e15163;
  for (size_t i = 1; i < t; ++i) S[i] = S[i - 1] + 0x9e3779b9;
  uint32_t A = 0, B = 0;
  // Three passes over the longer array: with t = 42 and c = 4 that is 126 steps. The indices wrap
  // separately, so the shorter array is gone through more often.
  for (size_t k = 0, i = 0, j = 0; k < 3 * std::max(t, c); ++k, i = (i + 1) % t, j = (j + 1) % c) {
    // The order matters: the new A feeds both the sum and the rotation count of the next line.
    A = S[i] = Rotl(S[i] + A + B, 3);
    // The rotation count is a full 32-bit sum; Rotl reduces it modulo 32 and returns the word
    // unchanged for 0, as shifting a 32-bit value by 32 is undefined.
    B = L[j] = Rotl(L[j] + A + B, A + B);
  }
  Bytes out(plain.size());
  Bytes chain = iv;
  // Builds the word by shifts, so the result does not depend on the byte order of the machine
  // running the test.
  auto load = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  for (size_t off = 0; off < plain.size(); off += 8) {
    uint8_t block[8];
    // CBC chaining: the block is mixed with the IV the first time and with the previous cipher
    // block after that.
    for (int i = 0; i < 8; ++i) block[i] = plain[off + i] ^ chain[i];
    uint32_t a = load(block) + S[0], b = load(block + 4) + S[1];
    // Round r uses S[2r] and S[2r + 1], so 20 rounds end at S[41], the last subkey. The second
    // half-step must see the `a` just computed.
    for (int r = 1; r <= rounds; ++r) {
      a = Rotl(a ^ b, b) + S[2 * r];
      b = Rotl(b ^ a, a) + S[2 * r + 1];
    }
    // Writes both words back little-endian, matching `load`.
    for (int i = 0; i < 4; ++i) {
      out[off + i] = static_cast<uint8_t>(a >> (8 * i));
      out[off + 4 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    chain.assign(out.begin() + static_cast<long>(off), out.begin() + static_cast<long>(off) + 8);
  }
  return out;
}

TEST(SymmetricCiphers, Rc5With20RoundsMatchesReferenceFromRfc2040) {
  // The key changes on every run, so a failure reports its length and both hex results but cannot
  // be repeated with the same bytes.
  for (size_t key_len : {16u, 24u, 32u}) {
    Bytes key(key_len), iv(8), plain(64);
    ASSERT_EQ(OsRandom(key), 0);
    ASSERT_EQ(OsRandom(iv), 0);
    ASSERT_EQ(OsRandom(plain), 0);
    CipherSpec spec{SymCipher::kRc5Cbc, key, iv, false, 0, 20};
    EXPECT_EQ(ToHex(Encrypt(spec, plain)), ToHex(ReferenceRc5Cbc(key, iv, plain, 20))) << key_len;
  }
}

// A cipher with the sizes needed to build a spec for it. A block of 1 marks the stream cipher,
// which takes no IV and adds no padding.
struct Shape {
  SymCipher cipher;
  size_t key_len;
  size_t block;
};

const Shape kShapes[] = {
    {SymCipher::kRc2Cbc, 16, 8},     {SymCipher::kRc4, 16, 1},        {SymCipher::kDesEde3Cbc, 24, 8},
    {SymCipher::kAes128Cbc, 16, 16}, {SymCipher::kAes192Cbc, 24, 16}, {SymCipher::kAes256Cbc, 32, 16},
    {SymCipher::kRc5Cbc, 32, 8},     {SymCipher::kRc6Cbc, 32, 16},
};

TEST(SymmetricCiphers, PaddedLengthsRoundTripsAndInPlaceOperation) {
  for (const Shape& shape : kShapes) {
    Bytes key(shape.key_len), iv(shape.block == 1 ? 0 : shape.block);
    ASSERT_EQ(OsRandom(key), 0);
    ASSERT_EQ(OsRandom(iv), 0);
    // The padding field is left at its default, which is on: the expected lengths below rely on
    // it.
    CipherSpec spec{shape.cipher, key, iv};
    for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 100u}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(shape.cipher) << " len " << len);
      Bytes plain(len);
      ASSERT_EQ(OsRandom(plain), 0);
      // Padding always adds between 1 byte and a full block. With a block of 16, a length of 15
      // gives 16, 16 gives 32 and 17 gives 32.
      const size_t expected = shape.block == 1 ? len : len + shape.block - len % shape.block;
      EXPECT_EQ(CipherTextLength(spec, len), expected);
      Bytes cipher_text = Encrypt(spec, plain);
      EXPECT_EQ(cipher_text.size(), expected);
      EXPECT_EQ(Decrypt(spec, cipher_text), plain);

      // Input and output start at the same address here. The buffer is sized for the cipher text,
      // so the padding has room after the plain text.
      Bytes buffer(expected);
      std::copy(plain.begin(), plain.end(), buffer.begin());
      size_t out_len = 0;
      ASSERT_EQ(SymEncrypt(spec, std::span(buffer).first(len), buffer, out_len), 0);
      EXPECT_EQ(buffer, cipher_text);
      // The status matters most at length 0, where Decrypt above would return the same empty bytes
      // for a failure as for a success.
      ASSERT_EQ(SymDecrypt(spec, buffer, buffer, out_len), 0);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(out_len)), plain);
    }
  }
}

// One key used padded and unpadded in turn: the thread's kept context for the
// key must follow each call's padding, in both directions.
TEST(SymmetricCiphers, AKeptKeyFollowsEachCallsPadding) {
  // The plain text is exactly one AES block, so the padding setting shows in the length alone: 32
  // bytes with it, 16 without.
  const std::vector<uint8_t> key(16, 0x42), iv(16, 0x24), plain(16, 0x61);
  std::vector<uint8_t> sealed(64), opened(64);
  // Alternating twice makes each setting follow the other on the same key, so a setting left over
  // from the previous call would show.
  for (bool pad : {true, false, true, false}) {
    CipherSpec spec{SymCipher::kAes128Cbc, key, iv, pad};
    size_t len = 0;
    ASSERT_EQ(SymEncrypt(spec, plain, sealed, len), 0);
    EXPECT_EQ(len, pad ? 32u : 16u);
    size_t back = 0;
    ASSERT_EQ(SymDecrypt(spec, std::span(sealed).first(len), opened, back), 0);
    EXPECT_EQ(std::vector<uint8_t>(opened.begin(), opened.begin() + static_cast<long>(back)), plain);
  }
}

TEST(SymmetricCiphers, OverlappingBuffersThatDoNotCoincideStillWork) {
  const Bytes key(16, 0x42), iv(16, 0x24);
  CipherSpec spec{SymCipher::kAes128Cbc, key, iv};
  Bytes plain(40, 0x5a);
  Bytes expected = Encrypt(spec, plain);
  Bytes buffer(80, 0);
  std::copy(plain.begin(), plain.end(), buffer.begin() + 4);
  size_t len = 0;
  // The input lies at bytes 4 to 43 and the output begins at 0, so they share memory without a
  // common start. The 40 bytes pad to 48, which fits the 60 offered.
  ASSERT_EQ(SymEncrypt(spec, std::span(buffer).subspan(4, 40), std::span(buffer).subspan(0, 60), len), 0);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(len)), expected);
}

TEST(SymmetricCiphers, FailuresGiveToolkitStatusesAndLeaveLengthAlone) {
  const Bytes key(16, 1), iv(8, 2);
  CipherSpec spec{SymCipher::kRc2Cbc, key, iv};
  Bytes plain(16, 3);
  // One byte too few: 16 bytes of plain text pad to 24 under RC2. The 0xee filling shows that
  // nothing was written before the refusal.
  Bytes out(23, 0xee);
  // A value no call here would report as a length, so finding it again proves that a failed call
  // did not touch it.
  size_t len = 777;
  EXPECT_EQ(SymEncrypt(spec, plain, out, len), 536);
  EXPECT_EQ(len, 777u);
  EXPECT_EQ(out, Bytes(23, 0xee));

  Bytes cipher_text = Encrypt(spec, plain);
  Bytes small(15);
  EXPECT_EQ(SymDecrypt(spec, cipher_text, small, len), 536);  // 16 bytes do not fit in 15
  EXPECT_EQ(len, 777u);
  // 20 is not a multiple of RC2's 8-byte block. Empty input, next, is refused with the same
  // status, since padded cipher text has at least one block.
  EXPECT_EQ(SymDecrypt(spec, std::span(cipher_text).first(20), out, len), 525);
  EXPECT_EQ(SymDecrypt(spec, {}, out, len), 525);

  const Bytes other_key(16, 9);
  CipherSpec wrong{SymCipher::kRc2Cbc, other_key, iv};
  Bytes wiped(cipher_text.size(), 0xee);
  // A wrong key nearly always fails the padding check; those that pass by
  // chance are not the plaintext.
  int rc = SymDecrypt(wrong, cipher_text, wiped, len);
  if (rc == 0) {
    EXPECT_NE(Bytes(wiped.begin(), wiped.begin() + static_cast<long>(len)), plain);
  } else {
    EXPECT_EQ(rc, 524);
    // The buffer held 0xee before the call, so zeros in all 24 bytes show that the output was
    // cleared after the padding failed.
    EXPECT_EQ(wiped, Bytes(cipher_text.size(), 0));
  }

  // Large enough for any result below, so the statuses come from the IV, the key or the data
  // length and not from lack of room.
  Bytes room(64);
  // The IV has 8 bytes where AES needs 16.
  CipherSpec bad_iv{SymCipher::kAes128Cbc, key, iv};
  EXPECT_EQ(SymEncrypt(bad_iv, plain, room, len), 513);
  const Bytes short_key(15, 1), iv16(16, 0);
  CipherSpec bad_key{SymCipher::kAes128Cbc, short_key, iv16};
  EXPECT_EQ(SymEncrypt(bad_key, plain, room, len), 528);
  CipherSpec unpadded{SymCipher::kDesEde3Cbc, FromHex("0123456789abcdef23456789abcdef01456789abcdef0123"), iv, false};
  EXPECT_EQ(SymEncrypt(unpadded, std::span(plain).first(9), room, len), 525);
  EXPECT_EQ(len, 777u);
}

TEST(SymmetricCiphers, PaddingCheckCoversEveryPadByte) {
  const Bytes key(16, 7), iv(8, 1);
  for (SymCipher cipher : {SymCipher::kRc5Cbc, SymCipher::kRc2Cbc}) {
    CipherSpec padded{cipher, key, iv, true};
    // Encrypting without padding lets the test choose the final bytes itself; `padded` then reads
    // them as padding.
    CipherSpec raw{cipher, key, iv, false};
    // Last block ends in 03 03 02: its final byte claims three pad bytes of
    // which one differs.
    Bytes forged = Encrypt(raw, FromHex("0102030405030302"));
    int rc = 0;
    // The plain text ends in 02, which asks for two bytes of 02, but the byte before it is 03.
    // Looking at the last byte alone would accept this.
    EXPECT_TRUE(Decrypt(padded, forged, &rc).empty());
    EXPECT_EQ(rc, 524);
    Bytes honest = Encrypt(raw, FromHex("0102030405030303"));
    // Three bytes of 03 are removed and five remain. The result is not empty, so it also proves
    // success, as Decrypt returns nothing on failure.
    EXPECT_EQ(Decrypt(padded, honest, &rc), FromHex("0102030405"));
  }
}

// A padding that does not hold is refused, by a new context and by the
// one kept for the key alike, and leaves the toolkit's error queue as the
// caller had it.
TEST(SymmetricCiphers, AFailedPaddingLeavesTheErrorQueueAsItWas) {
  const Bytes key(16, 7), iv(16, 1);
  CipherSpec padded{SymCipher::kAes128Cbc, key, iv, true};
  CipherSpec raw{SymCipher::kAes128Cbc, key, iv, false};
  const Bytes forged = Encrypt(raw, FromHex("0102030405060708090a0b0c0d030302"));
  // Places an entry in OpenSSL's error queue for this thread, standing for an error the caller has
  // not yet handled.
  ERR_raise(ERR_LIB_USER, 1);
  const unsigned long callers = ERR_peek_last_error();
  for (int round = 0; round < 2; ++round) {
    int rc = 0;
    EXPECT_TRUE(Decrypt(padded, forged, &rc).empty()) << round;
    EXPECT_EQ(rc, 524) << round;
    // The newest entry must still be the caller's: an error left by the decryption would take its
    // place, and a cleared queue would give 0.
    EXPECT_EQ(ERR_peek_last_error(), callers) << round;
  }
  // The queue outlives the test on this thread, so the entry is removed before other tests run.
  ERR_clear_error();
}

TEST(SymmetricCiphers, PartsDecryptAsTheWholeDoesAndNothingElseIsWritten) {
  Bytes key(24), iv(16), plain(1000);
  ASSERT_EQ(OsRandom(key), 0);
  ASSERT_EQ(OsRandom(iv), 0);
  ASSERT_EQ(OsRandom(plain), 0);
  for (SymCipher cipher : {SymCipher::kRc2Cbc, SymCipher::kDesEde3Cbc, SymCipher::kAes128Cbc}) {
    const size_t block = CipherBlockSize(cipher);
    CipherSpec spec;
    spec.cipher = cipher;
    spec.key = std::span<const uint8_t>(key).first(cipher == SymCipher::kDesEde3Cbc ? 24 : 16);
    spec.iv = std::span<const uint8_t>(iv).first(block);
    // Both block sizes lead to 1008 bytes: 1000 is a multiple of 8 and gains 8, and it is 8 past a
    // multiple of 16 and gains 8 as well.
    Bytes sealed(plain.size() + 16);
    size_t sealedLen = 0;
    ASSERT_EQ(SymEncrypt(spec, plain, sealed, sealedLen), 0);
    sealed.resize(sealedLen);
    CipherSpec unpadded = spec;
    // Without padding removal the reference keeps all 1008 bytes, so the last block can be
    // compared together with its pad bytes.
    unpadded.pad = false;
    Bytes whole(sealedLen);
    size_t wholeLen = 0;
    ASSERT_EQ(SymDecrypt(unpadded, sealed, whole, wholeLen), 0);

    // The first block (from the IV), a part right after it (the chain goes
    // on), parts inside and across blocks, one back at the start again, and
    // the last block with its padding.
    const ByteRange parts[] = {{0, 3}, {block, 2 * block}, {37, 50}, {400, 1}, {2, 1}, {sealedLen - 1, 1}};
    // Decryption works on whole blocks, so a part opens every block it touches: bytes 37 to 86
    // open blocks 4 to 10 of 8 bytes, or 2 to 5 of 16.
    std::vector<bool> inPart(sealedLen / block, false);
    for (const ByteRange& part : parts) {
      for (size_t at = part.offset; at < part.offset + part.length; ++at) inPart[at / block] = true;
    }
    Bytes got(sealedLen, 0xEE);
    ASSERT_EQ(SymDecryptParts(spec, sealed, parts, got), 0);
    for (size_t at = 0; at < sealedLen; ++at) {
      // Results stand at the same offsets as in the cipher text, and blocks outside every part
      // keep the 0xEE filling.
      ASSERT_EQ(got[at], inPart[at / block] ? whole[at] : 0xEE) << static_cast<int>(cipher) << " byte " << at;
    }
    // Starts inside the data but ends at 1012, past the 1008 available.
    const ByteRange beyond[] = {{sealedLen - 4, 8}};
    EXPECT_EQ(SymDecryptParts(spec, sealed, beyond, got), 525);

    // A part named from what the others gave: it sees them decrypted, and
    // its blocks follow those of the last part without a new IV.
    Bytes more(sealedLen, 0xEE);
    const ByteRange first[] = {{0, 2 * block}};
    ASSERT_EQ(SymDecryptParts(spec, sealed, first, more,
                              [&](std::span<const uint8_t> opened) {
                                EXPECT_EQ(opened.size(), sealedLen);
                                EXPECT_TRUE(std::equal(opened.begin(), opened.begin() + 2 * block, whole.begin()));
                                // The length depends on decrypted data but stays between 1 and 5,
                                // so the part lies within the third block and opens exactly that
                                // one.
                                return ByteRange{2 * block, static_cast<size_t>(opened[0] % 5 + 1)};
                              }),
              0);
    EXPECT_TRUE(std::equal(more.begin(), more.begin() + 3 * block, whole.begin()));
    EXPECT_EQ(more[3 * block], 0xEE);
    // A range returned by the callback is held to the same bounds as one passed in the list.
    EXPECT_EQ(SymDecryptParts(spec, sealed, first, more, [&](std::span<const uint8_t>) { return beyond[0]; }), 525);
  }
}

// Contexts are kept per thread for keys that come again: each call must still
// start from its own IV, in its own direction, whatever ran before.
TEST(SymmetricCiphers, KeysThatComeAgainGiveTheSameResultsAsNewOnes) {
  std::vector<Bytes> keys;
  // The last check in the loop below needs more keys than a thread keeps contexts for, so that
  // keys[0] is pushed out; raise this number if more contexts are kept.
  for (int i = 0; i < 12; ++i) {
    keys.emplace_back(16);
    ASSERT_EQ(OsRandom(keys.back()), 0);
  }
  Bytes iv1(16, 1), iv2(16, 2), plain(100, 0x42);
  // Encrypts, decrypts the result at once, which makes the key change direction, and returns the
  // cipher text for comparison between calls.
  auto seal = [&](SymCipher cipher, const Bytes& key, const Bytes& iv) {
    CipherSpec spec;
    spec.cipher = cipher;
    spec.key = key;
    // RC4 is given no IV; the others take as many bytes as their block, so RC2 uses the first 8 of
    // the 16.
    if (cipher != SymCipher::kRc4) spec.iv = std::span<const uint8_t>(iv).first(CipherBlockSize(cipher));
    Bytes out(plain.size() + 16);
    size_t len = 0;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this lambda
    // must return bytes.
    EXPECT_EQ(SymEncrypt(spec, plain, out, len), 0);
    out.resize(len);
    Bytes back(out.size());
    size_t backLen = 0;
    EXPECT_EQ(SymDecrypt(spec, out, back, backLen), 0);
    back.resize(backLen);
    EXPECT_EQ(back, plain);
    return out;
  };
  for (SymCipher cipher : {SymCipher::kAes128Cbc, SymCipher::kRc2Cbc, SymCipher::kRc4}) {
    const Bytes first = seal(cipher, keys[0], iv1);
    // For RC4 this shows that the key stream starts over; carrying on from where the last call
    // stopped would give other bytes.
    EXPECT_EQ(seal(cipher, keys[0], iv1), first) << "the same key and IV again";
    if (cipher != SymCipher::kRc4) {
      EXPECT_NE(seal(cipher, keys[0], iv2), first) << "a new IV is taken";
    }
    // Runs every key, keys[0] included, under the other IV, so the comparison after it would also
    // catch an IV left behind.
    for (const Bytes& other : keys) seal(cipher, other, iv2);
    EXPECT_EQ(seal(cipher, keys[0], iv1), first) << "after the key had left the thread's contexts";
  }
  // A failed padding check leaves a kept context fit for the next call.
  CipherSpec spec;
  spec.cipher = SymCipher::kAes128Cbc;
  spec.key = keys[1];
  spec.iv = iv1;
  Bytes sealed = seal(SymCipher::kAes128Cbc, keys[1], iv1);
  Bytes damaged = sealed;
  damaged.back() ^= 0x55;
  Bytes out(sealed.size());
  size_t len = 0;
  EXPECT_EQ(SymDecrypt(spec, damaged, out, len), 524);
  ASSERT_EQ(SymDecrypt(spec, sealed, out, len), 0);
  // The 112 bytes of cipher text must come back as the 100 original ones, without their 12 pad
  // bytes, in the buffer the refused call was given.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), plain);
}

}  // namespace
}  // namespace guard::crypto
