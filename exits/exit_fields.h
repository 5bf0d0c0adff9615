// The fields of the channel-exit records that the exits read and write: the
// names in the channel definition, and the transmission header in front of
// every message a message exit sees.
#pragma once

#include <cstddef>
#include <string>

#include "platform/mq/mqi.h"

namespace guard::exits {

// A name field of the channel definition as the exits use it: up to its
// first blank (or NUL) within the field.
std::string NameOf(const char* field, size_t width);

template <size_t N>
std::string NameOf(const char (&field)[N]) {
  return NameOf(field, N);
}

inline std::string ChannelNameOf(const MQCD& cd) { return NameOf(cd.ChannelName); }

// The transmission header: where the fields the message exit touches lie.
inline constexpr size_t kXqhSize = sizeof(MQXQH);
inline constexpr size_t kRemoteQNameOffset = offsetof(MQXQH, RemoteQName);
inline constexpr size_t kReportOffset = offsetof(MQXQH, MsgDesc) + offsetof(MQMD1, Report);
inline constexpr size_t kFormatOffset = offsetof(MQXQH, MsgDesc) + offsetof(MQMD1, Format);
inline constexpr size_t kUserIdentifierOffset = offsetof(MQXQH, MsgDesc) + offsetof(MQMD1, UserIdentifier);
inline constexpr size_t kFormatSize = sizeof(MQMD1::Format);
inline constexpr size_t kUserIdentifierSize = sizeof(MQMD1::UserIdentifier);
static_assert(kXqhSize == 428 && kRemoteQNameOffset == 8 && kReportOffset == 112 && kFormatOffset == 136 &&
              kUserIdentifierOffset == 300);

// Channel types by the side of the channel they are on.
bool IsSendingChannel(MQLONG type);
bool IsReceivingChannel(MQLONG type);

}  // namespace guard::exits
