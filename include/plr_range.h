/* RANGE: one byte range of a message body, as applications pass it to range
 * encryption and receive it back (8 bytes: a 32-bit offset from the start of
 * the message, a 16-bit length, 16 unused bits written as zero). Message
 * protection declares the record, as the range tables of protected messages
 * carry it. */
#ifndef PLR_RANGE_H
#define PLR_RANGE_H

#include "protect/range_record.h"

#endif
