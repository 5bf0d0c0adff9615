// The process-wide choice of the cipher type for encryption
// (PELORINE_SYM_ENCRYPT, or PELORINE_PBE_ENCRYPT for type 1) and of the only
// type accepted for decryption (PELORINE_SYM_DECRYPT, PELORINE_PBE_DECRYPT).
// A recognised setting is kept for the life of the process; while none is
// found the environment is read again on every call.
#pragma once

extern "C" {

// Load the choice if not yet loaded and store it (0 to 15, 0 = none) at the
// pointer unless it is NULL. 0, or 1025.
int SetSymmetricEncryptType(char* pEncryptType);
int SetSymmetricDecryptType(char* pDecryptType);
}
