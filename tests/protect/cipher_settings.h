// The values of PELORINE_SYM_ENCRYPT that choose the cipher types 1 to 15,
// for the tests and seeds that make messages of every type. The case of a
// value does not matter, so one is given in lower case.
#pragma once

namespace guard::testing {

struct CipherSetting {
  const char* setting;
  int type;
};

inline constexpr CipherSetting kCipherSettings[] = {
    {"PBE ", 1},   {"RC2 ", 2},    {"TDES", 3},    {"RC4128", 4},  {"RC4192", 5},  {"RC4256", 6},  {"RC5128", 7},
    {"RC5192", 8}, {"RC5256", 9},  {"RC6128", 10}, {"RC6192", 11}, {"RC6256", 12}, {"AES128", 13}, {"AES192", 14},
    {"aes256", 15}};

}  // namespace guard::testing
