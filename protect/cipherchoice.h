// The process-wide choice of the cipher type for encryption
// (PELORINE_SYM_ENCRYPT, or PELORINE_PBE_ENCRYPT for type 1) and of the only
// type accepted for decryption (PELORINE_SYM_DECRYPT, PELORINE_PBE_DECRYPT).
// A recognised setting is kept for the life of the process; while none is
// found the environment is read again on every call. Values are compared in
// any case and without trailing blanks ("RC2 " and "RC2" alike). A value that names no
// cipher is logged once: for encryption RC2 (or PBE) is used instead; for
// decryption the choice becomes -1, a type no message carries, so that every
// decryption is refused with 1098 rather than the restriction dropped.
#pragma once

extern "C" {

// Load the choice if not yet loaded and store it (0 to 15, 0 = none, -1 =
// nothing accepted) at the pointer unless it is NULL. 0, or 1025.
int SetSymmetricEncryptType(char* pEncryptType);
int SetSymmetricDecryptType(char* pDecryptType);
}
