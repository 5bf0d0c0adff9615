// Random key material: message keys, HMAC keys, range keys, generated
// passwords and new database keys, all from the operating system's random
// source.
#pragma once

extern "C" {

// Fills the first `SLen` bytes of `SBuf` with random bytes; 0 or a toolkit status.
int GenerateDESKey(unsigned char* SBuf, int SLen);
int GenerateKeyIV(unsigned char* SBuf, int SLen);

// A new database key and its scatter table: `SBuf` gets `SLen` random bytes,
// `Matrix` gets `MatrixSize` - 1 random bytes and at position 16 an odd step.
// -1 when `Matrix` is NULL (`SBuf` untouched); 1082 when the sizes cannot hold
// the step (`MatrixSize` below 17, `SLen` below 3 or below `MatrixSize` - 1).
int GenerateDESKeyWithRandom(unsigned char* SBuf, int SLen, unsigned char* Matrix, int MatrixSize);
}
