// Waiting for messages: puts made in this process wake waiters at once;
// puts made by other processes are seen by polling the store at a short,
// growing interval.
#pragma once

#include <atomic>
#include <functional>

#include "platform/mq/mqi.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

// Tells this process's waiters that a queue changed.
void AnnounceChange();

// Calls `attempt` until it returns something other than `none`, the wait of
// `wait_ms` milliseconds (MQWI_UNLIMITED: no limit) has passed, or `stop`
// is set; then returns the last result.
PLR_MQ_API MQLONG RetryWhile(MQLONG none, MQLONG wait_ms, const std::function<MQLONG()>& attempt,
                             const std::atomic<bool>* stop = nullptr);

}  // namespace guard::mq
