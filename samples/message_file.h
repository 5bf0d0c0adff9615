// The sample programs' files: the message file a put reads whole, and the
// saved-message file a get writes, one record per message:
//   "\r\nMessage #<n> start\r\n", the message bytes unchanged,
//   "\r\nMessage #<n> end" (no line end after it).
#pragma once

#include <vector>

namespace guard::samples {

// Reads the whole file; 0, or after a message the error number (5 when
// memory runs out, -1 for an empty file). Nothing is kept on failure.
int ReadData(const char* fileName, std::vector<unsigned char>& data);

// Writes one record numbered `number`. The first record saved in a run
// replaces the file's contents (`first`), later ones are appended. 0, or
// after a message the error number.
int SaveData(int number, const char* fileName, const void* message, long length, bool first);

}  // namespace guard::samples
