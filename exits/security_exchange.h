// The channel security exchange: four security messages, each signed by its
// sender and from the second on enveloped for the partner, by which the two
// ends of a channel prove who they are. The end that MQ starts with INIT_SEC
// is the initiator, the other the responder. The partner identity becomes
// the channel's (remoteUserID) only once the partner has returned the random
// number that only its private key could read; any failure clears it.
#pragma once

#include "area/data_area.h"
#include "exits/exit_args.h"

namespace guard::exits {

// INIT_SEC: message 1 into the exit buffer, ExitResponse -3.
void StartExchange(const ExitArgs& a, PLRDAT& area);
// SEC_MSG: checks the partner's message and answers it (-3 or -4), ends the
// exchange (0), or closes the channel with the status in ExitResponse.
void ReceiveSecurityMessage(const ExitArgs& a, PLRDAT& area);

}  // namespace guard::exits
