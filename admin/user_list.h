// The listing of user records for the operator: one line per eligible
// record, sorted by user ID, shown with a pause after every 22 lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace guard::admin {

inline constexpr size_t kStateTagSize = 6;
inline constexpr size_t kLinesPerPage = 22;

// The sort order of listing entries: byte order of the text behind the
// 6-character state tag, that is of the user IDs (upper case first).
bool usrCompare(const std::string& a, const std::string& b);

// Shows the entries (each a state tag followed by its line) under the
// heading line, sorted. 0 once all were shown; 1543 when there was nothing
// to show or the operator quit at a pause.
int ShowEntries(std::string_view heading, std::vector<std::string>& entries);

}  // namespace guard::admin
