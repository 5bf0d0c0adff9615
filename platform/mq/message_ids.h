// Message and correlation ids made by the queue manager: unique across
// processes and time ("PLR ", 12 random bytes drawn once per process, and a
// counter that starts at the clock).
#pragma once

#include <cstdint>

namespace guard::mq {

void NewMessageId(uint8_t* id24);
bool IsNoneId(const uint8_t* id24);

}  // namespace guard::mq
