#include "core/env/environment.h"

#include <cstdlib>

namespace guard::env {
namespace {

std::shared_mutex& Lock() {
  // Never destroyed: threads may read settings while the process exits.
  static auto* lock = new std::shared_mutex;
  return *lock;
}

}  // namespace

const char* Get(const char* name) {
  if (name == nullptr) return nullptr;
  std::shared_lock lock(Lock());
  return std::getenv(name);
}

std::unique_lock<std::shared_mutex> LockForWriting() { return std::unique_lock(Lock()); }

}  // namespace guard::env
