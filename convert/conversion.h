// Conversion of a user-key database file of the 2048 format (2672-byte
// stored records, user records without the certificate fields) into the
// current format, under the same database key.
#pragma once

#include <cstdint>

#include "keystore/database_key.h"

namespace guard::convert {

// Converts the database file that the process's engine (`dbHnd`) has open
// in the 2048 format: writes "PLRS.NEW" beside it with every record in the
// current format, in the same order and under the same keys, then keeps the
// old file as "PLRS.OLD" and puts the new one in its place. A record that
// cannot be converted stops it with its status, and the database stays as it
// was.
int ConvertDatabase_2048_V300(const uint8_t databaseKey[kDatabaseKeySize]);

}  // namespace guard::convert
