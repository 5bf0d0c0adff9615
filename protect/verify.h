// Checking a signed message (trailer type 256) against the signer's public
// key, or its HMAC against the HMAC key the signer wrapped.
#pragma once

#include <cstdint>

#include "platform/certs/certc.h"
#include "protect/trailer.h"

extern "C" {

// `msg` is the whole received message and `msg_len` its length without the
// trailer area; the payload is copied to `out_b` (capacity in `*out_blen`,
// payload length out, also with 1030).
int VerifyMessage(const TRAILER* pTr, const unsigned char* msg, long msg_len, unsigned char* out_b, long* out_blen,
                  CERTC_CTX ctx);

// RSA check of a signature: 0, 1026 (another key pair made it), 1027 (the
// data differs) or a toolkit status.
int DoVerify(const unsigned char* msg, long msg_len, const unsigned char* publ_k, long publ_klen,
             const unsigned char* sign_b, long sign_blen, int ModulusSize, unsigned char signingAlgorithm);

// Unwraps the HMAC key with the signer's public key (or takes it from the
// receiver's cache when the same signer sent the same wrapped key before) and
// compares the HMAC: 0, 1026, 1027 or a failure.
int VerifyHMAC(const char* user_id, const unsigned char* inMessage, long inMessageLen, const unsigned char* publicKey,
               long publicKeyLen, const unsigned char* encryptedHMACKey, long encryptedHMACKeyLen, int ModulusSize,
               unsigned char signatureAlgorithm, const unsigned char* HMAC, long HMACLen);

}  // extern "C"
