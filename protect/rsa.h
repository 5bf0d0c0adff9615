// RSA operations of the system and key-pair generation. Public keys are
// BER-encoded SubjectPublicKeyInfo, private keys PKCS #8 PrivateKeyInfo, as
// the user record stores them (at most 512 and 2048 bytes). Every output is
// one modulus length: 96 bytes at 768 bits, 100 at 800, 128 at 1024, 256 at
// 2048. Lengths follow the in/out rule (capacity in, length out).
#pragma once

extern "C" {

// PKCS #1 v1.5 with the public key when `keyType` is 0 (a message key for a
// recipient), else with the private key (wrapping an HMAC key). `ModulusSize`
// has no effect. Toolkit statuses are returned unchanged.
int RSAEncrypt(const unsigned char* inData, long inDLen, const unsigned char* key, int keyLen, unsigned char* outData,
               long* pOutDLen, unsigned short ModulusSize, int keyType);
// The inverse: with the public key when `keyType` is 1 (unwrapping an HMAC
// key), else with the private key (a message key). A block that another key
// pair made gives 1053.
int RSADecrypt(const unsigned char* inData, long inDLen, const unsigned char* key, int keyLen, unsigned char* outData,
               long* pOutDLen, unsigned short ModulusSize, int keyType);

// Generates a key pair of the modulus size at `pModulusSize` (0: the default;
// outside 768..2048: logged, then the default) and writes the size used back.
// PELORINE_MULTIPRIME_KEYS=YES selects 3 primes from 1024 bits on. The
// buffers hold 512 and 2048 bytes; they are untouched when generation fails.
int MakeKeys(const char* user_id, unsigned char* publ_k, int* publ_klen, unsigned char* priv_k, int* priv_klen,
             unsigned short* pModulusSize);

// The default modulus size: PELORINE_RSA_MODULUS_SIZE when it is within
// 768..2048, else 1024. Returns 0.
int DefRSAModulusSize(unsigned short* pModulusSize);

// Modulus length in bytes of a BER public key: 0, a toolkit status, or -1 when
// `pModulusLen` is NULL.
int GetPublicKeyModulusLen(const unsigned char* publ_k, int publ_klen, int* pModulusLen);

// Hardware key-token builders: no hardware here, always -1.
int CCA_PuPrKeyToken(const unsigned char* key, int keyLen, unsigned char* token, int* tokenLen);
int CCA_PublicKeyToken(const unsigned char* key, int keyLen, unsigned char* token, int* tokenLen);
}
