// The security exchange between two channel ends in this process, carried
// as the channel agent carries it, and a scripted partner that makes its
// security messages itself with the "NODE" protection calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mq/mqi.h"
#include "tests/exits/channel_end.h"

namespace guard::testing {

// What passed: each end's last response and the security messages sent,
// first the initiator's message 1.
struct ExchangeRun {
  MQLONG initiator = MQXCC_OK;
  MQLONG responder = MQXCC_OK;
  std::vector<std::vector<uint8_t>> sent;
};

// INIT_SEC at the initiator, then each message sent goes to the other end;
// when an end answers 0 the other gets an empty message, as from a partner
// that has finished.
ExchangeRun RunExchange(ChannelEnd& initiatorEnd, ChannelEnd::Exit& initiator, ChannelEnd& responderEnd,
                        ChannelEnd::Exit& responder);

// The 40 bytes of a security message (or `size` bytes, cut or padded with
// zeros), big-endian as on the wire.
std::vector<uint8_t> SecurityRecord(int32_t sequence, const std::vector<uint8_t>& random1 = {},
                                    const std::vector<uint8_t>& random2 = {}, size_t size = 40);

// `record` protected left to right by `letters` ('A' signs as `signer`, 'E'
// envelopes for `recipient`).
std::vector<uint8_t> ProtectAs(const std::vector<uint8_t>& record, const std::string& letters,
                               const std::string& signer, const std::string& recipient);
// Every "NODE" trailer of `message` removed: the record inside.
std::vector<uint8_t> OpenAll(std::vector<uint8_t> message);

// What an end of `channel` of type `signerType` binds security message
// `number` with under `random` (empty: none), as its own exit would.
std::vector<uint8_t> Binding(const std::string& channel, MQLONG signerType, int number,
                             const std::vector<uint8_t>& random = {});

// The random numbers of a record.
std::vector<uint8_t> Random1Of(const std::vector<uint8_t>& record);
std::vector<uint8_t> Random2Of(const std::vector<uint8_t>& record);

// The type of the outermost trailer (256 signed, 257 enveloped).
int32_t OuterTrailerType(const std::vector<uint8_t>& message);

}  // namespace guard::testing
