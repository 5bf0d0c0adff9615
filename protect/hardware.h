// The cryptographic hardware switch. No hardware is supported here: the
// switch records the setting PELORINE_HARDWARE_ENABLED in one process-wide
// descriptor and reports whether hardware was asked for; all cryptography
// runs in software whatever it says.
#pragma once

extern "C" {

typedef struct crypto_hw_s {
  char Crypto_Hw_Enabled[8];  // the setting's value in upper case
  char Maximum_RSAKey_Mod[8];
  char User_Role[8];
  unsigned char CCA_Release[8];
  long Crypto_Query_Rc;
  unsigned short ACP_Codes;
  unsigned char Crypto_Hw_Status;
  unsigned char Crypto_Init;  // bit value 8: initialised
  void* pCCAlib;
} cryptoCP;

// Stores the descriptor's address at `pcrypto_p` and reads the setting on
// the first call: 0 when unset, 1097 when it starts with NONE, 1109 for any
// other value; 1097 on every later call; 1095 when `pcrypto_p` is NULL.
int CCPOpen(long* reason, cryptoCP** pcrypto_p);

// Whether a hardware feature may be used: always -1 here.
int CCA_Install(const char* feature, cryptoCP** ppCryptoCP);
}
