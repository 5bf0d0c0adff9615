/*
 * Finds exit libraries, resolves their entry points and calls them. A "library(entry)" name is
 * split, the library is located and opened, and the symbol found becomes the function a
 * ChannelExit keeps. Its parameter block and the exit's own buffer pointer persist between calls,
 * so an exit can carry state through the channel, while the agent buffer is refilled each time.
 * Once an exit asks to be suppressed, Call hands data straight through.
 */
#include "platform/mq/channel_exit.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/mq/names.h"
#include "platform/mq/settings.h"

namespace guard::mq {
namespace {

// Libraries stay loaded once opened (RTLD_NODELETE): an exit may leave
// thread-specific data behind whose destructors live in it.
void* OpenLibrary(const std::string& path, std::string& error) {
  // RTLD_NOW makes an unresolved symbol fail the load here instead of in the middle of a running
  // channel. RTLD_LOCAL keeps the symbols of one exit library from satisfying references in
  // another.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "cannot load " + path;
  }
  return handle;
}

// "library(entry)": false when the name has not that form.
bool SplitExitName(const std::string& name, std::string& library, std::string& entry) {
  // The last parenthesis is the split point, so "/opt/a(1)/x(Entry)" yields "/opt/a(1)/x" and
  // "Entry". An empty library or entry is refused: in "lib()" open is 3, and 3 + 2 reaches the
  // size of 5. An empty name stops at the npos test, before back() is called.
  const size_t open = name.rfind('(');
  if (open == std::string::npos || open == 0 || name.back() != ')' || open + 2 >= name.size()) return false;
  library = name.substr(0, open);
  entry = name.substr(open + 1, name.size() - open - 2);
  return true;
}

// An absolute path is opened as it is; a name without a path is looked for
// in the exit search path only: never in the current directory, never on
// the system's library path.
void* FindLibrary(const std::string& library, std::string& error) {
  if (library.find('/') != std::string::npos) {
    if (library.front() == '/') return OpenLibrary(library, error);
    error = "exit library '" + library + "' is neither a name nor an absolute path";
    return nullptr;
  }
  if (auto path = FindInExitPath(library)) return OpenLibrary(*path, error);
  error = "no exit library " + library + " in the exit search path";
  return nullptr;
}

}  // namespace

std::optional<std::string> FindInExitPath(const std::string& library) {
  if (library.empty() || library.find('/') != std::string::npos) return std::nullopt;
  for (const auto& dir : ExitSearchPath()) {
    // Directory order outranks spelling: "libx.so" in an earlier directory wins over a plain "x"
    // in a later one. Only existence is tested, so a file found here can still fail to load.
    for (const std::string& file : {library, library + ".so", "lib" + library + ".so"}) {
      std::string path = dir + "/" + file;
      if (::access(path.c_str(), F_OK) == 0) return path;
    }
  }
  return std::nullopt;
}

// A name with an absolute path gives false even if LoadExitEntry could open it. The entry itself
// is not looked up.
bool IsInstalledExit(const std::string& name) {
  std::string library, entry;
  return SplitExitName(name, library, entry) && FindInExitPath(library).has_value();
}

void* LoadExitEntry(const std::string& name, std::string& error) {
  std::string library, entry;
  if (!SplitExitName(name, library, entry)) {
    error = "exit name '" + name + "' is not library(entry)";
    return nullptr;
  }
  void* handle = FindLibrary(library, error);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, entry.c_str());
  dlclose(handle);  // the library stays: RTLD_NODELETE
  if (symbol == nullptr) error = "no entry " + entry + " in " + library;
  return symbol;
}

std::unique_ptr<ChannelExit> ChannelExit::Load(const std::string& name, MQLONG exit_id, const std::string& exit_data,
                                               std::string& error) {
  void* entry = LoadExitEntry(name, error);
  if (entry == nullptr) return nullptr;
  std::unique_ptr<ChannelExit> exit(new ChannelExit);
  exit->name_ = name;
  exit->entry_ = reinterpret_cast<MQ_CHANNEL_EXIT*>(entry);
  MQCXP& p = exit->cxp_;
  std::memcpy(p.StrucId, "CXP ", 4);
  p.Version = MQCXP_CURRENT_VERSION;
  p.ExitId = exit_id;
  SetField(p.ExitData, exit_data);
  p.HeaderLength = exit_id == MQXT_CHANNEL_MSG_EXIT ? 428 : 0;
  SetField(p.PartnerName, "");
  p.ExitNumber = 1;
  SetField(p.SSLCertUserid, "");
  return exit;
}

ChannelExit::~ChannelExit() = default;

// The data must not point into this exit's own agent buffer, such as the output of its previous
// call, because the buffer is cleared before the data is copied in.
ChannelExit::Result ChannelExit::Call(MQCD& cd, MQLONG reason, Bytes data, size_t capacity) {
  Result result;
  if (suppressed_) {
    result.output = data;
    return result;
  }
  // A fresh agent buffer for every call: what the exit left there last time
  // is not the agent's business.
  agent_buffer_.assign(std::max({capacity, data.size(), size_t{1}}), 0);
  if (!data.empty()) std::memcpy(agent_buffer_.data(), data.data(), data.size());
  MQLONG data_length = static_cast<MQLONG>(data.size());
  // With neither data nor capacity the exit is told 0, though one byte is allocated so that it
  // gets a real pointer. With 100 bytes of data and a capacity of 4096 it is told 4096.
  MQLONG agent_length = capacity == 0 && data.empty() ? 0 : static_cast<MQLONG>(agent_buffer_.size());
  // The block outlives the call, so the answers are reset first: an exit that sets nothing has
  // accepted the data in the agent buffer.
  cxp_.ExitReason = reason;
  cxp_.ExitResponse = MQXCC_OK;
  cxp_.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
  cxp_.Feedback = 0;
  entry_(&cxp_, &cd, &data_length, &agent_length, agent_buffer_.data(), &exit_buffer_length_, &exit_buffer_);
  // Set whatever the exit answered, so active() shows that the initialisation call was made, not
  // that the exit agreed to it.
  if (reason == MQXR_INIT) initialised_ = true;
  result.response = cxp_.ExitResponse;
  if (result.response == MQXCC_SUPPRESS_EXIT) {
    suppressed_ = true;
    // The caller sees an ordinary success with its original data; changes the exit made in the
    // agent buffer are dropped.
    result.response = MQXCC_OK;
    result.output = data;
    return result;
  }
  bool from_exit = (cxp_.ExitResponse2 & MQXR2_USE_EXIT_BUFFER) != 0;
  if (from_exit) {
    // The sign test is needed because a length of -1 would pass the upper bound and then become a
    // huge size_t.
    result.valid = exit_buffer_ != nullptr && data_length >= 0 && data_length <= exit_buffer_length_;
    if (result.valid) result.output = Bytes(static_cast<const uint8_t*>(exit_buffer_), static_cast<size_t>(data_length));
  } else {
    result.valid = data_length >= 0 && static_cast<size_t>(data_length) <= agent_buffer_.size();
    // The output is a view of the agent buffer, so it must be used or copied before the next call
    // refills it.
    if (result.valid) result.output = Bytes(agent_buffer_.data(), static_cast<size_t>(data_length));
  }
  return result;
}

}  // namespace guard::mq
