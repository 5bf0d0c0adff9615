// Builders that close a protected message: they append the wrapped key or
// signature block (unless it fits the trailer), the recipient sections and
// the 208-byte trailer. Lengths follow the in/out convention: capacity in,
// length written (or needed, with 1030) out.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/certs/certc.h"
#include "protect/cert_options.h"
#include "protect/trailer.h"

extern "C" {

// Type 256: copies the message to `out_msg` and appends the signature block
// (unless it is 100 bytes long; with HMAC signing the block is the wrapped
// HMAC key and `HMAC` goes into the trailer), the certificate area and the
// trailer. `out_len` is the length written, or with 1030 the length needed.
int BuildSignTr(int32_t appID, const char* user_id, const unsigned char* msg, long msg_len,
                const unsigned char* sign_b, long sign_blen, unsigned char* out_msg, long* out_len,
                unsigned char encoding, unsigned char signingAlgorithm, const CERT_OPTIONS* certOptions,
                CERTC_CTX ctx, const unsigned char* HMAC, long HMACLen);

// Type 257 behind the ciphertext already in `msg`. On 1030 `msgLen` grows by
// the length still needed (the key when it goes outside the trailer, and the
// trailer itself).
int BuildEncryptTr(int32_t appID, const char* user_id, unsigned char* msg, long* msgLen, long msgSize,
                   const unsigned char* key, long keyLen, unsigned char encoding, const char* symEncrypt);

// Type 259 behind the payload and the range table already in `msg`.
int BuildRangeTr(int32_t appID, const char* user_id, unsigned char* msg, long* msgLen, long msgSize,
                 const unsigned char* key, long keyLen, unsigned char encoding, const char* symEncrypt,
                 short nRanges);

// Type 260 behind the recipient sections; `user_id` is the pattern or list the
// sender named. `msgLen` grows by 208 also on 1030.
int BuildClusterTr(int32_t appID, const char* user_id, unsigned char* msg, long* msgLen, long msgSize,
                   long nDestinationIDs, short nRanges, unsigned char encoding, const char* symEncrypt);

// Type 258: copies the message to `out_msg` and appends a no-action trailer.
// `out_len` is msg_len + 208 also on 1030.
int BuildVoidTr(int32_t appID, const char* user_id, const unsigned char* msg, long msg_len, unsigned char* out_msg,
                long* out_len, unsigned char encoding);

}  // extern "C"

namespace guard {

// The common part of every trailer this system writes: anchor, version 5,
// type, length 208, the local CCSID, character-set and source codes.
TRAILER NewTrailer(int32_t appID, int32_t type, uint8_t encoding);

// Appends the 208 wire bytes of `tr` at `at`.
void AppendTrailer(const TRAILER& tr, uint8_t* at);

// Records the message's MQ format (8 characters) in the full trailer that
// ends `message`; 0, the status of VerifyTrailer, or 1031 for a message
// shorter than a full trailer.
int SetTrailerMdFormat(MutableBytes message, const char* format);

// Lengths beyond what a 32-bit length field can carry are reported as its maximum.
long ClampLength(int64_t len);

// The recipient sections of one message while they are collected.
struct ClusterPrefixArea {
  std::vector<uint8_t> sections;
  long currentPrefix = 0;
};

// Called once per recipient, in order, with the same numPrefixes: appends the
// recipient's key when it is not 100 bytes long and records its section; at
// the last recipient appends all sections. On 1030 the area is released.
int BuildClusterPrefix(const char* user_id, uint8_t* msg, long* msgLen, long msgSize, const uint8_t* key,
                       long keyLen, long numPrefixes, ClusterPrefixArea& area);

}  // namespace guard
