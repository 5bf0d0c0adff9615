#include "admin/exit_status.h"

#include "core/status.h"

namespace guard::admin {

int ExitStatusFor(int status) {
  switch (status) {
    case kOk:
    case kEndOfFile:
    case kUpdatedNotCached: return 0;
    case kInvalidAdminId:
    case kInvalidPassword:
    case kIdBlank:
    case kPasswordBlank:
    case kPasswordsDontMatch:
    case kInvalidParameters:
    case kUserNotFound: return 2;
    case kCancelledByUser: return 4;
    default: return 3;
  }
}

int LoginFailureStatus(int status) {
  const bool systemError = status > SystemError(0) && status < kUserNotFound;
  const bool serverFault = status == kServerNotStarted || status == kClientTableFull || status == kUnknownClient;
  return systemError || serverFault ? status : kInvalidPassword;
}

}  // namespace guard::admin
