#include "platform/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/crypto/crypto_status.h"

namespace guard::crypto {

int OsRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusOf(Fault::kRandomSource);
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace guard::crypto
