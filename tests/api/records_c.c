/* The public header as a C program sees it: its layout must match C++'s. */
#include <stddef.h>

#include "guard_api.h"

size_t CRecordOffset(int field);

size_t CRecordOffset(int field) {
  switch (field) {
    case 0: return offsetof(PLR_APICONTEXT, HMACKeyGenerationInterval);
    case 1: return offsetof(PLRAPPFIELDS, securityTrailerClusterSectionSize);
    case 2: return offsetof(TRAILER_INFO, user_id);
    case 3: return offsetof(TRAILER_INFO, mdFormat);
    case 4: return offsetof(RANGE, length);
    case 5: return offsetof(PLRS_MESSAGE_COMPONENTS, lMessageLen);
    default: return (size_t)-1;
  }
}
