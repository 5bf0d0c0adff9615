// What binds each security message to its channel and its direction. The
// record keeps its 40 bytes: where a random number field carries nothing of
// its own, or carries a number that the partner returns, it holds instead a
// value made under that number from the channel's name, the side of the end
// that signs the message and the message's number. An end that took its own
// partner's message for another channel's (a relay passing the messages of
// two channels between them), or its own message for its partner's, finds
// the value wrong.
#pragma once

#include <cstddef>

#include "platform/mq/mqi.h"

namespace guard::exits {

inline constexpr size_t kBindingSize = 16;

// The side of a channel an end is on: the end that sends the channel's
// messages (a sender, server or cluster sender) or a client's calls (a
// client connection), or the end that receives them.
enum class ChannelSide : char { kSending = 'S', kReceiving = 'R' };

ChannelSide SideOf(MQLONG channelType);
ChannelSide OtherSide(ChannelSide side);

// The value for message `number` of the channel that `cd` names, signed by
// an end on `signer`'s side, under `random` (16 bytes; NULL: none yet) into
// the 16 bytes at `out`; 0 or a toolkit status.
int BindMessage(const MQCD& cd, ChannelSide signer, int number, const unsigned char* random, unsigned char* out);

// Whether `value` is what the partner of this end (`cd`) must have bound
// message `number` with; `random` as above.
bool IsBoundByPartner(const MQCD& cd, int number, const unsigned char* random, const unsigned char* value);

}  // namespace guard::exits
