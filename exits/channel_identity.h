// The local identities of a channel end, each a local user with a private
// key: the channel authentication ID (channel name and ".I", else ".O"), the
// cluster start ID (queue manager "." channel) and the cluster user IDs
// (local queue manager "." channel "." partner queue manager); and the
// partner identity as the channel's MCA user identifier.
#pragma once

#include <string_view>

#include "area/data_area.h"
#include "keystore/protocol.h"
#include "keystore/records.h"
#include "platform/mq/mqi.h"

namespace guard::exits {

// Names are read from their channel-definition fields: a channel name up to
// its first blank within 20 characters, a queue manager name within 48.
int GetChannelAuthID(const char* channelName, char* identity);
int GetClusterStartID(const char* qmgrName, const char* channelName, char* identity);
int GetClusterUserIDs(const char* localQmgrName, const char* partnerQmgrName, const char* channelName,
                      char* localIdentity, char* partnerIdentity);

// The record of a user that exists under exactly this id and holds a private
// key; 1537 otherwise, or the lookup's failure. The record is cleared on any
// failure.
int RetrieveUnrevokedLocalUser(std::string_view userId, UREC& user, CLN_HND handle);

// Makes `id` the channel's MCA user identifier: the long form (from version
// 6 of the definition, at most 64 characters) and the short form (its first
// 12 characters; before version 6 the id must fit them). The original is
// saved the first time, for RestoreMCAUserIdentifier. 0, 1082 for an empty
// id, 1129 for one too long, 1025.
int SetMCAUserIdentifier(MQCD& cd, PLRDAT& area, std::string_view id);
// Whether the channel runs as its partner: a server connection under the
// channel-security setting.
bool RunsAsPartner(const MQCD& cd, const PLRDAT& area);

// Puts back what SetMCAUserIdentifier replaced, if anything.
void RestoreMCAUserIdentifier(MQCD& cd, PLRDAT& area);

}  // namespace guard::exits
