/*
 * Ties a security-exchange message to its channel, the side that signed it and its number, using a
 * MAC keyed with a random number. The signer calls BindMessage with its own side; the checker
 * recomputes the value for the opposite side, so a message reflected back to its sender does not
 * match.
 */
#include "exits/exchange_binding.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/wipe.h"
#include "exits/exit_fields.h"
#include "platform/crypto/digest.h"

namespace guard::exits {
namespace {

// Hashed with its terminating null, which separates it from the name: 20 + 20 + 1 + 1 = 42 bytes
// in all.
constexpr char kLabel[] = "PLR channel binding";

}  // namespace

ChannelSide SideOf(MQLONG channelType) {
  return IsSendingChannel(channelType) || channelType == MQCHT_CLNTCONN ? ChannelSide::kSending
                                                                         : ChannelSide::kReceiving;
}

ChannelSide OtherSide(ChannelSide side) {
  return side == ChannelSide::kSending ? ChannelSide::kReceiving : ChannelSide::kSending;
}

// HMAC-SHA1 under the random number of label, channel name (blank-padded to
// its 20 characters), side and message number; its first 16 bytes.
int BindMessage(const MQCD& cd, ChannelSide signer, int number, const unsigned char* random, unsigned char* out) {
  std::string data(kLabel, sizeof kLabel);
  std::string channel = ChannelNameOf(cd);
  channel.resize(MQ_CHANNEL_NAME_LENGTH, ' ');
  data += channel;
  data += static_cast<char>(signer);
  // Just the low eight bits are bound, so numbers 1 and 257 would give the same value.
  data += static_cast<char>(number);
  std::array<uint8_t, kBindingSize> key{};
  if (random != nullptr) std::copy_n(random, kBindingSize, key.begin());
  std::array<uint8_t, crypto::kSha1Size> mac{};
  const int rc = crypto::HmacSha1(key, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, mac);
  if (rc == 0) std::copy_n(mac.begin(), kBindingSize, out);
  SecureWipe(key.data(), key.size());
  SecureWipe(mac.data(), mac.size());
  return rc;
}

// A failed HMAC counts as not bound. The comparison takes constant time, so its duration does not
// reveal how many leading bytes matched.
bool IsBoundByPartner(const MQCD& cd, int number, const unsigned char* random, const unsigned char* value) {
  std::array<unsigned char, kBindingSize> expected{};
  if (BindMessage(cd, OtherSide(SideOf(cd.ChannelType)), number, random, expected.data()) != 0) return false;
  const bool bound = CRYPTO_memcmp(expected.data(), value, kBindingSize) == 0;
  SecureWipe(expected.data(), expected.size());
  return bound;
}

}  // namespace guard::exits
