// One end of a channel as a channel agent drives its exits, in this process:
// one channel definition shared by all its exits, and for each exit its own
// parameter block and exit buffer, kept from call to call.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "platform/mq/mqi.h"

namespace guard::testing {

class ChannelEnd {
 public:
  struct Exit {
    MQ_CHANNEL_EXIT* entry = nullptr;
    MQCXP cxp{};
    MQLONG bufferLength = 0;
    MQPTR buffer = nullptr;
    bool started = false;  // initialised and not yet terminated
  };

  ChannelEnd(const std::string& channel, MQLONG type, const std::string& qmgr = "QM1");
  // Terminates the exits a failed test left running.
  ~ChannelEnd();
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;

  MQCD& cd() { return cd_; }
  Exit& Add(MQ_CHANNEL_EXIT* entry, MQLONG exitId, const std::string& exitData);

  // One call with `data` in an agent buffer of its own size; `data` receives
  // what the exit passes on (the agent or the exit buffer, as it said).
  // Returns ExitResponse.
  MQLONG Call(Exit& exit, MQLONG reason, std::vector<uint8_t>& data);
  MQLONG Call(Exit& exit, MQLONG reason) {
    std::vector<uint8_t> none;
    return Call(exit, reason, none);
  }

  // The channel's data area as the control record names it; NULL without one.
  PPLRDAT Area() const;
  // The 12 bytes of the control record.
  std::string ControlRecord() const;

 private:
  MQCD cd_{};
  std::list<Exit> exits_;
};

// A transmission header for `queue` on `qmgr` followed by `body`, as a
// sending message exit finds it (numbers in this machine's encoding).
std::vector<uint8_t> TransmissionMessage(const std::string& body, const char* format = MQFMT_STRING,
                                         MQLONG report = 0, const std::string& queue = "TARGET",
                                         const std::string& qmgr = "QM2");
// The header of such a message, and what follows it.
MQXQH HeaderOf(const std::vector<uint8_t>& message);
std::string BodyOf(const std::vector<uint8_t>& message);
std::string Field(const char* field, size_t width);

}  // namespace guard::testing
