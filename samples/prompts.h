// The questions the sample programs ask at the terminal: user ids, passwords
// and destination ids never come from their command lines.
#pragma once

namespace guard::samples {

inline constexpr int kIdSize = 48;

// Asks for what the action needs, each answer up to kIdSize bytes: "Dest ID: "
// for the encrypting actions, "User ID: " and "Password: " (no echo) for
// signing and getting, all three for the combined actions. 0, or the status of
// the first prompt that failed.
int PromptIds(int action, char* userId, char* password, char* destId);

// The two programs word the combined whole-message requests slightly
// differently ("Seal then Sign" against "Seal then sign").
enum class Wording { kCapitalised, kLowerCase };

// Logs the line that describes the request of `action` on `file`; the
// delimited actions name the "<" and ">" delimiters.
void DescribeRequest(int action, const char* file, const char* userId, const char* destId, Wording wording);

}  // namespace guard::samples
