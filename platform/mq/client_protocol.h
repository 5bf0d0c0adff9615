// The MQI calls between a client and its server-connection end: one request
// record per call and one reply record, each carried in the transmission
// segments of the client channel (segment type: the call's; a reply's has
// kReplyBit set). Fixed-width big-endian fields; a record the caller passed
// no pointer for travels as absent, so that the server's MQI gives the
// reason a local call gives. Every reply starts with the completion code and
// the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

// The segment types of MQ's own client protocol, so that send and receive
// exits find the message data where they look for it: a put (0x86), a put1
// (0x87) and a get's reply (0x95).
enum ClientCall : uint8_t {
  kCallConnect = 0x81,
  kCallDisconnect = 0x82,
  kCallOpen = 0x83,
  kCallClose = 0x84,
  kCallGet = 0x85,
  kCallPut = 0x86,
  kCallPut1 = 0x87,
  kCallInquire = 0x89,
  // MQCMIT and MQBACK: the unit of work of the server's connection. No
  // request record; the reply is the outcome.
  kCallCommit = 0x8A,
  kCallBackout = 0x8B,
  // The client has the message its last get took: the server removes it
  // for good. No reply.
  kCallConfirm = 0x8F,
};
inline constexpr uint8_t kReplyBit = 0x10;

// The most an inquiry carries: selectors, integer attributes and character
// attributes (48 characters each).
inline constexpr MQLONG kMaxInquirySelectors = 256;
inline constexpr size_t kMaxInquiryChars = kMaxInquirySelectors * MQ_Q_NAME_LENGTH;

struct Outcome {
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
};

struct ConnectReply {
  Outcome outcome;
  std::string qmgr;
};

struct OpenRequest {
  std::optional<MQOD> od;
  MQLONG options = 0;
  bool hobj_given = true;
};

struct HandleReply {  // MQOPEN and MQCLOSE
  Outcome outcome;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
};

struct CloseRequest {
  std::optional<MQHOBJ> hobj;
  MQLONG options = 0;
};

struct GetRequest {
  MQHOBJ hobj = 0;
  std::optional<MQMD> md;
  std::optional<MQGMO> gmo;
  MQLONG buffer_length = 0;
  bool buffer_given = true;
  std::optional<MQLONG> data_length;  // the caller's, left alone by a get that finds nothing
};

struct GetReply {
  Outcome outcome;
  MQMD md;
  MQGMO gmo;
  MQLONG data_length = 0;
  bool held = false;           // the client confirms that it has the message
  std::vector<uint8_t> data;   // what the get copied into the buffer
};

struct PutRequest {  // MQPUT, and MQPUT1 with the object descriptor
  MQHOBJ hobj = 0;
  std::optional<MQOD> od;
  std::optional<MQMD> md;
  std::optional<MQPMO> pmo;
  MQLONG buffer_length = 0;
  std::optional<std::vector<uint8_t>> data;  // buffer_length bytes when given and not negative
};

struct PutReply {
  Outcome outcome;
  MQMD md;
  MQPMO pmo;
};

// The arrays travel with what the caller's arrays hold, so that what the
// inquiry leaves alone comes back unchanged.
struct InquireRequest {
  MQHOBJ hobj = 0;
  MQLONG selector_count = 0;
  std::optional<std::vector<MQLONG>> selectors;  // selector_count of them when 0..256
  MQLONG int_count = 0;
  std::optional<std::vector<MQLONG>> ints;  // int_count of them, at most 256
  MQLONG char_length = 0;
  std::optional<std::vector<uint8_t>> chars;  // char_length bytes, at most kMaxInquiryChars
};

struct InquireReply {
  Outcome outcome;
  std::vector<MQLONG> ints;
  std::vector<uint8_t> chars;
};

// How many elements of a caller's array of `count` travel (none when the
// count is out of range for the call to read them).
size_t SelectorsCarried(MQLONG count);
size_t IntsCarried(MQLONG count);
size_t CharsCarried(MQLONG length);

std::vector<uint8_t> Encode(const Outcome& r);
std::vector<uint8_t> Encode(const ConnectReply& r);
std::vector<uint8_t> Encode(const OpenRequest& r);
std::vector<uint8_t> Encode(const HandleReply& r);
std::vector<uint8_t> Encode(const CloseRequest& r);
std::vector<uint8_t> Encode(const GetRequest& r);
std::vector<uint8_t> Encode(const GetReply& r);
std::vector<uint8_t> Encode(const PutRequest& r);
std::vector<uint8_t> Encode(const PutReply& r);
std::vector<uint8_t> Encode(const InquireRequest& r);
std::vector<uint8_t> Encode(const InquireReply& r);

// False unless the bytes are exactly one well-formed record.
bool Decode(Bytes in, Outcome& r);
bool Decode(Bytes in, ConnectReply& r);
bool Decode(Bytes in, OpenRequest& r);
bool Decode(Bytes in, HandleReply& r);
bool Decode(Bytes in, CloseRequest& r);
bool Decode(Bytes in, GetRequest& r);
bool Decode(Bytes in, GetReply& r);
bool Decode(Bytes in, PutRequest& r);
bool Decode(Bytes in, PutReply& r);
bool Decode(Bytes in, InquireRequest& r);
bool Decode(Bytes in, InquireReply& r);

}  // namespace guard::mq
