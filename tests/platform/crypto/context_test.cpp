#include "platform/crypto/context.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/crypto/crypto_status.h"
#include "platform/crypto/symmetric.h"
#include "tests/support/child_process.h"

namespace guard::crypto {
namespace {

TEST(CryptoContext, MadeOnceUnderConcurrentFirstUseAndDefaultContextUntouched) {
  auto result = testing::RunInChild([] {
    std::vector<std::thread> threads;
    std::vector<OSSL_LIB_CTX*> seen(8);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        seen[i] = LibContext();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (OSSL_LIB_CTX* ctx : seen) {
      if (ctx == nullptr || ctx != seen[0]) return 1;
    }
    if (FetchedCipher(EvpCipher::kRc4) == nullptr || FetchedCipher(EvpCipher::kRc2Cbc) == nullptr) return 2;
    // RC4 worked through our context, yet the default context never got the
    // legacy provider.
    const uint8_t key[16] = {1};
    uint8_t out[4];
    size_t len = 0;
    if (SymEncrypt({SymCipher::kRc4, key, {}}, std::span(key, 4), out, len) != 0) return 3;
    if (OSSL_PROVIDER_available(nullptr, "legacy")) return 4;
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(CryptoStatus, EverySituationHasItsOwnToolkitCode) {
  const Fault all[] = {Fault::kAlgorithmParameters, Fault::kNoMemory,          Fault::kLibraryFailure,
                       Fault::kBadPadding,          Fault::kInputLength,       Fault::kKeyEncoding,
                       Fault::kKeyLength,           Fault::kModulusLength,     Fault::kNotSupported,
                       Fault::kOutputCapacity,      Fault::kSignatureMismatch, Fault::kNullArgument,
                       Fault::kRandomSource};
  std::vector<int> codes;
  for (Fault f : all) {
    int code = StatusOf(f);
    EXPECT_GE(code, 512);
    EXPECT_LE(code, 551);
    for (int seen : codes) EXPECT_NE(seen, code);
    codes.push_back(code);
  }
  // The numbers other parts of the system act upon.
  EXPECT_EQ(StatusOf(Fault::kBadPadding), 524);
  EXPECT_EQ(StatusOf(Fault::kSignatureMismatch), 540);
}

}  // namespace
}  // namespace guard::crypto
