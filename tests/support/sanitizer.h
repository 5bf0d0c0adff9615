// What a test must know of the AddressSanitizer build it may run in: its
// allocator counts the heap itself, and its shadow memory makes the
// process's mappings too large to read through.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define GUARD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GUARD_TEST_ASAN 1
#endif
#endif

#ifdef GUARD_TEST_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace guard::testing {

#ifdef GUARD_TEST_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// The heap this process holds in use, as its allocator counts it.
inline size_t HeapInUse() {
#ifdef GUARD_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace guard::testing
