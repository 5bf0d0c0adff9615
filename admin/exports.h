// Export messages and export files: the public keys of chosen users as
// export strings back to back, behind a trailer (a signature of the
// administrator, or a no-action trailer for the administrator's own key),
// written to a file; and the import of such a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "admin/prompts.h"
#include "keystore/database_key.h"

namespace guard::admin {

inline constexpr int32_t kAnchorApplication = 0x4150504C;  // "APPL"
inline constexpr int32_t kAnchorNode = 0x4E4F4445;         // "NODE"

// Room for the export message of `users` users: a record's size each and
// one trailer.
long ExportMessageRoom(size_t users);

// Builds the export message of the users of `uList` into `outMsg` (capacity
// in `*pOutLen`, length out). `adminExport`: the administrator's own key
// behind a no-action trailer; else the users' keys signed by the
// administrator. Users that cannot be exported are shown and left out; 1050
// when none is left.
int BuildExportMsg(int32_t appID, bool adminExport, const std::vector<IDText>& uList, uint8_t* outMsg,
                   long* pOutLen, const uint8_t databaseKey[kDatabaseKeySize]);

// The users an export offers, listed for the operator, and the IDs entered
// until "/x" (at most as many as the database holds records).
int BuildUList(int action, std::vector<IDText>& uList, const uint8_t databaseKey[kDatabaseKeySize]);

// The given user, or the users chosen from the list when `userID` is empty;
// 0 without a message when none was chosen.
int ChooseUsers(int action, std::string_view userID, std::vector<IDText>& uList,
                const uint8_t databaseKey[kDatabaseKeySize]);

// Action 6: the administrator's own key to a file.
int AdminToFile(std::string_view adminID, const char* expFname, const uint8_t databaseKey[kDatabaseKeySize]);
// Action 7: the given user, or users chosen from a list, to a file.
int UsersToFile(std::string_view userID, const char* expFname, const uint8_t databaseKey[kDatabaseKeySize]);
// Writes a new file holding exactly the message: written beside it under a
// temporary name with `mode` (less the umask), synced, then renamed. Only a
// regular file or a missing path is replaced; anything else at the path is
// refused with 1280 + EEXIST and left as it is. 1280 + errno on failure.
int ExportToFile(const char* expFname, const uint8_t* oMsg, long oLen, mode_t mode = 0644);
// Reads a whole file that the administrator names for an import: 1280 +
// errno when it cannot, when it is no regular file (EISDIR for a directory,
// EINVAL for anything else), when it is empty (ENODATA) or larger than any
// export (EFBIG).
int ReadWholeFile(const char* fName, std::vector<uint8_t>& bytes);
// Action 5: reads an export file and registers the users it carries. A
// path that is no regular file, an empty file or one larger than any export
// is refused with 1280 + errno.
int ImportFromFile(const char* fName);

}  // namespace guard::admin
