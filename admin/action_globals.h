// The process-wide values of the administration program.
//
// The program sets them once its command line is parsed; its PKCS #12 and
// import units read them to learn whether they may ask the operator. The
// services below the programs are given what they need as values.
#pragma once

#include <cstdint>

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
