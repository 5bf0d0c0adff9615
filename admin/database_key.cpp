#include "admin/database_key.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/status.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/keymaterial.h"
#include "protect/symcipher.h"

namespace guard::admin {
namespace {

constexpr size_t kUserRecordSize = 2708;
constexpr size_t kRecordKeyArea = 48;
constexpr size_t kKeyBufferSize = 48;  // key material buffer of the cipher types
constexpr char kRecordCipherType = 2;

// Puts key byte p into row r at column index[p] mod 16, walking the
// positions from 1 by the odd step, so every position is placed once.
void ScatterKey(std::span<const uint8_t> key, std::span<const uint8_t, kKeyIndexSize> index, std::span<uint8_t> rows) {
  const uint8_t step = index[kDatabaseKeySize];
  size_t position = 1;
  for (size_t row = 0; row < kDatabaseKeySize; ++row) {
    position = (position + step) % kDatabaseKeySize;
    size_t column = index[position] % kDatabaseKeySize;
    rows[row * kDatabaseKeySize + column] = key[position];
  }
}

}  // namespace

int BuildMasterRecord(std::span<uint8_t, kDatabaseKeySize> key, std::span<uint8_t, kMasterRecordSpace> recBuf,
                      int16_t& recLen) {
  crypto::SecureBuffer material(kKeyBufferSize);
  std::array<uint8_t, kKeyIndexSize> index{};
  int rc = GenerateDESKeyWithRandom(material.data(), static_cast<int>(kKeyIndexSize), index.data(),
                                    static_cast<int>(index.size()));
  if (rc != kOk) return rc;

  std::array<uint8_t, kUserRecordSize> zeros{};
  long length = static_cast<long>(recBuf.size());
  rc = EncryptWithDESKey(zeros.data(), static_cast<long>(zeros.size()), material.data(), recBuf.data(), &length,
                         kRecordCipherType);
  if (rc != kOk) return rc;

  std::fill_n(recBuf.begin(), kRecordKeyArea, 0);
  std::copy(index.begin(), index.end(), recBuf.begin() + kKeyIndexOffset);
  ScatterKey(material.span().first(kDatabaseKeySize), index,
             recBuf.subspan(kKeyRowsOffset, kDatabaseKeySize * kDatabaseKeySize));
  std::copy_n(material.data(), kDatabaseKeySize, key.begin());
  recLen = static_cast<int16_t>(length);
  return kOk;
}

}  // namespace guard::admin
