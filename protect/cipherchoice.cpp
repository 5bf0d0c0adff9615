#include "protect/cipherchoice.h"

#include <atomic>
#include <cctype>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "protect/c_boundary.h"

namespace guard::protect {
namespace {

struct Named {
  std::string_view value;
  char type;
};

// "RC2 " and "PBE " end in a blank that the setting must contain.
constexpr Named kTypeNames[] = {
    {"TDES", 3},    {"RC2 ", 2},    {"PBE ", 1},    {"RC5128", 7},  {"RC5192", 8},
    {"RC5256", 9},  {"RC6128", 10}, {"RC6192", 11}, {"RC6256", 12}, {"AES128", 13},
    {"AES192", 14}, {"AES256", 15}, {"RC4128", 4},  {"RC4192", 5},  {"RC4256", 6},
};

// Concurrent first calls compute the same value from the same environment.
std::atomic<char> encryption_type{0};
std::atomic<char> decryption_type{0};

char TypeOfSetting(const char* value) {
  if (value == nullptr) return 0;
  std::string upper(value);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Named& named : kTypeNames) {
    if (upper == named.value) return named.type;
  }
  return 0;
}

int LoadChoice(std::atomic<char>& cache, const char* cipher_setting, const char* pbe_setting, char* out) {
  return WithoutExceptions([&] {
    char type = cache.load(std::memory_order_relaxed);
    if (type == 0) {
      type = TypeOfSetting(guard::Setting(cipher_setting));
      if (type == 0 && guard::Setting(pbe_setting) != nullptr) type = 1;
      if (type != 0) cache.store(type, std::memory_order_relaxed);
    }
    if (out != nullptr) *out = type;
    return 0;
  });
}

}  // namespace
}  // namespace guard::protect

extern "C" {

int SetSymmetricEncryptType(char* pEncryptType) {
  return guard::protect::LoadChoice(guard::protect::encryption_type, "PELORINE_SYM_ENCRYPT", "PELORINE_PBE_ENCRYPT",
                                    pEncryptType);
}

int SetSymmetricDecryptType(char* pDecryptType) {
  return guard::protect::LoadChoice(guard::protect::decryption_type, "PELORINE_SYM_DECRYPT", "PELORINE_PBE_DECRYPT",
                                    pDecryptType);
}
}
