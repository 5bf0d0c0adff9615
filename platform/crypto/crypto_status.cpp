#include "platform/crypto/crypto_status.h"

namespace guard::crypto {

// The one table of toolkit codes; the switch keeps it complete.
int StatusOf(Fault fault) {
  switch (fault) {
    case Fault::kAlgorithmParameters: return 513;
    case Fault::kNoMemory: return 518;
    case Fault::kLibraryFailure: return 520;
    case Fault::kBadPadding: return 524;
    case Fault::kInputLength: return 525;
    case Fault::kKeyEncoding: return 527;
    case Fault::kKeyLength: return 528;
    case Fault::kModulusLength: return 533;
    case Fault::kNotSupported: return 535;
    case Fault::kOutputCapacity: return 536;
    case Fault::kSignatureMismatch: return 540;
    case Fault::kNullArgument: return 548;
    case Fault::kRandomSource: return 551;
  }
  return 520;
}

}  // namespace guard::crypto
