// The send and receive exits of client channels (client connection and
// server connection): they protect the message data of every outgoing
// transmission segment that carries a message and check it on every
// incoming one, with the same letters at both ends. The first 10 bytes of a
// segment, its header, stay in the clear.
#pragma once

#include "area/data_area.h"
#include "exits/exit_args.h"

namespace guard::exits {

// The room a send exit asks MQ to keep free in each segment for what its
// steps add: 464 bytes for each A, E or H among the letters (any case, at
// least one) and 16, and for each A that embeds certificates their room too.
MQLONG ReservedSpace(const MQCXP& cxp, const PLRDAT& area);

// Send_Exit at XMIT: protects the segment, or refuses it (never truncates)
// when the protected segment would be longer than the channel allows.
void ProtectSegment(const ExitArgs& a);
// Rec_Exit at XMIT: checks and removes the protection of the segment.
void CheckSegment(const ExitArgs& a);

}  // namespace guard::exits
