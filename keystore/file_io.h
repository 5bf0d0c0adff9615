// Checked positional file I/O for the database file and its companions.
//
// Every function returns 0 or a status: 1280 plus the system error number, with
// a short transfer (the file ended early) reported as EIO.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace guard {

// A session that only reads opens the store's files for reading alone, so
// that it cannot write anything.
enum class FileAccess { kReadWrite, kReadOnly };

// Opens a file of the store (the database, its journal): never through a
// symbolic link, and only a regular file owned by this process's user or by
// root, or shared through the data directory's group (OpenSharedFile). A
// refused file is logged with the reason. Returns the descriptor, or
// -1 with errno set.
int OpenStoreFile(const std::string& path, int flags, mode_t mode);

int ReadFullyAt(int fd, MutableBytes out, uint64_t offset);
int WriteFullyAt(int fd, Bytes data, uint64_t offset);
// fsync, so that what was written survives a crash of the machine.
int SyncFile(int fd);
// fdatasync: the data and what is needed to read it back (the size), without
// the file's other metadata; cheaper when the size did not change.
int SyncData(int fd);
// Makes a created, renamed or removed directory entry durable.
int SyncParentDirectory(const std::string& path);
// The path with its last component (after the last slash, or the whole path
// when there is none) replaced by `name`.
std::string SiblingPath(const std::string& path, std::string_view name);
// Current size of an open file, or -1 with errno set.
int64_t FileSize(int fd);

}  // namespace guard
