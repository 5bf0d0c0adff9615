// Signing: an RSA signature over the payload (MD5 or SHA-1, PKCS #1 v1.5),
// or an HMAC-SHA1 of the payload with its 48-byte key wrapped by the
// signer's private key; and the no-action trailer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/certs/certc.h"
#include "protect/cert_options.h"

namespace guard {

// The HMAC key HMAC signing makes and wraps.
inline constexpr size_t kHmacKeySize = 48;

}  // namespace guard

extern "C" {

// Signs `msg` for `user_id` and writes payload, block, certificate area and
// trailer to `out_msg`. `signatureAlgorithm` 0 takes the configured one.
int SignMessage(int32_t appID, const char* user_id, const char* passw, const unsigned char* msg, long msg_len,
                unsigned char* out_msg, long* out_len, unsigned char encoding, const CERT_OPTIONS* certOptions,
                CERTC_CTX ctx, unsigned char signatureAlgorithm);

// RSA signature (SHA-1 for code 2, MD5 for every other code) with a PKCS #8
// private key into `sign_b` (256 bytes); toolkit status.
int SignIt(const unsigned char* msg, long msg_len, const unsigned char* priv_k, long priv_klen, unsigned char* sign_b,
           long* sign_blen, int ModulusSize, unsigned char signingAlgorithm);

// HMAC of the message and the wrapped HMAC key for signer `user_id`, reusing
// the key cached for that signer within the limits of the thread's or
// channel's HMAC key-reuse record.
int HMACIt(const char* user_id, const unsigned char* inMessage, long inMessageLen, unsigned char* privateKey,
           long privateKeyLen, unsigned char* encryptedHMACKey, long* encryptedHMACKeyLen, unsigned char* HMAC,
           long* HMACLen, int ModulusSize);

// HMAC-SHA1 (20 bytes) with the given key; a key length of 0 makes a new
// 48-byte key first.
int GenerateHMAC(const unsigned char* inMessage, long inMessageLen, unsigned char* HMAC, long* HMACLen,
                 unsigned char* keyData, long* keyDataLen);

// The configured signing algorithm (PELORINE_SIGNING_ALGORITHM); 0. A value
// that names no algorithm gives RSA with MD5 and 1112 to the first call, which
// logs it; later calls get RSA with MD5 and 0.
int SetSigningAlgorithm(unsigned char* pSigningAlgorithm);

// Copies the message and appends a no-action trailer.
int NoSignature(int32_t appID, const char* user_id, const unsigned char* msg, long msg_len, unsigned char* out_msg,
                long* out_len, long encoding);

}  // extern "C"
