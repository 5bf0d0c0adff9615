// Random bytes straight from the operating system's random source. Every
// message key, HMAC key, database key, generated password and key-generation
// seed is drawn here.
#pragma once

#include <cstdint>
#include <span>

namespace guard::crypto {

// Fills `out`; 0, or the toolkit status of a failed random source.
int OsRandom(std::span<uint8_t> out);

}  // namespace guard::crypto
