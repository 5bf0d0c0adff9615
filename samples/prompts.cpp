#include "samples/prompts.h"

#include "core/console.h"
#include "core/log.h"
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

void DescribeRequest(int action, const char* file, const char* userId, const char* destId, Wording wording) {
  const bool capitalised = wording == Wording::kCapitalised;
  const char* left = "<";
  const char* right = ">";
  switch (action) {
    case kEncrypt: LogFormat("\nSeal message in <%s> for <%s>", file, destId); break;
    case kEncryptParts:
      LogFormat("\nEncrypt ranges (left=%s, right=%s) in <%s> for <%s>", left, right, file, destId);
      break;
    case kSign: LogFormat("\nSign message in <%s> for <%s>", file, userId); break;
    case kGet: LogFormat("\nGet message, save in <%s>", file); break;
    case kEncryptThenSign:
      LogFormat("\nSeal then %s message in <%s> for user:<%s> destination:<%s>", capitalised ? "Sign" : "sign", file,
                userId, destId);
      break;
    case kEncryptPartsThenSign:
      LogFormat("\nEncrypt ranges (left=%s, right=%s) in <%s> then sign for user:<%s> destination:<%s>", left, right,
                file, userId, destId);
      break;
    case kSignThenEncrypt:
      LogFormat("\nSign then %s message in <%s> for user:<%s> destination:<%s>", capitalised ? "Seal" : "seal", file,
                userId, destId);
      break;
    case kSignThenEncryptParts:
      LogFormat("\nSign then encrypt ranges (left=%s, right=%s) in <%s> for user:<%s> destination:<%s>", left, right,
                file, userId, destId);
      break;
    case kEncryptAtOffsets: LogFormat("\nEncrypt at offsets in <%s> for <%s>", file, destId); break;
    case kEncryptAtOffsetsThenSign:
      LogFormat("\nEncrypt at offsets in <%s> then sign for user:<%s> destination:<%s>", file, userId, destId);
      break;
    case kSignThenEncryptAtOffsets:
      LogFormat("\nSign then encrypt at offsets in <%s> for user:<%s> destination:<%s>", file, userId, destId);
      break;
    default: break;
  }
}

}  // namespace guard::samples
