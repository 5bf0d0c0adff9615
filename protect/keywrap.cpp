#include "protect/keywrap.h"

#include <atomic>

#include "protect/rsa.h"

namespace guard {
namespace {

std::atomic<long> g_operations{0};

}  // namespace

int WrapKey(Bytes key, Bytes rsaKey, KeyWrapMode mode, uint8_t* out, long* outLen, int modulusSize) {
  CountRsaOperation();
  return RSAEncrypt(key.data(), static_cast<long>(key.size()), rsaKey.data(), static_cast<int>(rsaKey.size()), out,
                    outLen, static_cast<unsigned short>(modulusSize), mode);
}

int UnwrapKey(Bytes wrapped, Bytes rsaKey, KeyWrapMode mode, uint8_t* out, long* outLen, int modulusSize) {
  CountRsaOperation();
  // RSADecrypt takes 1 for the public key and anything else for the private one.
  return RSADecrypt(wrapped.data(), static_cast<long>(wrapped.size()), rsaKey.data(), static_cast<int>(rsaKey.size()),
                    out, outLen, static_cast<unsigned short>(modulusSize), mode == kWithPrivateKey ? 1 : 0);
}

void CountRsaOperation() { g_operations.fetch_add(1, std::memory_order_relaxed); }

long RsaOperationsMade() { return g_operations.load(std::memory_order_relaxed); }

}  // namespace guard
