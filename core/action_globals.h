// The three process-wide values of the administration program.
//
// The program sets them once its command line is parsed; the user-key store
// and the PKCS #12 units read them to learn which action runs and whether
// they may ask the operator. Every other program leaves them 0.
#pragma once

#include <cstdint>

// Action number chosen by the command line (5: import, which asks before a
// signed import is registered).
extern int globalAction;
// Modifier bits: 1 -b, 2 -t, 4 -c, 8 trusted.
extern uint8_t cmdFlagGlobal;
// Index of the first option: 3 in command-line mode (no prompts,
// confirmations answered by -b), 1 in interactive mode.
extern int16_t firstArgGlobal;

namespace guard::admin {

inline constexpr uint8_t kModBatch = 1;
inline constexpr uint8_t kModT = 2;
inline constexpr uint8_t kModCertificates = 4;
inline constexpr uint8_t kModTrusted = 8;

inline constexpr int16_t kInteractiveFirstArg = 1;
inline constexpr int16_t kCommandLineFirstArg = 3;

inline bool IsCommandLineMode(int16_t firstArg) { return firstArg > 2; }

}  // namespace guard::admin
