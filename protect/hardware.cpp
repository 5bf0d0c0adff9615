#include "protect/hardware.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"

namespace guard::protect {
namespace {

constexpr unsigned char kInitialised = 8;

cryptoCP crypto_data;
std::once_flag descriptor_once;

int InitialiseDescriptor() {
  std::memset(&crypto_data, 0, sizeof crypto_data);
  crypto_data.Crypto_Init = kInitialised;
  const char* value = guard::Setting("PELORINE_HARDWARE_ENABLED");
  if (value == nullptr) return 0;
  const size_t length = strnlen(value, sizeof crypto_data.Crypto_Hw_Enabled - 1);
  for (size_t i = 0; i < length; ++i) {
    crypto_data.Crypto_Hw_Enabled[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(value[i])));
  }
  return std::strncmp(crypto_data.Crypto_Hw_Enabled, "NONE", 4) == 0 ? kHardwareNotRequested : kHardwareNotSupported;
}

}  // namespace
}  // namespace guard::protect

extern "C" {

int CCPOpen(long* reason, cryptoCP** pcrypto_p) {
  using namespace guard::protect;
  if (reason != nullptr) *reason = 0;
  if (pcrypto_p == nullptr) return guard::kBadCryptoDescriptor;
  *pcrypto_p = &crypto_data;
  int status = guard::kHardwareNotRequested;
  std::call_once(descriptor_once, [&] { status = InitialiseDescriptor(); });
  return status;
}

int CCA_Install(const char*, cryptoCP** ppCryptoCP) {
  if (ppCryptoCP == nullptr) {
    guard::LogFormat("CCA_Install: Invalid input parameter - ppCryptoCP\n");
    return -1;
  }
  long reason = 0;
  const int rc = CCPOpen(&reason, ppCryptoCP);
  if (rc == guard::kHardwareNotRequested) return -1;
  if (rc != 0) {
    guard::LogFormat("CCA_Install: CCPOpen failed with (%s), reason(%ld)\n", ErrorMsg(rc), reason);
  } else {
    guard::LogFormat("CCA_Install: CCA Service not available.\n");
  }
  return -1;
}
}
