#include "protect/revocation.h"

#include "core/log.h"
#include "core/status.h"

namespace guard {
namespace {

// OCSP checking off: nothing is asked, every key passes.
class NoCheckInForce final : public RevocationChecker {
 public:
  int CheckUser(const char*) override { return kOk; }
  int CheckEmbeddedChain(Bytes, Bytes) override { return kOk; }
};

NoCheckInForce g_noCheck;
// Set while the library loads, before any thread protects a message.
RevocationChecker* g_default = &g_noCheck;
RevocationChecker* g_checker = &g_noCheck;

}  // namespace

RevocationChecker& Revocation() { return *g_checker; }

void SetRevocationChecker(RevocationChecker* checker) { g_checker = checker ? checker : g_default; }

void SetDefaultRevocationChecker(RevocationChecker* checker) {
  g_default = checker ? checker : &g_noCheck;
  g_checker = g_default;
}

int RevocationOutcome(int result, const char* operation, const char* user_id) {
  if (result == kOk || result == kOcspNoAnswer) return kOk;
  if (result == kOcspRevoked || result == kOcspUnknown)
    LogFormat("%s for userid: %s failed.  Key revoked.\n", operation, user_id);
  return result;
}

}  // namespace guard
