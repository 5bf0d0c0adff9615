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
// first and next key, a look-alike of an id, retrieve, insert and update.
// Every other request answers 1038 "Invalid request".
int OwnDatabaseRequest(Bytes request, MutableBytes reply, size_t& replyLen);

// True when this process may not write the data directory (a read-only file
// system, or no write permission) and no key server serves it: none can
// start there, since its socket, lock and log are files of the directory.
bool DataDirectoryOnlyReadable();

// Serves the run's requests from the data directory's database file,
// opened for reading alone (OwnDatabaseRequest): actions that only read
// work on a data directory that cannot be written. 0, or why the file
// cannot be read.
int ReadDatabaseFileAlone();

}  // namespace guard::admin
