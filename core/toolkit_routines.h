// Host routines that the cryptographic and certificate toolkits call back
// into. Unlike their standard namesakes they accept empty and NULL arguments.
#pragma once

#include <cstddef>
#include <ctime>

extern "C" {

// Nothing happens for a length of 0; the destination is returned.
void* T_memset(void* dest, int value, size_t len);
void* T_memcpy(void* dest, const void* src, size_t len);
void* T_memmove(void* dest, const void* src, size_t len);
// 0 for a length of 0, whatever the pointers.
int T_memcmp(const void* a, const void* b, size_t len);
// At least one byte, so that a size of 0 still gives a usable block.
void* T_malloc(size_t size);
// NULL allocates like T_malloc; when resizing fails the old block is freed
// and NULL returned.
void* T_realloc(void* block, size_t size);
void T_free(void* block);
char* T_strcpy(char* dest, const char* src);
int T_strcmp(const char* a, const char* b);
size_t T_strlen(const char* text);
// The current time in seconds, also stored through `now` when given.
time_t T_time(time_t* now);

}  // extern "C"
