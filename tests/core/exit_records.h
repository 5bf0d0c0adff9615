// Channel-exit records as a channel agent hands them to the exits, for tests
// of the units that the exits call.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/mq/mqi.h"

namespace guard::testing {

inline MQCXP ExitParms(MQLONG exitId, MQLONG exitReason) {
  MQCXP parms{};
  parms.ExitId = exitId;
  parms.ExitReason = exitReason;
  return parms;
}

// A channel definition with the channel name blank-padded and the security
// user data taken as it stands (padded with blanks).
inline MQCD ChannelDefinition(const std::string& name, const std::string& userData) {
  MQCD definition{};
  std::memset(definition.ChannelName, ' ', sizeof definition.ChannelName);
  std::memcpy(definition.ChannelName, name.data(), std::min(name.size(), sizeof definition.ChannelName));
  std::memset(definition.SecurityUserData, ' ', sizeof definition.SecurityUserData);
  std::memcpy(definition.SecurityUserData, userData.data(),
              std::min(userData.size(), sizeof definition.SecurityUserData));
  return definition;
}

}  // namespace guard::testing
