// The record cipher: everything kept encrypted under the database key (user
// records, the directory control record, certificate mapping records, cached
// records and reused message and HMAC keys) goes through it.
//
// The key material `SBuf` is 16 bytes: bytes 0 to 15 are the RC2 key, bytes 0
// to 7 also the IV. The ciphertext is RC2-CBC with PKCS #5 padding, 1 to 8
// bytes longer than the input. Lengths follow the in/out rule (capacity in,
// length out, unchanged on failure); input and output may be the same buffer.
#pragma once

#include <span>

#include "core/bytes.h"
#include "platform/crypto/symmetric.h"

extern "C" {

// `keybits` is RC2's effective key length; every caller passes 128.
int Encrypt(const unsigned char* inData, long inDLen, const unsigned char* SBuf, unsigned char* outData, long* pOutDLen,
            int keybits);
// Reverses `Encrypt` with 128 effective bits (`keybits` is not used). Data that
// RC2 does not open is tried with the password-based scheme `Decrypt128`,
// whose status is then the result.
int Decrypt(const unsigned char* inData, long inDLen, const unsigned char* SBuf, unsigned char* outData, long* pOutDLen,
            int keybits);
// pbeWithMD5AndRC2-CBC: password bytes 8 to 15, salt bytes 0 to 7, 10
// iterations, 128 effective bits.
int Decrypt128(const unsigned char* inData, long inDLen, const unsigned char* SBuf, unsigned char* outData,
               long* pOutDLen);

// The 16 bytes of default key material, picked from the seed table (the
// setting PELORINE_KEYIV_SEED, 34 hexadecimal digits: 16 table bytes and the
// step; the built-in table when it is unset or malformed).
void MakeKeyIV(unsigned char* Salt);
}

namespace guard {

// Decrypts only `parts` of data that `Encrypt` made under `SBuf`: the whole
// blocks that cover each part land at the same places of `plain` (as long as
// `stored`). The padding is not checked, and the password-based scheme is not
// tried: a caller that needs either decrypts the whole with `Decrypt`.
// `then` may name one more part from what the others gave.
int DecryptRecordParts(Bytes stored, const unsigned char* SBuf, std::span<const crypto::ByteRange> parts,
                       MutableBytes plain, const crypto::NextPart& then = nullptr);

}  // namespace guard
