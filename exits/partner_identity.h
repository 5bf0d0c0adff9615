// The naming rules a signer of the security exchange must follow to be the
// right partner: a channel authentication ID with the opposite suffix of the
// same channel, or the cluster identities of the partner queue manager.
#pragma once

#include <string_view>

namespace guard::exits {

// The setting that lists the partner ids this system's security exits
// accept, separated by commas or blanks; unset, any user of the database.
inline constexpr char kChannelPartnersSetting[] = "PELORINE_CHANNEL_PARTNERS";

// Whether `id` may be a channel's partner: named in the list, or any id when
// there is no list. A list that is set but empty accepts no one.
bool IsAcceptedPartner(std::string_view id);
// Whether the list is set and names `id`: what it takes for an end to accept
// its own identity at the other end.
bool ListsPartner(std::string_view id);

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
