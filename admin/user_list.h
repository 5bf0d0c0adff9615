// The listing of user records for the operator: one line per eligible
// record, sorted by user ID, shown with a pause after every 22 lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/database_key.h"
#include "keystore/records.h"

namespace guard::admin {

inline constexpr size_t kStateTagSize = 6;
inline constexpr size_t kLinesPerPage = 22;

// Selection bits: short lines (else detailed ones), also foreign users with
// a public key, also records without public key, certificate users in place
// of ordinary local users.
inline constexpr int kSelectShort = 1;
inline constexpr int kSelectForeign = 2;
inline constexpr int kSelectRevoked = 4;
inline constexpr int kSelectCertificateUsers = 8;
// The selections of the callers.
inline constexpr int kSelectListAction = kSelectForeign | kSelectRevoked;
inline constexpr int kSelectRevoke = kSelectShort | kSelectForeign;
inline constexpr int kSelectDelete = kSelectShort | kSelectForeign | kSelectRevoked;
inline constexpr int kSelectExport = kSelectShort;
inline constexpr int kSelectCertificateExport = kSelectShort | kSelectCertificateUsers;

// The state tag of a record: "  (LD)", "  (R) ", "  (LI)", "  (LW)",
// "  (LP)" or blanks.
const char* StateTag(const UREC& user);
// Whether the selection lists the record.
bool IsEligible(const UREC& user, int selection);

// Lists the user records of the database that the selection admits (never
// the administrator), under `heading`. 0 once shown; 1543 when nothing was
// eligible or the operator quit; the status of a record that does not
// decrypt, or of opening the database.
int ShowUsers(int selection, std::string_view heading, const uint8_t databaseKey[kDatabaseKeySize]);

// The sort order of listing entries: byte order of the text behind the
// 6-character state tag, that is of the user IDs (upper case first).
bool usrCompare(const std::string& a, const std::string& b);

// Shows the entries (each a state tag followed by its line) under the
// heading line, sorted, pausing every 22 lines when standard input is a
// terminal. 0 once all were shown; 1543 when there was nothing to show or
// the operator quit at a pause.
int ShowEntries(std::string_view heading, std::vector<std::string>& entries);

}  // namespace guard::admin
