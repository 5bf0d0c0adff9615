// Command line of the sample programs.
//
// Each option letter sets one bit of a flag set; the set must equal one row
// of the table of valid combinations exactly, and that row names the action.
// User ids, passwords and destination ids never come from the command line:
// the programs prompt for them.
#pragma once

#include <cstdint>

#include "guard_api.h"

namespace guard::samples {

enum Action : int {
  kEncrypt = 1,
  kEncryptParts = 2,
  kSign = 3,
  kGet = 4,
  kEncryptThenSign = 5,
  kEncryptPartsThenSign = 6,
  kSignThenEncrypt = 7,
  kSignThenEncryptParts = 8,
  kEncryptAtOffsets = 9,
  kEncryptAtOffsetsThenSign = 10,
  kSignThenEncryptAtOffsets = 11,
};

// Buffer sizes the callers hand to the parser.
inline constexpr int kFileNameSize = 200;   // 199 characters and the terminator
inline constexpr int kObjectNameSize = 49;  // queue and queue manager names
inline constexpr int kMaxRanges = 100;      // entries of a range array
inline constexpr int kRangeTextMax = 1000;  // characters of the -b text

}  // namespace guard::samples

extern "C" {

// Parses the options into the outputs; 0, or -1 after a message naming the
// refused argument. The user id, password and destination id are not used.
// `ranges` holds kMaxRanges entries; `numRanges` receives their count.
int GetPLR_PUTArgs(int argc, char* const* argv, int* action, char* fileName, char* queueName,
                   PLRLONG* count, char* qmgrName, char* userId, char* password,
                   PLRLONG* bufSize, char* destId, PLRLONG* numTrailers, RANGE* ranges,
                   short* numRanges);

// -1 when `source` begins with '-' or is longer than `limit` characters;
// otherwise copies it, terminated, into `target` (limit + 1 bytes) and gives 0.
int GetString(const char* source, char* target, int limit);

// 0 and the action of the first row whose flags equal `flags`, else -1.
int CheckValidArgs(int* action, uint32_t flags);

// Writes the usage text, naming the program whose arguments were parsed last.
void DisplayHelp(void);
// The usage text, each line ended with a newline, naming the program as
// `argv0` calls it (its last path element).
const char* UsageText(const char* argv0);

// Parses "offset,length,offset,length..." into `numRanges` entries of
// `ranges`; 0, or -1 after a message. Nothing is stored on failure.
int extractRanges(short numRanges, const char* text, RANGE* ranges);
}
