// Wire forms of the MQ records that leave the caller's memory: the message
// descriptor kept with every stored message, the transmission-queue header
// in front of messages bound for another queue manager, and the trigger
// messages. Fields in declaration order, no padding. Numbers are big-endian
// in the descriptor kept with a stored message; the transmission header
// (with its descriptor) and the trigger message hold them in this queue
// manager's native encoding (MQENC_NATIVE), where exits and triggered
// programs read them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <string_view>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

inline constexpr size_t kMdWireSize = 364;
inline constexpr size_t kMd1WireSize = 324;
inline constexpr size_t kXqhWireSize = 428;
inline constexpr size_t kTmWireSize = 684;
inline constexpr size_t kTmc2Size = 732;
inline constexpr size_t kGmoWireSize = 100;
inline constexpr size_t kPmoWireSize = 128;
inline constexpr size_t kOdWireSize = 168;
static_assert(sizeof(MQGMO) == kGmoWireSize && sizeof(MQPMO) == kPmoWireSize && sizeof(MQOD) == kOdWireSize,
              "the options and object records have no padding");

// The full (version 2) descriptor.
bool WriteMd(ByteWriter& out, const MQMD& md);
bool ReadMd(ByteReader& in, MQMD& md);

// The get and put options and the object descriptor, whole (fields of every
// version), big-endian, as a client hands them to its server.
bool WriteGmo(ByteWriter& out, const MQGMO& gmo);
bool ReadGmo(ByteReader& in, MQGMO& gmo);
bool WritePmo(ByteWriter& out, const MQPMO& pmo);
bool ReadPmo(ByteReader& in, MQPMO& pmo);
bool WriteOd(ByteWriter& out, const MQOD& od);
bool ReadOd(ByteReader& in, MQOD& od);

// The header with its version-1 descriptor; reading checks StrucId "XQH ".
bool WriteXqh(ByteWriter& out, const MQXQH& xqh);
bool ReadXqh(ByteReader& in, MQXQH& xqh);

// The trigger message; reading checks StrucId "TM  ".
bool WriteTm(ByteWriter& out, const MQTM& tm);
bool ReadTm(ByteReader& in, MQTM& tm);

// The character trigger message handed to a triggered program.
bool WriteTmc2(ByteWriter& out, const MQTMC2& tmc);
MQTMC2 MakeTmc2(const MQTM& tm, std::string_view qmgr_name);

// Copies one fixed field (an array or a number); true, to chain in visits.
inline constexpr auto CopyField = [](auto& to, const auto& from) {
  if constexpr (std::is_array_v<std::remove_reference_t<decltype(to)>>) {
    std::copy(std::begin(from), std::end(from), std::begin(to));
  } else {
    to = from;
  }
  return true;
};

// Calls f(a.field, b.field) for each identity and origin context field of
// two descriptors (of either form).
template <typename A, typename B, typename F>
bool ForContextFields(A& a, B& b, F f) {
  return f(a.UserIdentifier, b.UserIdentifier) && f(a.AccountingToken, b.AccountingToken) &&
         f(a.ApplIdentityData, b.ApplIdentityData) && f(a.PutApplType, b.PutApplType) &&
         f(a.PutApplName, b.PutApplName) && f(a.PutDate, b.PutDate) && f(a.PutTime, b.PutTime) &&
         f(a.ApplOriginData, b.ApplOriginData);
}

// The version-1 part of a descriptor, for the transmission-queue header.
MQMD1 ToMd1(const MQMD& md);
// Writes only the version-1 fields of `to` (a caller's version-1 record may
// be no longer than that).
void SetVersion1Fields(MQMD& to, const MQMD& from);
// A full descriptor from a version-1 one (version-2 fields at their defaults).
MQMD FromMd1(const MQMD1& md1);

}  // namespace guard::mq
