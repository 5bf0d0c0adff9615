/* One byte range of a message body, as applications pass it to range
 * encryption and receive it back. Kept at 8 bytes with 32-bit and 16-bit
 * fields so that it matches the range table carried in protected messages.
 * guard_api.h declares the same record under the same guard, so either
 * header may come first. */
#ifndef PLR_RANGE_H
#define PLR_RANGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef GUARD_RANGE_DEFINED
#define GUARD_RANGE_DEFINED
typedef struct range {
  int32_t offset; /* from the start of the message */
  int16_t length;
  int16_t unused; /* written as zero, ignored when read */
} RANGE, *PRANGE;
#endif

#ifdef __cplusplus
}
static_assert(sizeof(RANGE) == 8, "RANGE keeps its 8-byte size");
#endif

#endif
