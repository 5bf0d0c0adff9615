// The sixteen symmetric cipher types of protected messages: the layout of
// each type's key material, encryption and decryption of a buffer under a
// type, and the generic decryption under a named algorithm.
//
// Key material (`SBuf`) is at most 48 bytes; its first `SLen` bytes are the
// message key that is wrapped for the recipients. Type 0 means type 2.
// Lengths follow the system's in/out rule: the long at `pOutDLen` holds the
// output capacity on entry and the length written on success; on failure it
// is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/certs/certc.h"
#include "protect/hardware.h"

extern "C" {

// Algorithms of `DecryptWithKey`.
enum {
  AI_RC2_CBCPad = 1,
  AI_MD5WithRC2_CBCPad,  // PKCS #5 v1.5 pbeWithMD5AndRC2-CBC; the key item is the password
  AI_DES_EDE3_CBC_IV8,   // no padding
  AI_RC4,
  AI_RC5_CBCPad,
  AI_RC6_CBCPad,
  AI_AES128_CBCPad,
  AI_AES192_CBCPad,
  AI_AES256_CBCPad,
};

// Parameters of an algorithm: IV (one block), RC2 effective key bits, the
// salt (8 bytes) and iteration count of the password-based scheme, rounds of
// RC5 and RC6. Members an algorithm does not use are ignored.
typedef struct {
  const unsigned char* iv;
  int effectiveKeyBits;
  const unsigned char* salt;
  int iterationCount;
  int rounds;
} SYM_PARAMS;

// The algorithm methods that the toolkit calls were given, in order,
// terminated by NULL. OpenSSL's providers decide the methods here, so the list
// is kept for callers that hand it on and has no effect.
extern const char* const DEMO_ALGORITHM_CHOOSER[];

int EncryptDES(const unsigned char* inData, long inDLen, unsigned char* SBuf, int* SLen, unsigned char* outData,
               long* pOutDLen, char* pSetEncrypt, cryptoCP* pcrypto_data);
int DecryptDES(const unsigned char* inData, long inDLen, unsigned char* SBuf, unsigned char* outData, long* pOutDLen,
               char* msgSymEncrypt, cryptoCP* pcrypto_data);
int EncryptWithDESKey(const unsigned char* inData, long inDLen, unsigned char* SBuf, unsigned char* outData,
                      long* pOutDLen, char SymEncryptOride);
int EncryptWithTDESKey(long* reason, cryptoCP* pcrypto_data, const unsigned char* inData, long inDLen,
                       unsigned char* pKey, unsigned char* outData, long* pOutDLen);
int DecryptWithTDESKey(long* reason, cryptoCP* pcrypto_data, const unsigned char* inData, long inDLen,
                       unsigned char* pKey, unsigned char* outData, long* pOutDLen);
int DecryptWithKey(int algorithmType, const SYM_PARAMS* parameters, const ITEM* algKItem, const unsigned char* inData,
                   long inDLen, unsigned char* outData, long* pOutDLen);
}

namespace guard::protect {

// Message-key length of cipher type `type` (16 outside 4..15).
int KeyLengthOfType(int type);

// Encryption under a named algorithm: the counterpart of `DecryptWithKey`.
int EncryptWithKey(int algorithmType, const SYM_PARAMS& parameters, std::span<const uint8_t> key,
                   const unsigned char* inData, long inDLen, unsigned char* outData, long* pOutDLen);

}  // namespace guard::protect
