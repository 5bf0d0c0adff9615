// Channel exits as the agent drives them: loaded from "library(entry)"
// with dlopen, each with its own exit parameter block (MQCXP) and exit
// buffer kept for the life of the channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/mqi.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

// Finds and loads the entry point named "library(entry)": a library given
// with an absolute path is opened as it is; one given by name only is
// looked for in the exit search path (as NAME, NAME.so, libNAME.so), and
// nowhere else.
PLR_MQ_API void* LoadExitEntry(const std::string& name, std::string& error);

// The file of the exit library `library` (a name without a path) in the
// exit search path.
std::optional<std::string> FindInExitPath(const std::string& library);

// Whether `name` is "library(entry)" with a library of the exit search path.
bool IsInstalledExit(const std::string& name);

class PLR_MQ_API ChannelExit {
 public:
  struct Result {
    MQLONG response = MQXCC_OK;
    bool valid = true;  // false: the exit reported data outside its buffer
    Bytes output;       // the agent buffer or the exit buffer, as the exit chose
  };

  // Loads the exit; null with `error` when it cannot be.
  static std::unique_ptr<ChannelExit> Load(const std::string& name, MQLONG exit_id, const std::string& exit_data,
                                           std::string& error);
  ~ChannelExit();
  ChannelExit(const ChannelExit&) = delete;
  ChannelExit& operator=(const ChannelExit&) = delete;

  // Calls the exit with `data` in an agent buffer of at least `capacity`
  // bytes. A response of MQXCC_SUPPRESS_EXIT ends its calls for good.
  Result Call(MQCD& cd, MQLONG reason, Bytes data, size_t capacity = 0);

  MQCXP& parameters() { return cxp_; }
  const std::string& name() const { return name_; }
  bool active() const { return initialised_ && !suppressed_; }

 private:
  ChannelExit() = default;

  std::string name_;
  MQ_CHANNEL_EXIT* entry_ = nullptr;
  MQCXP cxp_{};
  MQLONG exit_buffer_length_ = 0;
  MQPTR exit_buffer_ = nullptr;
  std::vector<uint8_t> agent_buffer_;
  bool initialised_ = false;
  bool suppressed_ = false;
};

}  // namespace guard::mq
