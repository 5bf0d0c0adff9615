/* One byte range of a message body, as applications pass it to range
 * encryption and receive it back. Kept at 8 bytes with 32-bit and 16-bit
 * fields so that it matches the range table carried in protected messages.
 * Message protection declares it; the public plr_range.h hands it to
 * applications, and the install puts this file beside that one. */
#ifndef PLR_RANGE_RECORD_H
#define PLR_RANGE_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct range {
  int32_t offset; /* from the start of the message */
  int16_t length;
  int16_t unused; /* written as zero, ignored when read */
} RANGE, *PRANGE;

#ifdef __cplusplus
}
static_assert(sizeof(RANGE) == 8, "RANGE keeps its 8-byte size");
#endif

#endif
