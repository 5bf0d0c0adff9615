// Key lookups of the user-key database: public keys by user id or id prefix,
// a user's private key after a password check, a user's decrypted record,
// and the administrator's id and password. Single-user lookups go through
// the calling thread's record cache.
#pragma once

#include <cstdint>
#include <string_view>

#include "keystore/protocol.h"
#include "keystore/records.h"

extern "C" {

// One public key.
typedef struct {
  int32_t publ_klen;
  char user_id[48];
  unsigned char publ_k[512];
  int16_t modulusSize;
} PUBLICKEY, *PPUBLICKEY;

// `numkeys` entries; allocated by GetPublicKey, released by the caller with
// free() whenever the pointer is set, whatever the status.
typedef struct {
  int32_t numkeys;
  PUBLICKEY keys[1];
} PUBLICKEYS, *PPUBLICKEYS;

// Set by the channel exits for the thread of each exit call: inside one
// GetPrivateKey checks no password.
extern thread_local int isExit;

// The public key of a user, or with an id ending in '*' the keys of every
// user whose id begins with the characters before it (in file order). 0 and
// the block; 1537 when no key was found; 1167 when the directory's key of a
// user not here is longer than a key of at most 2048 bits; 1049 when a user
// of a prefix lookup (or a cached user) is revoked; 1025; the database
// server's failures as they are (1544, 1047, 1280 + errno: a server that
// ended or does not answer is never a user not found).
int GetPublicKey(const char* userId, PPUBLICKEYS* keys);

}  // extern "C"

namespace guard {

// The private key (at most 2048 bytes into `keyBuf`) of a user whose stored
// password equals `password`; 1029 when it does not, 1537, 1049.
// `modulusSize` may be null.
int GetPrivateKey(const char* userId, const char* password, unsigned char* keyBuf, int* keyLen,
                  int16_t* modulusSize);

// The decrypted record of a user; 1049 with the record when revoked.
int RetrieveUserID(std::string_view userId, UREC& user, CLN_HND handle);
// First and next user whose id starts with the characters before the '*'
// that ends `userId`.
int RetrieveFirstUserID(std::string_view userId, UREC& user, CLN_HND handle);
int RetrieveNextUserID(std::string_view userId, UREC& user, CLN_HND handle);

// Decrypts a stored user record with the database key; 1049 when revoked.
// The output is cleared when decryption fails.
int DecryptRecord(std::string_view userId, UREC& user, const CLN_REC& rec);

// The first administrator of the file: its id (48 bytes), password (20 bytes,
// may be null) and certificate flag (may be null). `databaseKey` (16 bytes)
// may be null: the key is then obtained. 1537 when there is none.
int GetAdminID(char* userId, char* password, const unsigned char* databaseKey, int* certFlag);

// Imports a user the database does not know from the public-key directory,
// storing the new foreign user through `handle` and handing its record back
// in `user`. The certificate services above the key store provide it and
// install it when the library loads; a public-key lookup of a missing user
// asks it.
using DirectoryImport = int (*)(std::string_view userId, UREC* user, CLN_HND handle);
void SetDirectoryImport(DirectoryImport import);

}  // namespace guard
