/*
 * Cuts names out of fixed-width fields and sorts channel types by side; a type in neither list,
 * such as a client connection, counts as neither sending nor receiving.
 */
#include "exits/exit_fields.h"

namespace guard::exits {

std::string NameOf(const char* field, size_t width) {
  size_t length = 0;
  while (length < width && field[length] != ' ' && field[length] != '\0') ++length;
  return std::string(field, length);
}

bool IsSendingChannel(MQLONG type) { return type == MQCHT_SENDER || type == MQCHT_SERVER || type == MQCHT_CLUSSDR; }

bool IsReceivingChannel(MQLONG type) {
  return type == MQCHT_RECEIVER || type == MQCHT_REQUESTER || type == MQCHT_CLUSRCVR;
}

}  // namespace guard::exits
