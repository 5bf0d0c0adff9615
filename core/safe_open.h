// Opening files in directories that others may write to. Any member of the
// data directory's group can replace a name there by a symbolic link, a pipe
// or a file of its own; following such a name would have the program write,
// chmod or replay records into a file it was never meant to touch.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/directory_group.h"

namespace guard {

// Opens `path` without following a symbolic link and without blocking on a
// pipe, and keeps it only when it is a regular file. Returns the descriptor
// (close-on-exec, blocking), or -1 with errno set. When the file itself was
// refused, `refusal` says why ("a symbolic link", "not a regular file") and
// errno is ELOOP, ENXIO (a pipe without reader, a socket) or EPERM;
// otherwise `refusal` is NULL.
int OpenRegularFile(const char* path, int flags, mode_t mode, const char*& refusal);

// OpenRegularFile that also refuses a file that neither this process's
// effective user nor root owns ("owned by another user", EPERM).
int OpenOwnedFile(const char* path, int flags, mode_t mode, const char*& refusal);

// OpenOwnedFile for the files of a data directory that a group shares (the
// directory belongs to the group and the group may write it, as with mode
// 2770): a file of another member is taken too when it has the directory's
// group and this process belongs to that group (or is root). Any member may
// write such a directory and everything the programs make there, so a
// member's file gives no member more than the group already has. Another
// user's file outside that rule is refused ("owned by another user", EPERM).
int OpenSharedFile(const char* path, int flags, mode_t mode, const char*& refusal);

// The refusal of `path` in words: for another user's file, also whose it
// is and what to do about it.
std::string RefusalText(const char* path, const char* refusal);

// Gives a file this process owns the mode `mode`; a shared file of another
// member keeps the mode its owner gave it. 0, or -1 with errno set.
int SetOwnFileMode(int fd, mode_t mode);

// The reason a failed open gives in a log line: the refusal, or else the
// system's text of `err`.
const char* OpenFailureText(const char* refusal, int err, char* buffer, size_t size);

}  // namespace guard
