// Database requests served in this process, on its own engine (`dbHnd`), for
// a database file that no server serves: the converter's old file, and the
// new database a set-up builds beside the live one. The key store's lookups
// and the administration units' reads and writes go through here while the
// handler is installed (SetKeyHostRequestHandler).
#pragma once

#include <cstddef>

#include "core/bytes.h"

namespace guard::admin {

// Serves one request: open, close, the record count, first and next record,
// retrieve, insert and update. Every other request answers 1038 "Invalid
// request".
int OwnDatabaseRequest(Bytes request, MutableBytes reply, size_t& replyLen);

}  // namespace guard::admin
