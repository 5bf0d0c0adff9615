#include "core/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/env/environment.h"
#include "core/log.h"
#include "core/status.h"

namespace guard {
namespace {

// Lines are read with room for 499 characters; a longer line arrives in pieces.
constexpr size_t kLineBuffer = 500;
constexpr const char* kMask = "********";

bool IsPathVariable(std::string_view name) {
  return name == "PATH" || name == "LIBPATH" || name == "SHLIB_PATH" || name == "LD_LIBRARY_PATH";
}

bool IsSecret(std::string_view name) {
  constexpr std::string_view kSecret = "PASSWORD";
  for (size_t i = 0; i + kSecret.size() <= name.size(); ++i) {
    if (strncasecmp(name.data() + i, kSecret.data(), kSecret.size()) == 0) return true;
  }
  return false;
}

// Removes one line end, then trailing blanks.
void TrimLine(char* line) {
  size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
  while (length > 0 && line[length - 1] == ' ') line[--length] = '\0';
}

// One configuration line: "name=value" split at the first equals sign.
struct ConfigLine {
  std::string_view name;
  const char* value;
  bool secret;
};

// The line as it may appear in a log.
void LogLine(const ConfigLine& line, const char* applied) {
  if (line.secret) {
    LogFormat("%.*s=%s\n", static_cast<int>(line.name.size()), line.name.data(), kMask);
  } else {
    LogFormat("%s\n", applied);
  }
}

// The value the variable gets: search paths are extended, not replaced, and a
// path already present is not added again.
struct Composed {
  const char* current;  // kept in front, or NULL
  const char* added;    // appended, or NULL
};

Composed Compose(const ConfigLine& line, const char* current) {
  // An empty current path would become an empty entry, which means the
  // working directory: treat it as unset.
  if (!IsPathVariable(line.name) || current == nullptr || *current == '\0') return {nullptr, line.value};
  if (std::strstr(current, line.value) != nullptr) return {current, nullptr};
  return {current, line.value};
}

bool Unchanged(const Composed& composed, const char* current) {
  if (current == nullptr) return false;
  if (composed.added == nullptr) return true;
  return composed.current == nullptr && std::strcmp(current, composed.added) == 0;
}

// "name=" current ":" added, allocated for the life of the process.
char* EnvironmentString(const ConfigLine& line, const Composed& composed) {
  const size_t currentLength = composed.current != nullptr ? std::strlen(composed.current) : 0;
  const size_t addedLength = std::strlen(composed.added);
  const size_t size = line.name.size() + 1 + currentLength + 1 + addedLength + 1;
  char* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return nullptr;
  char* out = text;
  std::memcpy(out, line.name.data(), line.name.size());
  out += line.name.size();
  *out++ = '=';
  if (composed.current != nullptr) {
    std::memcpy(out, composed.current, currentLength);
    out += currentLength;
    *out++ = ':';
  }
  std::memcpy(out, composed.added, addedLength + 1);
  return text;
}

// Every entry handed to putenv, kept for the life of the process even once a
// later line replaces it: a value read before may still be in use.
std::vector<char*>& HandedOut() {
  static auto* entries = new std::vector<char*>;
  return *entries;
}

// Room for one more kept entry; false when memory is short. The list grows
// by half again when full: every channel start adds entries, and growing it
// one by one would copy the whole list for each of them.
bool RoomForEntry() {
  std::vector<char*>& entries = HandedOut();
  if (entries.size() < entries.capacity()) return true;
  try {
    entries.reserve(entries.size() + entries.size() / 2 + 16);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Applies one line to the environment; 0, 1025 or 1280 + errno.
int ApplyLine(const ConfigLine& line, const char* path) {
  char name[kLineBuffer];
  std::memcpy(name, line.name.data(), line.name.size());
  name[line.name.size()] = '\0';

  // Channel threads read settings while another channel's start loads the file.
  auto lock = env::LockForWriting();
  const char* current = std::getenv(name);
  const Composed composed = Compose(line, current);
  if (Unchanged(composed, current)) return 0;
  char* entry = RoomForEntry() ? EnvironmentString(line, composed) : nullptr;
  if (entry == nullptr) {
    lock.unlock();
    LogFormat("Unable to allocate memory for %s\n", path);
    return kNoMemory;
  }
  if (putenv(entry) != 0) {
    const int err = errno;
    lock.unlock();
    std::free(entry);
    char text[128];
    const char* why = SystemText(err, text, sizeof text);
    if (line.secret) {
      LogFormat("Unable to add to environment for <%s=%s>, %s", name, kMask, why);
    } else {
      LogFormat("Unable to add to environment for <%s=%s>, %s", name, line.value, why);
    }
    return SystemError(err);
  }
  HandedOut().push_back(entry);
  lock.unlock();
  LogLine(line, entry);
  return 0;
}

// Opens the file for reading unless others than its owner may change it.
FILE* OpenConfiguration(const char* path, int& status) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    status = SystemError(err);
    char text[128];
    LogFormat("Unable to open %s, %s\n", path, SystemText(err, text, sizeof text));
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    status = SystemError(EACCES);
    LogFormat(
        "Configuration file %s is writable by group or others and was not loaded; "
        "remove that permission (chmod go-w %s)\n",
        path, path);
    return nullptr;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    status = LastSystemError();
    close(fd);
  }
  return file;
}

}  // namespace

const char* Setting(const char* name) { return TvdGetEnv(name, nullptr, nullptr, nullptr, nullptr); }

const char* DataDirectory() {
  thread_local env::Remembered<const char*> directory;
  return directory.Get([] {
    const char* dir = Setting("PLRSDIR");
    return dir != nullptr && *dir != '\0' ? dir : kDefaultDataDirectory;
  });
}

int LoadConfiguration(const char* path, bool debug) {
  if (debug) LogMsg("Start of SetEnvir\n");
  int status = 0;
  FILE* file = OpenConfiguration(path, status);
  if (file == nullptr) return status;
  LogFormat("Setting environment strings from %s\n", path);

  char text[kLineBuffer];
  while (status == 0 && std::fgets(text, sizeof text, file) != nullptr) {
    TrimLine(text);
    const char* equals = std::strchr(text, '=');
    // Lines without an equals sign are comments; a line without a name sets nothing.
    if (equals == nullptr || equals == text) continue;
    ConfigLine line{std::string_view(text, static_cast<size_t>(equals - text)), equals + 1, false};
    line.secret = IsSecret(line.name);
    status = ApplyLine(line, path);
  }
  if (status == 0 && std::ferror(file)) {
    const int err = errno;
    status = SystemError(err);
    char reason[128];
    LogFormat("Error occurred trying to read %s, %s\n", path, SystemText(err, reason, sizeof reason));
  }
  std::fclose(file);
  if (debug) LogMsg("End of SetEnvir\n");
  return status;
}

}  // namespace guard

extern "C" char* TvdGetEnv(const char* name, void* /*pEnvTable*/, long* pEnvTblIndex, int* pReturnCode,
                           long* pReasonCode) {
  if (pEnvTblIndex != nullptr) *pEnvTblIndex = 0;
  if (pReturnCode != nullptr) *pReturnCode = 0;
  if (pReasonCode != nullptr) *pReasonCode = 0;
  return const_cast<char*>(guard::env::Get(name));
}

extern "C" int SetEnvir(int Debug, void* /*pEnvTable*/) {
  return guard::LoadConfiguration(guard::kConfigurationFile, Debug != 0);
}
