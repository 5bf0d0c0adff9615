// The security message of the channel security exchange: a 40-byte record
// (numbers big-endian) that each end protects for its partner. A message
// arrives untrusted: only a record of exactly 40 bytes is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

extern "C" {

typedef struct tagPLRSECMSG {
  MQLONG Version;                   // 2 when sent; any value accepted
  MQLONG SecMsgSeqNo;               // 1 to 4
  unsigned char RandomNumber1[16];  // the responder's, from message 2 on
  unsigned char RandomNumber2[16];  // the initiator's, from message 3 on
} PLRSECMSG, *PPLRSECMSG;

}  // extern "C"

namespace guard::exits {

inline constexpr size_t kSecMsgSize = 40;
inline constexpr size_t kRandomNumberSize = 16;
static_assert(sizeof(PLRSECMSG) == kSecMsgSize && offsetof(PLRSECMSG, SecMsgSeqNo) == 4 &&
              offsetof(PLRSECMSG, RandomNumber1) == 8 && offsetof(PLRSECMSG, RandomNumber2) == 24);

inline constexpr MQLONG kSecMsgVersion = 2;

// Partner versions, from the outermost trailer of the partner's messages:
// signed outermost ("EA") or enveloped outermost ("AE").
inline constexpr long kPartnerSignsOutside = 1;
inline constexpr long kPartnerEnvelopesOutside = 2;

// The record in `wire`: 0, or 1064 when `wire` is not exactly 40 bytes.
int ReadSecMsg(Bytes wire, PLRSECMSG& msg);
// The record into `out`: false unless `out` holds exactly 40 bytes.
bool WriteSecMsg(const PLRSECMSG& msg, MutableBytes out);

// The partner version that a protected security message shows by its
// outermost "NODE" trailer; 0, or the trailer reader's status.
int PartnerVersionOf(Bytes message, long& version);

}  // namespace guard::exits
