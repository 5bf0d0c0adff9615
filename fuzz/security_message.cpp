// The security exits read each security message from the partner: its outer
// "NODE" trailer, which says the order of the partner's protection, and,
// once checked, the 40-byte record. Any record the reader accepts must be
// exactly 40 bytes and written back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/status.h"
#include "exits/security_message.h"

namespace exits = guard::exits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const guard::Bytes input(data, size);
  long version = 0;
  if (exits::PartnerVersionOf(input, version) == guard::kOk && version != exits::kPartnerSignsOutside &&
      version != exits::kPartnerEnvelopesOutside) {
    std::abort();
  }
  PLRSECMSG msg{};
  if (exits::ReadSecMsg(input, msg) != guard::kOk) return 0;
  uint8_t written[exits::kSecMsgSize];
  if (size != exits::kSecMsgSize || !exits::WriteSecMsg(msg, written) || std::memcmp(written, data, size) != 0) {
    std::abort();
  }
  return 0;
}
