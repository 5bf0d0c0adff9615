/*
 * Marks a user record with a shortened digest of an administrator's id and later tests that mark;
 * recording and checking both derive it through VoucherOf, so the same id text gives the same
 * bytes.
 */
#include "keystore/voucher.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/crypto/digest.h"

namespace guard {
namespace {

using Voucher = std::array<uint8_t, sizeof(UREC::filler)>;
// VoucherOf copies as many bytes as the filler holds out of the digest, so the filler may not grow
// past it.
static_assert(sizeof(UREC::filler) <= crypto::kSha1Size);

Voucher VoucherOf(std::string_view administrator) {
  uint8_t digest[crypto::kSha1Size] = {};
  crypto::Digest(crypto::EvpDigest::kSha1, AsBytes(administrator), digest);
  Voucher voucher{};
  std::memcpy(voucher.data(), digest, voucher.size());
  return voucher;
}

}  // namespace

bool Vouched(const UREC& user) {
  return std::any_of(std::begin(user.filler), std::end(user.filler), [](uint8_t b) { return b != 0; });
}

bool VouchedBy(const UREC& user, std::string_view administrator) {
  const Voucher voucher = VoucherOf(administrator);
  return std::equal(voucher.begin(), voucher.end(), std::begin(user.filler));
}

void RecordVoucher(UREC& user, std::string_view administrator) {
  const Voucher voucher = VoucherOf(administrator);
  std::copy(voucher.begin(), voucher.end(), std::begin(user.filler));
}

}  // namespace guard
