// Settings of the embedded queue manager, read from the environment on each
// use (nothing is cached, so a process may point at another root).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace guard::mq {

// Directory holding one folder per queue manager: PELORINE_MQ_ROOT, by
// default "/var/pelorine/mq".
std::string RootDirectory();

// Folder and database of one queue manager under the root. Names may hold
// '/', which becomes '&' (a character MQ names never hold).
std::string QueueManagerDirectory(std::string_view qmgr);
std::string QueueManagerDatabase(std::string_view qmgr);

// File naming the default queue manager, inside the root.
std::string DefaultQueueManagerFile();

// Folders searched for an exit library named without a path:
// PELORINE_MQ_EXIT_PATH (colon-separated), then the root's "exits" folder.
std::vector<std::string> ExitSearchPath();

}  // namespace guard::mq
