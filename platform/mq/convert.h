// Conversion of character message data (format MQSTR) between the coded
// character sets this queue manager knows: 367 (US-ASCII), 819 (ISO 8859-1)
// and 1208 (UTF-8).
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

// False when either set is unknown or a character has no form in the target.
bool ConvertText(MQLONG from_ccsid, MQLONG to_ccsid, Bytes in, std::vector<uint8_t>& out);

}  // namespace guard::mq
