#include "platform/mq/call_outcome.h"

#include <new>

namespace guard::mq {

MQLONG CompletionFor(MQLONG reason) {
  switch (reason) {
    case MQRC_NONE:
      return MQCC_OK;
    case MQRC_ALREADY_CONNECTED:
    case MQRC_TRUNCATED_MSG_ACCEPTED:
    case MQRC_NOT_CONVERTED:
    case MQRC_CONVERTED_MSG_TOO_BIG:
    case MQRC_PRIORITY_EXCEEDS_MAXIMUM:
    case MQRC_INT_ATTR_COUNT_TOO_SMALL:
    case MQRC_CHAR_ATTRS_TOO_SHORT:
      return MQCC_WARNING;
    default:
      return MQCC_FAILED;
  }
}

void RunCall(PMQLONG pCompCode, PMQLONG pReason, const std::function<MQLONG()>& body) {
  MQLONG reason;
  try {
    reason = body();
  } catch (const std::bad_alloc&) {
    reason = MQRC_STORAGE_NOT_AVAILABLE;
  } catch (...) {
    reason = MQRC_UNEXPECTED_ERROR;
  }
  if (pCompCode != nullptr) *pCompCode = CompletionFor(reason);
  if (pReason != nullptr) *pReason = reason;
}

}  // namespace guard::mq
