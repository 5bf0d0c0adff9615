// Export messages put on a queue of another system (plr_adm only: the
// client build has no queue export).
#pragma once

#include <string_view>

#include "keystore/database_key.h"

namespace guard::admin {

// Actions 8 and 9: the given user, or users chosen from a list, put as one
// signed export message with the "NODE" anchor to `qName` at `qmgrName`,
// through the queue manager `localQmgr` (empty: the default one).
int UsersToMQ(int action, std::string_view userID, std::string_view qName, std::string_view localQmgr,
              std::string_view qmgrName, const uint8_t databaseKey[kDatabaseKeySize]);

// Connects to `localQmgr`, puts one message to `rQueue` at `qmgrName` with
// the user identifier "mqm" set, and disconnects. The put's reason code when
// the put failed, else the reason of the last connection call.
int Put1Message(const uint8_t* oMsg, long oLen, std::string_view rQueue, std::string_view qmgrName,
                std::string_view localQmgr);

}  // namespace guard::admin
