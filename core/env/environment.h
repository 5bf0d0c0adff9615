// The process environment, read and changed under one lock.
//
// getenv and putenv may not run at the same time: putenv can move the table
// that getenv walks. Every reader and writer of the system goes through here.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#define PLR_ENV_API __attribute__((visibility("default")))

namespace guard::env {

// The value of `name`, or NULL when it is not set. The text stays valid: the
// environment never frees a string it was given. A thread looks a name up
// again only once the environment has changed since it last did (an entry
// added, removed or replaced by setenv, putenv, unsetenv, clearenv or the
// configuration file).
PLR_ENV_API const char* Get(const char* name);

// A number that stays the same for as long as the calling thread's view of
// the environment does: what the thread worked out from settings while it
// was given one number still holds while it is given that number again.
// Numbers are the thread's own; 0 means the view cannot be kept (an
// environment too large to remember), and then nothing worked out holds.
PLR_ENV_API uint64_t Generation();

// A value worked out from settings, kept by the calling thread until its
// view of the environment changes: declared thread_local by its one user,
// so that a setting a hot call needs costs a number compared rather than a
// name looked up and parsed.
template <typename T>
class Remembered {
 public:
  template <typename Derive>
  T Get(Derive derive) {
    const uint64_t now = Generation();
    if (now == 0 || now != generation_) {
      value_ = derive();
      generation_ = now;
    }
    return value_;
  }

 private:
  uint64_t generation_ = 0;
  T value_{};
};

// The lock held for writing, for a reader-modify-putenv sequence. Strings
// handed to putenv must live for the rest of the process.
PLR_ENV_API std::unique_lock<std::shared_mutex> LockForWriting();

// One call of the system's interface: while the calling thread holds it, the
// environment is looked at for changes once, when the outermost call begins,
// rather than at every read; a change the system itself makes meanwhile (a
// configuration file loaded) is still seen at the next read. Calls nest.
class PLR_ENV_API CallView {
 public:
  CallView();
  ~CallView();
  CallView(const CallView&) = delete;
  CallView& operator=(const CallView&) = delete;
};

}  // namespace guard::env
