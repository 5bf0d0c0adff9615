// The administrators of other systems known to this one.
//
// A foreign user whose key came in as another system's administrator key
// (the unsigned single-user import of the administration program) may sign
// export messages; no other foreign user may. The user records carry no
// room for that mark, so the IDs are kept in a file of their own beside the
// database ("plrs.admins" in the data directory): "PLRA", a big-endian
// 32-bit count, then one 48-byte zero-padded ID per administrator. The file
// is replaced whole (temporary file, fsync, rename), mode 0660, never
// through a symbolic link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace guard {

inline constexpr const char* kForeignAdminsFile = "plrs.admins";

// 0 with `listed` telling whether `id` is another system's administrator; a
// missing file lists nobody. 1048 for a damaged file, 1280 + errno when it
// cannot be read.
int IsForeignAdmin(std::string_view id, bool& listed);
// Appends every listed ID to `ids`; errors as IsForeignAdmin.
int ListForeignAdmins(std::vector<std::string>& ids);
// Adds `id` to the list (nothing changes when it is listed already).
int AddForeignAdmin(std::string_view id);
// Takes `id` off the list (nothing changes when it is not listed).
int RemoveForeignAdmin(std::string_view id);
// Forgets every administrator: the database they were registered in is gone.
int ClearForeignAdmins();

}  // namespace guard
