/*
 * Drives the security exits of two channel ends against each other by handing one end's output to
 * the other, and builds or opens the same messages by hand for tests that script one side. A
 * scripted message starts as a 40-byte record, gets its protection layer by layer, and can be
 * peeled back to the record to read its random numbers. The record offsets below are shared by the
 * builder and the readers, so they must change together.
 */
#include "tests/exits/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/bytes.h"
#include "core/status.h"
#include "exits/exchange_binding.h"
#include "exits/exit_call.h"
#include "exits/node_protection.h"
#include "protect/analyze.h"
#include "protect/trailer.h"

namespace guard::testing {
namespace {

constexpr size_t kRoom = 4096;
constexpr size_t kRandom1 = 8;
constexpr size_t kRandom2 = 24;
constexpr size_t kRandomSize = 16;

bool Sends(MQLONG response) {
  return response == MQXCC_SEND_SEC_MSG || response == MQXCC_SEND_AND_REQUEST_SEC_MSG;
}

}  // namespace

ExchangeRun RunExchange(ChannelEnd& initiatorEnd, ChannelEnd::Exit& initiator, ChannelEnd& responderEnd,
                        ChannelEnd::Exit& responder) {
  ExchangeRun run;
  std::vector<uint8_t> data;
  // If this first call fails, the loop stops at once and run.responder keeps its default MQXCC_OK
  // although the responder was never called.
  run.initiator = initiatorEnd.Call(initiator, MQXR_INIT_SEC, data);
  bool fromInitiator = true;
  MQLONG response = run.initiator;
  // Four messages and the end of the exchange at most.
  for (int turn = 0; turn < 6; ++turn) {
    ChannelEnd& end = fromInitiator ? responderEnd : initiatorEnd;
    ChannelEnd::Exit& exit = fromInitiator ? responder : initiator;
    // Bound to the slot of the end about to be called, so each end's field holds its latest
    // response when the loop stops.
    MQLONG& last = fromInitiator ? run.responder : run.initiator;
    if (Sends(response)) {
      // Stored before the call below, which uses the same vector for its input and its output.
      run.sent.push_back(data);
    } else if (response == MQXCC_OK) {
      data.clear();
    } else {
      break;
    }
    // Taken before response is overwritten: an end that answered MQXCC_OK has nothing more to
    // send, so the other end gets one empty message and the loop stops. With four messages, turns
    // 0 to 3 deliver them and turn 4 delivers the empty one.
    const bool finished = response == MQXCC_OK;
    response = last = end.Call(exit, MQXR_SEC_MSG, data);
    if (finished) break;
    fromInitiator = !fromInitiator;
  }
  return run;
}

std::vector<uint8_t> SecurityRecord(int32_t sequence, const std::vector<uint8_t>& random1,
                                    const std::vector<uint8_t>& random2, size_t size) {
  // Built with at least 40 bytes so that both random numbers fit, then cut or kept at the end.
  // With size 20 the record keeps bytes 8 to 19, the first 12 of random1, and nothing of random2.
  std::vector<uint8_t> record(std::max<size_t>(size, 40));
  ByteWriter w(record);
  w.WriteI32(2);
  w.WriteI32(sequence);
  // A random number longer than 16 bytes is cut, and a shorter one leaves zeros behind it, so the
  // second always starts at offset 24.
  std::copy_n(random1.begin(), std::min(random1.size(), kRandomSize), record.begin() + kRandom1);
  std::copy_n(random2.begin(), std::min(random2.size(), kRandomSize), record.begin() + kRandom2);
  record.resize(size);
  return record;
}

std::vector<uint8_t> ProtectAs(const std::vector<uint8_t>& record, const std::string& letters,
                               const std::string& signer, const std::string& recipient) {
  const exits::ExitCall partner;  // the scripted partner takes its keys as an exit does
  std::vector<uint8_t> message = record;
  // Each pass wraps the result of the one before, so AE signs first and leaves the envelope
  // outermost. A letter other than E signs.
  for (char letter : letters) {
    std::vector<uint8_t> out(message.size() + kRoom);
    // Goes in as the capacity of out and comes back as the length used, to which out is then cut.
    long length = static_cast<long>(out.size());
    long reason = 0;
    const int rc = letter == 'E'
                       ? exits::Z4EnvelopeMsg(recipient.c_str(), message.data(), static_cast<long>(message.size()),
                                              out.data(), &length, nullptr, &reason)
                       : exits::Z4SignMessage(signer.c_str(), message.data(), static_cast<long>(message.size()),
                                              out.data(), &length, CERT_OPTIONS{}, nullptr, 0);
    EXPECT_EQ(rc, kOk) << letter;
    // After a failure the message becomes empty, so no half-protected bytes reach the caller as if
    // they were complete.
    out.resize(rc == kOk ? static_cast<size_t>(length) : 0);
    message = out;
  }
  return message;
}

std::vector<uint8_t> OpenAll(std::vector<uint8_t> message) {
  const exits::ExitCall partner;
  while (OuterTrailerType(message) != 0) {
    // Removing a layer does not need more space than the message with its trailer, so its own size
    // is enough.
    std::vector<uint8_t> out(message.size());
    long length = static_cast<long>(out.size());
    long reason = 0;
    const int rc = exits::Z4AnalyzeMsg(message.data(), static_cast<long>(message.size()), out.data(), &length,
                                       nullptr, &reason, nullptr);
    EXPECT_EQ(rc, kOk);
    // Without this return the loop would try the same unopened layer again. The caller gets an
    // empty vector, not a partly opened message.
    if (rc != kOk) return {};
    out.resize(static_cast<size_t>(length));
    message = out;
  }
  return message;
}

std::vector<uint8_t> Binding(const std::string& channel, MQLONG signerType, int number,
                             const std::vector<uint8_t>& random) {
  MQCD cd{};
  // MQ channel names have a fixed width and are padded with blanks, not ended by a null, so the
  // whole field is filled before the name is copied over its start.
  std::fill(std::begin(cd.ChannelName), std::end(cd.ChannelName), ' ');
  std::copy_n(channel.begin(), std::min(channel.size(), sizeof cd.ChannelName), cd.ChannelName);
  cd.ChannelType = signerType;
  std::vector<uint8_t> value(exits::kBindingSize);
  // An empty vector's data() need not be null, so the absence of a random number is passed as an
  // explicit nullptr.
  EXPECT_EQ(exits::BindMessage(cd, exits::SideOf(signerType), number, random.empty() ? nullptr : random.data(),
                               value.data()),
            0);
  return value;
}

std::vector<uint8_t> Random1Of(const std::vector<uint8_t>& record) {
  // At least 24 bytes are needed here and 40 in Random2Of; a shorter record gives an empty vector.
  // A record of 30 bytes therefore has a first random number but no second.
  return record.size() < kRandom1 + kRandomSize ? std::vector<uint8_t>()
                                                : std::vector<uint8_t>(record.begin() + kRandom1,
                                                                       record.begin() + kRandom1 + kRandomSize);
}

std::vector<uint8_t> Random2Of(const std::vector<uint8_t>& record) {
  return record.size() < kRandom2 + kRandomSize ? std::vector<uint8_t>()
                                                : std::vector<uint8_t>(record.begin() + kRandom2,
                                                                       record.begin() + kRandom2 + kRandomSize);
}

int32_t OuterTrailerType(const std::vector<uint8_t>& message) {
  TRAILER tr = EmptyTrailer();
  // 0 stands for no readable trailer, which is what ends the loop in OpenAll.
  if (GetTrailer(kAnchorNode, message.data(), static_cast<long>(message.size()), &tr) != kOk) return 0;
  return tr.type;
}

}  // namespace guard::testing
