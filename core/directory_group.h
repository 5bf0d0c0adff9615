// Files and folders that one member of a group makes in a folder the group
// shares, given the folder's group so that the other members can use them.
#pragma once

#include <string>

namespace guard {

// The folder `path` lies in: "." for a bare name, "/" for one at the root.
std::string DirectoryOf(const char* path);

// Gives a file this process just created in a directory the group may write
// the directory's group, as a set-group-ID directory would: so the other
// members of a shared data directory's group can use what one of them made.
// `fd` is the file's descriptor, or -1 to change `path` itself (a socket, a
// folder); a link is never followed. A process not in that group leaves it
// as it is.
void TakeDirectoryGroup(const char* path, int fd = -1);

}  // namespace guard
