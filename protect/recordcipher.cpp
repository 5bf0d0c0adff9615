/*
 * Encrypts and decrypts stored records with RC2 under one 16-byte buffer that supplies both key
 * and IV. Decryption tries the plain RC2 scheme first and then a password-based scheme built from
 * the same buffer, while decrypting selected parts uses RC2 alone. MakeKeyIV fills such a buffer
 * from a seed table that is either configured or built in. The only state shared between calls is
 * a flag that keeps the notice about the built-in table to one per process.
 */
#include "protect/recordcipher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/c_boundary.h"
#include "protect/symcipher.h"

namespace guard::protect {
namespace {

constexpr int kEffectiveBits = 128;
constexpr int kPbeIterations = 10;
constexpr size_t kKeyLength = 16;
constexpr size_t kSeedLength = 17;

using SeedTable = std::array<uint8_t, kSeedLength>;

// The built-in seed table: 16 bytes to pick from and an odd step.
constexpr SeedTable kBuiltInSeed{0x5c, 0x13, 0xa7, 0x3e, 0xd1, 0x68, 0x0f, 0x92, 0x4b,
                                 0xe6, 0x27, 0x8d, 0xb0, 0x71, 0xc4, 0x39, 0x07};

std::atomic<bool> built_in_reported{false};

bool Overlap(const unsigned char* a, size_t a_len, const unsigned char* b, size_t b_len) {
  // Both areas are half-open, so buffers that merely touch do not overlap, and an empty one
  // overlaps nothing.
  return a_len > 0 && b_len > 0 && a < b + b_len && b < a + a_len;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<SeedTable> ParseSeed(std::string_view text) {
  // Demands exactly 34 characters, so surrounding blanks or a prefix such as 0x make the whole
  // setting malformed.
  if (text.size() != 2 * kSeedLength) return std::nullopt;
  SeedTable table{};
  for (size_t i = 0; i < kSeedLength; ++i) {
    const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    table[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return table;
}

SeedTable CurrentSeed() {
  const char* setting = guard::Setting("PELORINE_KEYIV_SEED");
  if (setting != nullptr) {
    if (auto table = ParseSeed(setting)) return *table;
  }
  // The exchange lets exactly one thread see false, so the notice is logged once even when several
  // threads arrive together.
  if (!built_in_reported.exchange(true)) {
    guard::LogFormat(
        "MakeKeyIV(): %s; the built-in seed table is used. Every program that shares the user-key database "
        "must use the same table: set PELORINE_KEYIV_SEED to 34 hexadecimal digits.\n",
        setting == nullptr ? "PELORINE_KEYIV_SEED is not set" : "PELORINE_KEYIV_SEED is not 34 hexadecimal digits");
  }
  return kBuiltInSeed;
}

SYM_PARAMS Rc2Params(const unsigned char* SBuf, int keybits) { return SYM_PARAMS{SBuf, keybits, nullptr, 0, 0}; }

}  // namespace
}  // namespace guard::protect

int guard::DecryptRecordParts(Bytes stored, const unsigned char* SBuf, std::span<const crypto::ByteRange> parts,
                              MutableBytes plain, const crypto::NextPart& then) {
  if (SBuf == nullptr) return kInvalidParameters;
  crypto::CipherSpec spec;
  spec.cipher = crypto::SymCipher::kRc2Cbc;
  spec.key = {SBuf, protect::kKeyLength};
  // The IV is the first cipher block's worth of the key bytes, as in Encrypt; the two must stay
  // alike or the first block decrypts wrongly.
  spec.iv = {SBuf, crypto::CipherBlockSize(spec.cipher)};
  spec.rc2_effective_bits = protect::kEffectiveBits;
  return crypto::SymDecryptParts(spec, stored, parts, plain, then);
}

using namespace guard::protect;

extern "C" {

int Encrypt(const unsigned char* inData, long inDLen, const unsigned char* SBuf, unsigned char* outData, long* pOutDLen,
            int keybits) {
  if (SBuf == nullptr) return guard::kInvalidParameters;
  return EncryptWithKey(AI_RC2_CBCPad, Rc2Params(SBuf, keybits), {SBuf, kKeyLength}, inData, inDLen, outData, pOutDLen);
}

int Decrypt(const unsigned char* inData, long inDLen, const unsigned char* SBuf, unsigned char* outData, long* pOutDLen,
            int) {
  if (SBuf == nullptr || pOutDLen == nullptr || outData == nullptr || inDLen < 0 || (inData == nullptr && inDLen > 0)) {
    return guard::kInvalidParameters;
  }
  return WithoutExceptions([&] {
    const size_t in_len = static_cast<size_t>(inDLen);
    // On entry *pOutDLen is the room in outData; a negative value counts as none.
    const size_t capacity = static_cast<size_t>(std::max(0L, *pOutDLen));
    // The fallback needs the input again, so an input that shares memory
    // with the output is decrypted from a copy.
    guard::crypto::SecureBuffer copy;
    const unsigned char* source = inData;
    // Tested against the full capacity rather than the expected output length, because the memset
    // below clears all of it and would wipe an input lying anywhere inside.
    if (Overlap(inData, in_len, outData, capacity)) {
      copy = guard::crypto::SecureBuffer(in_len);
      std::copy_n(inData, in_len, copy.data());
      source = copy.data();
    }
    std::memset(outData, 0, capacity);
    ITEM key{const_cast<unsigned char*>(SBuf), static_cast<unsigned int>(kKeyLength)};
    const SYM_PARAMS params = Rc2Params(SBuf, kEffectiveBits);
    // The order matters: the password-based scheme is only a fallback for data RC2 rejects. It can
    // reuse pOutDLen because a failed attempt leaves the capacity there unchanged.
    if (DecryptWithKey(AI_RC2_CBCPad, &params, &key, source, inDLen, outData, pOutDLen) == 0) return 0;
    return Decrypt128(source, inDLen, SBuf, outData, pOutDLen);
  });
}

int Decrypt128(const unsigned char* inData, long inDLen, const unsigned char* SBuf, unsigned char* outData,
               long* pOutDLen) {
  if (SBuf == nullptr) return guard::kInvalidParameters;
  // The halves of the buffer change roles here: the last 8 bytes are the password, and SBuf
  // itself, passed below, gives the salt from the first 8.
  ITEM password{const_cast<unsigned char*>(SBuf + 8), 8};
  const SYM_PARAMS params{nullptr, kEffectiveBits, SBuf, kPbeIterations, 0};
  return DecryptWithKey(AI_MD5WithRC2_CBCPad, &params, &password, inData, inDLen, outData, pOutDLen);
}

void MakeKeyIV(unsigned char* Salt) {
  if (Salt == nullptr) return;
  // Works on a copy of the table, which is wiped at the end because the result is key material.
  SeedTable table = CurrentSeed();
  const uint8_t step = table[kSeedLength - 1];
  unsigned index = 1;
  for (size_t i = 0; i < kKeyLength; ++i) {
    // Walks the 16 table bytes in a circle, stepping before each pick: a step of 3 picks positions
    // 4, 7, 10, 13, 0, 3 and so on. An odd step reaches every position exactly once. Changing the
    // start or the order changes the default key, and records encrypted under the old one would no
    // longer open.
    index = (index + step) % 16;
    Salt[i] = table[index];
  }
  guard::crypto::Wipe(table);
}
}
