// The converter's database requests: served in the process, on the
// database file it converts, which it opens itself (no server may run on
// it). The key store's lookups of the database key and of the
// administrator go through here.
#pragma once

#include <cstddef>

#include "core/bytes.h"

namespace guard::convert {

// Serves one request on the process's engine (`dbHnd`): open, close, the
// record count, first and next record, retrieve. Every other request answers
// 1038 "Invalid request".
int ConverterRequest(Bytes request, MutableBytes reply, size_t& replyLen);

}  // namespace guard::convert
