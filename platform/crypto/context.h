// The process's private OpenSSL library context.
//
// The exit library runs inside the queue manager's own processes, so nothing
// here may change OpenSSL's default context: every algorithm is fetched from
// one private context that holds the default and the legacy providers (the
// legacy one brings RC2 and RC4). The context and the fetched algorithms are
// made once, on first use, by whichever thread comes first, and kept for the
// life of the process.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

namespace guard::crypto {

enum class EvpCipher { kRc2Cbc, kRc4, kDesEde3Cbc, kAes128Cbc, kAes192Cbc, kAes256Cbc };
enum class EvpDigest { kMd5, kSha1 };

// NULL when the context could not be made.
OSSL_LIB_CTX* LibContext();
// NULL when the algorithm is not available.
const EVP_CIPHER* FetchedCipher(EvpCipher cipher);
const EVP_MD* FetchedDigest(EvpDigest digest);
EVP_MAC* FetchedHmac();

// A failing OpenSSL call leaves entries on the thread's error queue, where
// other users of OpenSSL in the same process (the queue manager's own) would
// find them. Every entry point of this layer removes what it left.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

}  // namespace guard::crypto
