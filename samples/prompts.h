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

}  // namespace guard::samples
