// Turning a multi-recipient message into the form for one of its recipients.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "protect/trailer.h"

namespace guard {

// `message` is the whole received type-260 message (trailer included) and
// `tr` its host trailer. Finds the receiver's recipient section (the last
// one naming it wins) and writes into `body` the payload followed by the
// receiver's wrapped key when that lies outside its section; `tr` becomes the
// matching type-257 or type-259 trailer. The received bytes are never moved.
// 1537 when the receiver is not among the recipients or no receiver is given,
// 1031 when a section or key lies outside the message.
int ConvertClusterTrailer(const char* user_id, Bytes message, TRAILER& tr, std::vector<uint8_t>& body);

}  // namespace guard
