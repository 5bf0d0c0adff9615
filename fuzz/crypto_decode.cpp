// Keys come out of records and exports, ciphertext out of received messages:
// decode the input as a stored public or private RSA key, or decrypt it as a
// message body under key material taken from its front, or as a record under
// the record cipher. Outputs go to buffers of exactly the stated capacity, so
// that a write past it is caught.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/bytes.h"
#include "core/status.h"
#include "platform/crypto/rsa.h"
#include "protect/recordcipher.h"
#include "protect/symcipher.h"

namespace {

using guard::Bytes;

constexpr size_t kMessageKeyMaterial = 48;
constexpr size_t kRecordKeyMaterial = 16;

void DecodeKey(Bytes der, bool isPrivate) {
  guard::crypto::PKey key(nullptr, EVP_PKEY_free);
  const int status = isPrivate ? guard::crypto::ParsePrivateKey(der, key) : guard::crypto::ParsePublicKey(der, key);
  if ((status == guard::kOk) != (key != nullptr)) std::abort();
  if (key != nullptr && guard::crypto::ModulusBytes(key.get()) == 0) std::abort();
}

// A capacity a little below or above the input length, from one input byte.
long CapacityFor(uint8_t choice, size_t inputLength) {
  return std::max(0L, static_cast<long>(inputLength) + 8 - static_cast<long>(choice % 17));
}

template <typename DecryptCall>
void DecryptInto(long capacity, DecryptCall decrypt) {
  auto out = std::make_unique<unsigned char[]>(static_cast<size_t>(capacity));
  long length = capacity;
  if (decrypt(capacity == 0 ? nullptr : out.get(), &length) == 0 && (length < 0 || length > capacity)) {
    std::abort();
  }
}

// Layout: cipher type, capacity choice, 48 bytes of key material, ciphertext.
void DecryptMessage(Bytes input) {
  if (input.size() < 2 + kMessageKeyMaterial) return;
  char type = static_cast<char>(input[0] % 16);
  unsigned char material[kMessageKeyMaterial];
  std::copy_n(input.data() + 2, kMessageKeyMaterial, material);
  const Bytes body = input.subspan(2 + kMessageKeyMaterial);
  DecryptInto(CapacityFor(input[1], body.size()), [&](unsigned char* out, long* length) {
    return DecryptDES(body.data(), static_cast<long>(body.size()), material, out, length, &type, nullptr);
  });
}

// Layout: capacity choice, 16 bytes of key material, ciphertext.
void DecryptRecord(Bytes input) {
  if (input.size() < 1 + kRecordKeyMaterial) return;
  const Bytes material = input.subspan(1, kRecordKeyMaterial);
  const Bytes body = input.subspan(1 + kRecordKeyMaterial);
  DecryptInto(CapacityFor(input[0], body.size()), [&](unsigned char* out, long* length) {
    return Decrypt(body.data(), static_cast<long>(body.size()), material.data(), out, length, 128);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      DecodeKey(input, false);
      break;
    case 1:
      DecodeKey(input, true);
      break;
    case 2:
      DecryptMessage(input);
      break;
    default:
      DecryptRecord(input);
      break;
  }
  return 0;
}
