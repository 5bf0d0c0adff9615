
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/status.h"
#include "protect/keyreuse_ops.h"
#include "core/wipe.h"

namespace guard {
namespace {

constexpr int kNewKey = 1;
constexpr int kReuse = 0;

// Bits of the reuse decision.
constexpr int kCountLimit = 1;
constexpr int kTimeLimit = 2;
constexpr int kLimitReached = 4;

ReuseClock g_clock = nullptr;

void WipeAndFree(unsigned char*& buffer, size_t size) {
  if (buffer) guard::SecureWipe(buffer, size);
  std::free(buffer);
  buffer = nullptr;
}

void FreeSide(unsigned char*& encrypted, unsigned char*& wrapped, long& encryptedLen, long& wrappedLen) {
  WipeAndFree(encrypted, kEncryptedCacheSize);
  WipeAndFree(wrapped, kWrappedCacheSize);
  encryptedLen = wrappedLen = 0;
}

// The number behind the first occurrence of `letter` within the exit data,
// which need not end in a zero byte; read as atol reads it, but held at the
// range of a long where atol's result is undefined.
bool NumberAfter(const char* data, long length, char letter, long& value) {
  const void* found = std::memchr(data, letter, static_cast<size_t>(length));
  if (!found) return false;
  const char* digits = static_cast<const char*>(found) + 1;
  value = std::strtol(std::string(digits, static_cast<size_t>(data + length - digits)).c_str(), nullptr, 10);
  return true;
}

// `now` plus an interval from the exit data, held at the ends of time_t: an
// interval beyond them only means that the key never falls due by time.
time_t TimeAfter(time_t now, long seconds) {
  time_t later = 0;
  if (!__builtin_add_overflow(now, seconds, &later)) return later;
  return seconds > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
}

}  // namespace

void SetKeyReuseClock(ReuseClock clock) { g_clock = clock; }

// Seconds since boot, suspended time included: a key's age, which no step
// of the wall clock (by hand, or by time synchronisation) makes younger or
// older.
time_t KeyReuseNow() {
  if (g_clock) return g_clock();
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec;
}

}  // namespace guard

using namespace guard;

int CheckKeyReuse(KEYREUSE* pKeyReuse) {
  if (!pKeyReuse || pKeyReuse->EncryptedKeyLengthS == 0) return kNewKey;
  KEYREUSE& r = *pKeyReuse;
  // Only a time limit asks the clock: a key limited by count alone is
  // decided without it, at every message.
  const time_t now = r.KeyGenerationInterval > 0 ? KeyReuseNow() : 0;
  int flags = 0;
  if (r.KeyGenerationInterval > 0) {
    flags |= kTimeLimit;
    if (r.NextKeyGenerationTime <= now) flags |= kLimitReached;
  }
  if (r.nKeyReusesMax > 0) {
    flags |= kCountLimit;
    if (r.nKeyReusesLeft < 1) flags |= kLimitReached;
  }
  switch (flags) {
    case kCountLimit:
    case kCountLimit | kTimeLimit:
      --r.nKeyReusesLeft;
      return kReuse;
    case kTimeLimit:
      return kReuse;
    case kCountLimit | kLimitReached:
      r.nKeyReusesLeft = r.nKeyReusesMax;
      return kNewKey;
    case kTimeLimit | kLimitReached:
    case kCountLimit | kTimeLimit | kLimitReached:
      r.NextKeyGenerationTime = TimeAfter(now, r.KeyGenerationInterval);
      r.nKeyReusesLeft = r.nKeyReusesMax;
      return kNewKey;
    default:
      return kNewKey;
  }
}

int SetKeyReuse(const char* exitData, long length, KEYREUSE* pKeyReuse, char countLetter, char intervalLetter) {
  if (!exitData || length <= 0 || !pKeyReuse) return kOk;
  long value = 0;
  if (NumberAfter(exitData, length, countLetter, value)) {
    pKeyReuse->nKeyReusesMax = pKeyReuse->nKeyReusesLeft = value;
    if (pKeyReuse->KeyPLRExitDebug == 1) LogFormat("Symmetric key will be reused maximum of %ld times\n", value);
  }
  if (NumberAfter(exitData, length, intervalLetter, value)) {
    pKeyReuse->KeyGenerationInterval = value;
    pKeyReuse->NextKeyGenerationTime = TimeAfter(KeyReuseNow(), value);
    if (pKeyReuse->KeyPLRExitDebug == 1)
      LogFormat("Symmetric key will be regenerated at least every %ld seconds\n", value);
  }
  return kOk;
}

int AllocateKeyReuseAreas(KEYREUSE* pKeyReuse) {
  if (!pKeyReuse) return kInvalidParameters;
  struct {
    unsigned char*& buffer;
    size_t size;
  } wanted[] = {{pKeyReuse->pEncryptedSymmetricKeyS, kEncryptedCacheSize},
                {pKeyReuse->pWrappedSymmetricKeyS, kWrappedCacheSize},
                {pKeyReuse->pEncryptedSymmetricKeyR, kEncryptedCacheSize},
                {pKeyReuse->pWrappedSymmetricKeyR, kWrappedCacheSize}};
  for (auto& w : wanted) {
    if (w.buffer) continue;
    w.buffer = static_cast<unsigned char*>(std::calloc(1, w.size));
    if (!w.buffer) return kNoMemory;
  }
  return kOk;
}

int FreeSenderKeyReuseAreas(KEYREUSE* pKeyReuse) {
  if (!pKeyReuse) return kOk;
  FreeSide(pKeyReuse->pEncryptedSymmetricKeyS, pKeyReuse->pWrappedSymmetricKeyS, pKeyReuse->EncryptedKeyLengthS,
           pKeyReuse->WrappedKeyLengthS);
  std::memset(pKeyReuse->RecipientUserIDS, 0, sizeof pKeyReuse->RecipientUserIDS);
  return kOk;
}

int FreeReceiverKeyReuseAreas(KEYREUSE* pKeyReuse) {
  if (!pKeyReuse) return kOk;
  FreeSide(pKeyReuse->pEncryptedSymmetricKeyR, pKeyReuse->pWrappedSymmetricKeyR, pKeyReuse->EncryptedKeyLengthR,
           pKeyReuse->WrappedKeyLengthR);
  return kOk;
}
