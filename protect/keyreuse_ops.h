// Operations on the key-reuse record: whether the cached sender key may serve
// one more message, the limits from a channel's exit data, and the record's
// buffers.
#pragma once

#include <cstddef>
#include <ctime>

#include "protect/keyreuse.h"

extern "C" {

// 0 when the cached sender key may be used again, 1 when a new key must be
// made; counts the use.
int CheckKeyReuse(KEYREUSE* pKeyReuse);
// Takes the use count behind `countLetter` and the interval in seconds behind
// `intervalLetter` from the exit data (the first occurrence of each letter
// within `length` bytes); 0.
int SetKeyReuse(const char* exitData, long length, KEYREUSE* pKeyReuse, char countLetter, char intervalLetter);
// Allocates the four buffers that are still NULL; 1025 when one cannot be.
int AllocateKeyReuseAreas(KEYREUSE* pKeyReuse);
// Wipe and free one side's buffers and forget what that side cached; 0.
int FreeSenderKeyReuseAreas(KEYREUSE* pKeyReuse);
int FreeReceiverKeyReuseAreas(KEYREUSE* pKeyReuse);

}  // extern "C"

namespace guard {

inline constexpr size_t kWrappedCacheSize = 512;
inline constexpr size_t kEncryptedCacheSize = 272;

// The clock the reuse intervals are measured by: seconds since boot, which
// the wall clock's steps leave alone; NULL restores it.
using ReuseClock = time_t (*)();
void SetKeyReuseClock(ReuseClock clock);
time_t KeyReuseNow();

}  // namespace guard
