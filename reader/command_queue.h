// The command-queue reader: registers the users carried by the export
// messages on "SYSTEM.PELORINE.COMMANDS", one message at a time, and moves a
// message it cannot register to "SYSTEM.PELORINE.PROBLEMS", where reading
// stops. A message leaves the command queue only once it was registered or
// put on the problem queue.
#pragma once

#include <string>

namespace guard::reader {

inline constexpr const char* kCommandQueue = "SYSTEM.PELORINE.COMMANDS";
inline constexpr const char* kProblemQueue = "SYSTEM.PELORINE.PROBLEMS";

// The queue manager named by the program's argument: the trigger message's
// queue manager field when the argument is a whole trigger message (at least
// 732 characters beginning "TMC "), else the argument's first 47
// characters; empty (the default queue manager) without argument.
std::string QueueManagerOf(const char* argument);

// Processes the command queue of the queue manager; 0 when the queue was
// emptied, else the status that stopped it (a registration status, an MQ
// reason code).
int CheckCommandQueue(const std::string& qmgrName);

}  // namespace guard::reader
