#include "protect/revocation.h"

#include "core/log.h"
#include "core/status.h"

namespace guard {
namespace {

// No checker installed: whether a key is revoked cannot be told, so none
// is used.
class NoChecker final : public RevocationChecker {
 public:
  int CheckRegistered(const char* user_id) override { return Refused(user_id); }
  int CheckUser(const char* user_id) override { return Refused(user_id); }
  int CheckEmbeddedChain(Bytes, Bytes) override { return Refused("(embedded chain)"); }

 private:
  static int Refused(const char* what) {
    LogFormat("Revocation of <%s> cannot be checked: no revocation checker is installed.\n",
              what != nullptr ? what : "");
    return kOcspUnknown;
  }
};

NoChecker g_none;
// Set while the library loads, before any thread protects a message.
RevocationChecker* g_checker = &g_none;

}  // namespace

RevocationChecker& Revocation() { return *g_checker; }

void SetDefaultRevocationChecker(RevocationChecker* checker) { g_checker = checker ? checker : &g_none; }

int RevocationOutcome(int result, const char* operation, const char* user_id) {
  if (result == kOk || result == kOcspNoAnswer) return kOk;
  if (result == kOcspRevoked || result == kOcspUnknown)
    LogFormat("%s for userid: %s failed.  Key revoked.\n", operation, user_id);
  return result;
}

}  // namespace guard
