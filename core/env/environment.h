// The process environment, read and changed under one lock.
//
// getenv and putenv may not run at the same time: putenv can move the table
// that getenv walks. Every reader and writer of the system goes through here.
#pragma once

#include <mutex>
#include <shared_mutex>

#define PLR_ENV_API __attribute__((visibility("default")))

namespace guard::env {

// The value of `name`, or NULL when it is not set. The text stays valid: the
// environment never frees a string it was given.
PLR_ENV_API const char* Get(const char* name);

// The lock held for writing, for a reader-modify-putenv sequence. Strings
// handed to putenv must live for the rest of the process.
PLR_ENV_API std::unique_lock<std::shared_mutex> LockForWriting();

}  // namespace guard::env
