#include "core/toolkit_routines.h"

#include <cstdlib>
#include <cstring>

extern "C" void* T_memset(void* dest, int value, size_t len) {
  if (len != 0) std::memset(dest, value, len);
  return dest;
}

extern "C" void* T_memcpy(void* dest, const void* src, size_t len) {
  if (len != 0) std::memcpy(dest, src, len);
  return dest;
}

extern "C" void* T_memmove(void* dest, const void* src, size_t len) {
  if (len != 0) std::memmove(dest, src, len);
  return dest;
}

extern "C" int T_memcmp(const void* a, const void* b, size_t len) {
  return len == 0 ? 0 : std::memcmp(a, b, len);
}

extern "C" void* T_malloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

extern "C" void* T_realloc(void* block, size_t size) {
  if (block == nullptr) return T_malloc(size);
  void* resized = std::realloc(block, size != 0 ? size : 1);
  if (resized == nullptr) std::free(block);
  return resized;
}

extern "C" void T_free(void* block) { std::free(block); }

extern "C" char* T_strcpy(char* dest, const char* src) { return std::strcpy(dest, src); }

extern "C" int T_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }

extern "C" size_t T_strlen(const char* text) { return std::strlen(text); }

extern "C" time_t T_time(time_t* now) { return std::time(now); }
