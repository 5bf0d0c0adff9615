// Settings of the embedded queue manager, read from the environment on each
// use (nothing is cached, so a process may point at another root).
#pragma once

#include <cstddef>
#include <optional>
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

// For tests of a receiving end's checks: PELORINE_MQ_TEST_FLIP names the
// offset of one byte that a sending channel end inverts in every message it
// sends (behind its message exit). Unset, or not a number: nothing changes.
std::optional<size_t> TestFlipOffset();

// Folders searched for an exit library named without a path: the absolute
// folders of PELORINE_MQ_EXIT_PATH (colon-separated; relative and empty
// items are passed over), then the root's "exits" folder.
std::vector<std::string> ExitSearchPath();

}  // namespace guard::mq
