// Proofs of a password already checked on this thread, so that a call that
// repeats it can be checked again without opening what the password guards.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/crypto/digest.h"

namespace guard {

using PasswordProof = std::array<uint8_t, crypto::kSipHash128Size>;

// A keyed digest (SipHash-2-4, 128 bits) of `password` under a random key of
// the calling thread, made on first use and wiped when the thread ends: a
// proof made on one thread is never taken on another. A null password and an
// empty one give different proofs. 0, or the status of the random source or
// the toolkit.
int ProvePassword(const char* password, PasswordProof& proof);
int ProvePassword(std::string_view password, PasswordProof& proof);

// Whether `password` gives `proof` on this thread (compared in constant time).
bool PasswordMatches(const char* password, const PasswordProof& proof);

}  // namespace guard
