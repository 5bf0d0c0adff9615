// The database file handled directly, without the database server: taking
// it over from a running server, and replacing it by a new file in one step.
// Re-encryption and the format converter build the new file with their own
// storage engine and install it with these.
#pragma once

#include <cstddef>
#include <string>

#include "keystore/engine.h"

namespace guard::admin {

// Asks the database server to stop and opens the database file in `engine`
// once the server has let go of it (its lock). 1280 + EWOULDBLOCK when the
// server does not stop in time.
int TakeOverDatabaseFile(StorageEngine& engine, const std::string& path);

// Creates an empty database file at `path`, removing a stale one and its
// journal first, and opens it in `engine`.
int CreateFreshDatabaseFile(StorageEngine& engine, const std::string& path);

// Puts the completed file `newPath` in place of `path` in one step (a
// rename), after linking the old file to `backupPath` when that is given.
// The journal of `newPath` is removed.
int ReplaceDatabaseFile(const std::string& newPath, const std::string& path, const std::string& backupPath);

// Removes an unfinished database file and its journal.
void DiscardDatabaseFile(const std::string& path);

// Names of the new database files that re-encryption and set-up build in
// the data directory before they rename them over the live one.
inline constexpr const char* kReEncryptFile = "plrs.rekey";
inline constexpr const char* kSetUpFile = "plrs.setup";

// Puts the completed file `newPath` in place of the live database `path`:
// the database server is stopped first, so that it lets go of the old file.
int InstallDatabaseFile(const std::string& newPath, const std::string& path);

// Removes what a re-encryption or set-up that was interrupted left beside
// the database `path` (the new file and its journal), saying so; a file that
// its run still builds (that run holds the lock on the file) stays.
void RemoveInterruptedWork(const std::string& path);

// Ends the process at once when the environment setting
// PELORINE_TEST_EXIT_AT names `step`, as a crash there would: the tests of
// interrupted runs stop them at a named point.
void ExitHereInTests(const char* step);

}  // namespace guard::admin
