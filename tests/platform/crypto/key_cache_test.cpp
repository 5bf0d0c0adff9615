#include "platform/crypto/key_cache.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace guard::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

struct DerPair {
  Bytes pub, priv;
};

// Small keys: the cache neither knows nor cares about their size.
const std::vector<DerPair>& Pairs() {
  static const std::vector<DerPair> pairs = [] {
    std::vector<DerPair> made;
    for (size_t i = 0; i <= kKeyCacheEntries; ++i) {
      KeyPairDer der;
      EXPECT_EQ(GenerateKeyPair(512, 2, AsBytes("cache"), der), 0);
      made.push_back({Bytes(der.public_der.span().begin(), der.public_der.span().end()),
                      Bytes(der.private_der.span().begin(), der.private_der.span().end())});
    }
    return made;
  }();
  return pairs;
}

PKey Use(KeyForm form, const Bytes& der) {
  PKey key(nullptr, &EVP_PKEY_free);
  EXPECT_EQ(CachedKey(form, der, key), 0);
  return key;
}

class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pairs();
    ReleaseKeyCache();
  }
  void TearDown() override { ReleaseKeyCache(); }
};

TEST_F(KeyCacheTest, ASecondUseTakesTheKeyParsedByTheFirst) {
  PKey first = Use(KeyForm::kPrivate, Pairs()[0].priv);
  PKey again = Use(KeyForm::kPrivate, Pairs()[0].priv);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(CachedKeyCount(), 1u);
  // The same bytes read as the other form are another entry.
  PKey pub = Use(KeyForm::kPublic, Pairs()[0].pub);
  EXPECT_NE(pub.get(), first.get());
  EXPECT_EQ(CachedKeyCount(), 2u);
}

TEST_F(KeyCacheTest, TheLeastRecentlyUsedKeyLeavesWhenTheCacheIsFull) {
  // Each key held here stays alive, so a key parsed anew has a new address.
  std::vector<PKey> held;
  for (size_t i = 0; i < kKeyCacheEntries; ++i) held.push_back(Use(KeyForm::kPublic, Pairs()[i].pub));
  PKey touched = Use(KeyForm::kPublic, Pairs()[0].pub);  // key 1 is now the oldest
  EXPECT_EQ(touched.get(), held[0].get());
  PKey newcomer = Use(KeyForm::kPublic, Pairs()[kKeyCacheEntries].pub);
  EXPECT_EQ(CachedKeyCount(), kKeyCacheEntries);
  EXPECT_EQ(Use(KeyForm::kPublic, Pairs()[0].pub).get(), held[0].get());
  EXPECT_NE(Use(KeyForm::kPublic, Pairs()[1].pub).get(), held[1].get());
  EXPECT_EQ(CachedKeyCount(), kKeyCacheEntries);
}

TEST_F(KeyCacheTest, ReleasedKeysAreParsedAgainWhileTheCallersCopyStaysUsable) {
  PKey held = Use(KeyForm::kPrivate, Pairs()[2].priv);
  ReleaseKeyCache();
  EXPECT_EQ(CachedKeyCount(), 0u);
  EXPECT_NE(Use(KeyForm::kPrivate, Pairs()[2].priv).get(), held.get());
  Bytes signature(64);
  size_t length = 0;
  EXPECT_EQ(SignDigest(EvpDigest::kSha1, held.get(), AsBytes("still mine"), signature, length), 0);
}

TEST_F(KeyCacheTest, AKeyThatDoesNotParseIsRefusedAndNotKept) {
  PKey key(nullptr, &EVP_PKEY_free);
  EXPECT_EQ(CachedKey(KeyForm::kPrivate, Pairs()[0].pub, key), 527);
  Bytes junk(40, 0x30);
  EXPECT_EQ(CachedKey(KeyForm::kPublic, junk, key), 527);
  EXPECT_EQ(key.get(), nullptr);
  EXPECT_EQ(CachedKeyCount(), 0u);
}

TEST_F(KeyCacheTest, EachThreadKeepsItsOwnKeys) {
  PKey mine = Use(KeyForm::kPublic, Pairs()[3].pub);
  EVP_PKEY* theirs = nullptr;
  size_t theirCount = 0;
  std::thread([&] {
    PKey key = Use(KeyForm::kPublic, Pairs()[3].pub);
    theirs = key.get();
    theirCount = CachedKeyCount();
  }).join();
  EXPECT_NE(theirs, mine.get());
  EXPECT_EQ(theirCount, 1u);
  EXPECT_EQ(CachedKeyCount(), 1u);
}

// A process's exit handlers run after its main thread's own objects are gone,
// and an application may release its thread's storage there.
TEST_F(KeyCacheTest, AReleaseFromAnExitHandlerFindsTheCacheGoneAndFreesNothingTwice) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a second free of a key can hang on its lock
    Use(KeyForm::kPrivate, Pairs()[0].priv);
    std::atexit([] {
      ReleaseKeyCache();
      _exit(CachedKeyCount() == 0 ? 0 : 3);
    });
    std::exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace guard::crypto
