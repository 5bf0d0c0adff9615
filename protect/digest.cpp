#include "protect/digest.h"

#include "core/status.h"
#include "platform/crypto/digest.h"

extern "C" int hashMessage(const unsigned char* SBuf, int SLen, unsigned char* hash, int* hashLen, int digestType) {
  if ((SBuf == nullptr && SLen > 0) || SLen < 0 || hash == nullptr || hashLen == nullptr) {
    return guard::kInvalidParameters;
  }
  using guard::crypto::EvpDigest;
  const EvpDigest digest = digestType == 1 ? EvpDigest::kMd5 : EvpDigest::kSha1;
  if (int rc = guard::crypto::Digest(digest, {SBuf, static_cast<size_t>(SLen)}, {hash, guard::crypto::kSha1Size})) {
    return rc;
  }
  *hashLen = static_cast<int>(guard::crypto::DigestSize(digest));
  return 0;
}
