// Every channel start loads the configuration file into the environment:
// load the input as that file twice, and check that both loads succeed (a
// private regular file always loads) and that the second leaves every value
// as the first left it: search paths are not extended twice, other names get
// the same last value again.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/status.h"
#include "fuzz/private_directory.h"

extern char** environ;

namespace {

using PutEnv = int (*)(char*);

// The strings the configuration handed to the environment. It keeps them for
// the life of the process; here that life is one input, after which the
// target takes them back.
std::vector<char*> g_handedOver;
// The environment entries of the process before the first input, by name.
std::map<std::string, char*> g_original;

PutEnv RealPutEnv() {
  static const auto real = reinterpret_cast<PutEnv>(dlsym(RTLD_NEXT, "putenv"));
  if (real == nullptr) std::abort();
  return real;
}

std::string NameOf(const char* entry) { return std::string(entry, std::strcspn(entry, "=")); }

// The value of `name` in an environment as it was, or null.
const char* ValueIn(const std::vector<char*>& environment, const std::string& name) {
  for (const char* entry : environment) {
    if (NameOf(entry) == name) return entry + name.size() + 1;
  }
  return nullptr;
}

bool SameValue(const char* a, const char* b) { return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0); }

std::string Prepare() {
  guard::fuzz::UsePrivateDataDirectory();
  (void)RealPutEnv();
  for (char** entry = environ; *entry != nullptr; ++entry) g_original.emplace(NameOf(*entry), *entry);
  return guard::fuzz::PrivatePath("pelorine.conf");
}

// Puts back what the process had before the input, then frees the strings.
void RestoreEnvironment() {
  for (char* entry : g_handedOver) {
    const std::string name = NameOf(entry);
    const auto original = g_original.find(name);
    if (original != g_original.end() ? RealPutEnv()(original->second) != 0 : unsetenv(name.c_str()) != 0) {
      std::abort();
    }
  }
  for (char* entry : g_handedOver) std::free(entry);
  g_handedOver.clear();
}

}  // namespace

extern "C" int putenv(char* entry) noexcept {
  g_handedOver.push_back(entry);
  return RealPutEnv()(entry);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = Prepare();
  guard::fuzz::EmptyLog();
  guard::fuzz::WriteFile(path, guard::Bytes(data, size));
  if (guard::LoadConfiguration(path.c_str(), true) != guard::kOk) std::abort();
  // Only what passes through putenv changes: the names the second load
  // hands over must keep the values the first left.
  std::vector<char*> first;
  for (char** entry = environ; *entry != nullptr; ++entry) first.push_back(*entry);
  const size_t firstHandedOver = g_handedOver.size();
  if (guard::LoadConfiguration(path.c_str(), false) != guard::kOk) std::abort();
  for (size_t i = firstHandedOver; i < g_handedOver.size(); ++i) {
    const std::string name = NameOf(g_handedOver[i]);
    if (!SameValue(ValueIn(first, name), std::getenv(name.c_str()))) std::abort();
  }
  RestoreEnvironment();
  return 0;
}
