#include "samples/prompts.h"

#include "core/console.h"
#include "samples/sample_args.h"

namespace guard::samples {
namespace {

bool NeedsSigner(int action) { return action != kEncrypt && action != kEncryptParts && action != kEncryptAtOffsets; }
bool NeedsDestination(int action) { return action != kSign && action != kGet; }

}  // namespace

int PromptIds(int action, char* userId, char* password, char* destId) {
  if (NeedsSigner(action)) {
    if (int rc = GetUserID("User ID: ", userId, kIdSize); rc != 0) return rc;
    if (int rc = EnterPassword("Password: ", password, kIdSize); rc != 0) return rc;
  }
  if (NeedsDestination(action)) return GetUserID("Dest ID: ", destId, kIdSize);
  return 0;
}

}  // namespace guard::samples
