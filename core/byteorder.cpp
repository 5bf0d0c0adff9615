#include "core/byteorder.h"

#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace {

template <typename T>
T LoadHost(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void StoreHost(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

extern "C" void LongToString(void* value) {
  guard::StoreBe32(static_cast<uint8_t*>(value), LoadHost<uint32_t>(value));
}

extern "C" void StringToLong(void* bytes) {
  StoreHost(bytes, guard::LoadBe32(static_cast<const uint8_t*>(bytes)));
}

extern "C" void ShortToString(void* value) {
  guard::StoreBe16(static_cast<uint8_t*>(value), LoadHost<uint16_t>(value));
}

extern "C" void StringToShort(void* bytes) {
  StoreHost(bytes, guard::LoadBe16(static_cast<const uint8_t*>(bytes)));
}
