/*
 * Sorts status codes by one range and a fixed list; a code in neither counts as not local, so a
 * new local failure must be added here.
 */
#include "core/local_failure.h"

#include "core/status.h"

namespace guard {

// The range covers 1281 to 1535; 1280 itself, errno 0, is left to the switch.
bool IsLocalFailure(int status) {
  // 1280 + errno: a system call failed.
  if (status >= SystemError(1) && status <= SystemError(255)) return true;
  switch (status) {
    case kNoMemory:
    case kClientTableFull:
    case kUnknownClient:
    case kConversionTablesNotFound:
    case kConvertInternalError:
    case kConversionTableOpenFailed:
    case kConversionTableShortRead:
    case kConversionDirectoryNotSet:
    case kLocalCcsidNotSet:
    case kRandomGenerationFailed:
    case kThreadStorageUnavailable:
    case kThreadStorageNotStored:
    case kGetPlrDataPtrFailed:
    case kNoThreadStorage:
    case kInvalidKeySize:
    case kInvalidRecordSize:
    case kBufferTooLarge:
    case kTooManyRecords:
    case kServerNotStarted:
    case kDatabaseEmpty:
      return true;
    default:
      return false;
  }
}

}  // namespace guard
