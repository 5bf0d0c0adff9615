// Opening objects: resolving a queue name (and a queue manager name) to the
// local queue that is read or written, through remote definitions and
// transmission queues.
#pragma once

#include "platform/mq/connection.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

// Checks the descriptor and options and resolves the object; 0 or a reason.
MQLONG ResolveObject(Connection& conn, const MQOD& od, MQLONG options, OpenObject& out);

}  // namespace guard::mq
