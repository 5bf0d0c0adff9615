// The private keys this thread opened last from its cached user records.
//
// Opening a private key decrypts part of the user's sealed record with the
// record cipher, which costs a signature's worth of time over again on small
// messages. The thread keeps the last keys it opened beside the sealed record
// and database key they came from, and a proof of the record's password: a
// lookup of the same sealed record under the same database key takes the
// key kept, after checking the password given against the proof. A record
// that changes, in the cache or in the database key, is opened anew.
// Entries are wiped when replaced, when the thread's data area is released
// and when the thread ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "keystore/records.h"

namespace guard {

// The key and its modulus size, as a private-key lookup returns them.
struct PrivateKeyOut {
  unsigned char* key;  // room for kPrivateKeySize bytes
  int* keyLen;
  int16_t* modulusSize;  // may be null
};

// 0 and the key kept for `sealed` opened under `databaseKey` for `userId`;
// 1029 when the password does not give the kept proof (unless `checkPassword`
// is false); 1537 when nothing is kept for them.
int TakeOpenedKey(std::string_view userId, Bytes sealed, const uint8_t* databaseKey, const char* password,
                  bool checkPassword, const PrivateKeyOut& out);

// Keeps what a lookup opened from `sealed` under `databaseKey`: the user's
// private key, its modulus size and a proof of the record's password.
void KeepOpenedKey(std::string_view userId, Bytes sealed, const uint8_t* databaseKey, const UREC& user);

// Wipes every key this thread keeps, as when its context is destroyed.
void ForgetOpenedKeys();

}  // namespace guard
