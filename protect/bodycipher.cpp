#include "protect/bodycipher.h"

#include "protect/hardware.h"
#include "protect/symcipher.h"

namespace guard {
namespace {

// The hardware descriptor the cipher calls take; it has no effect here.
// CCPOpen gives every call of the process the same one: it is asked once.
cryptoCP* Hardware() {
  static cryptoCP* const descriptor = [] {
    long reason = 0;
    cryptoCP* opened = nullptr;
    CCPOpen(&reason, &opened);
    return opened;
  }();
  return descriptor;
}

}  // namespace

int KeyLengthOf(int8_t type) { return protect::KeyLengthOfType(type); }

int EncryptBody(Bytes in, uint8_t* key, int& keyLen, int8_t type, uint8_t* out, long& outLen) {
  char cipher = static_cast<char>(type);
  return EncryptDES(in.data(), static_cast<long>(in.size()), key, &keyLen, out, &outLen, &cipher, Hardware());
}

int DecryptBody(Bytes in, uint8_t* key, int8_t type, uint8_t* out, long& outLen) {
  char cipher = static_cast<char>(type);
  return DecryptDES(in.data(), static_cast<long>(in.size()), key, out, &outLen, &cipher, Hardware());
}

int EncryptRange(Bytes in, uint8_t* key, int8_t type, uint8_t* out, long& outLen) {
  return EncryptWithDESKey(in.data(), static_cast<long>(in.size()), key, out, &outLen, static_cast<char>(type));
}

}  // namespace guard
