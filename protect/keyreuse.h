// The key-reuse record: a message key or HMAC key kept, already wrapped, for
// further messages of one thread or channel, within a use count and a time.
// Plain keys are never kept here: the cached key is held encrypted under the
// database key material and decrypted only for the message that uses it.
#pragma once

extern "C" {

typedef struct TagKeyReuse {
  long nKeyReusesMax;          // reuse limit; 0 or less: no count limit
  long nKeyReusesLeft;         // uses left of the current key
  long KeyGenerationInterval;  // seconds until a new key is due; 0 or less: no time limit
  long NextKeyGenerationTime;  // when the next key is due, in seconds since boot (KeyReuseNow)
  long WrappedKeyLengthS;      // cached wrapped key, sender side
  long WrappedKeyLengthR;      // cached wrapped key, receiver side
  long EncryptedKeyLengthS;    // cached encrypted key, sender side; 0: nothing cached
  long EncryptedKeyLengthR;    // the same, receiver side
  int KeyPLRExitDebug;         // 1 turns on the diagnostic lines
  unsigned char* pWrappedSymmetricKeyS;    // 512 bytes: last wrapped key sent
  unsigned char* pEncryptedSymmetricKeyS;  // 272 bytes: that key, encrypted
  unsigned char* pWrappedSymmetricKeyR;    // 512 bytes: last wrapped key received
  unsigned char* pEncryptedSymmetricKeyR;  // 272 bytes: its unwrapped key, encrypted
  // The recipient whose wrapped key the sender side caches: a cached message
  // key serves only that recipient.
  char RecipientUserIDS[48];
} KEYREUSE, *PKEYREUSE;

}  // extern "C"
