// The naming rules a signer of the security exchange must follow to be the
// right partner: a channel authentication ID with the opposite suffix of the
// same channel, or the cluster identities of the partner queue manager.
#pragma once

namespace guard::exits {

// The remote id must be the local one's channel with the other suffix
// (".I" against ".O"); 0, 1103 to 1106, 1082 for a missing id.
int ValidateRemoteChannelAuthID(const char* localId, const char* remoteId);

// The signer must be "<partner queue manager>.<channel>"; 0 and the partner
// queue manager (48 bytes), or 1113, 1115.
int ValidateClusterStartID(const char* signerId, const char* channelName, char* partnerQmgrName);

// The signer must be "<partner queue manager>.<channel>.<local queue
// manager>"; 0 and the partner queue manager, or 1114, 1115, 1117, 1118, 1119.
int ValidateClusterUserID(const char* signerId, const char* channelName, const char* localQmgrName,
                          char* partnerQmgrName);

}  // namespace guard::exits
