#include "protect/cipherchoice.h"

#include <atomic>
#include <cctype>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/env/environment.h"
#include "core/settings.h"
#include "protect/c_boundary.h"

namespace guard::protect {
namespace {

struct Named {
  std::string_view value;
  char type;
};

// Compared without trailing blanks: "RC2 " and "PBE " are written with one,
// and a value is accepted with or without it.
constexpr Named kTypeNames[] = {
    {"TDES", 3},    {"RC2", 2},     {"PBE", 1},     {"RC5128", 7},  {"RC5192", 8},
    {"RC5256", 9},  {"RC6128", 10}, {"RC6192", 11}, {"RC6256", 12}, {"AES128", 13},
    {"AES192", 14}, {"AES256", 15}, {"RC4128", 4},  {"RC4192", 5},  {"RC4256", 6},
};

// What PELORINE_SYM_DECRYPT gives when its value names no cipher: a type no
// message carries, so that every decryption is refused rather than the
// restriction quietly dropped.
constexpr char kNoTypeAccepted = -1;

// One choice: its settings, the cached type and whether an unrecognised
// value was logged yet. Concurrent first calls compute the same value from
// the same environment.
struct Choice {
  const char* cipherSetting;
  const char* pbeSetting;
  bool restriction;  // decryption: an unrecognised value refuses everything
  std::atomic<char> type{0};
  std::atomic<bool> reported{false};
};

Choice encryption{"PELORINE_SYM_ENCRYPT", "PELORINE_PBE_ENCRYPT", false};
Choice decryption{"PELORINE_SYM_DECRYPT", "PELORINE_PBE_DECRYPT", true};

char TypeOfSetting(const char* value) {
  if (value == nullptr) return 0;
  std::string upper(value);
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Named& named : kTypeNames) {
    if (upper == named.value) return named.type;
  }
  return 0;
}

// Once per process: the value that names no cipher, and what it gives.
void ReportUnrecognised(Choice& choice, const char* value, char type) {
  if (choice.reported.exchange(true)) return;
  const char* outcome = choice.restriction ? "every decryption is refused (1098)"
                        : type == 1        ? "PBE is used instead"
                                           : "RC2 is used instead";
  guard::LogFormat("%s value <%s> is not recognised: %s\n", choice.cipherSetting, value, outcome);
}

// The type the settings name now; 0 when they name none.
char TypeFromSettings(Choice& choice) {
  const char* value = guard::Setting(choice.cipherSetting);
  char type = TypeOfSetting(value);
  const bool unrecognised = type == 0 && value != nullptr && value[0] != '\0';
  if (type == 0 && guard::Setting(choice.pbeSetting) != nullptr) type = 1;
  if (unrecognised && choice.restriction) type = kNoTypeAccepted;
  if (unrecognised) ReportUnrecognised(choice, value, type);
  return type;
}

int LoadChoice(Choice& choice, char* out) {
  return WithoutExceptions([&] {
    char type = choice.type.load(std::memory_order_relaxed);
    if (type == 0) {
      // A choice that names no type is asked at every message (no
      // decryption restriction, most often): the thread keeps that answer
      // until the environment changes.
      thread_local env::Remembered<char> unnamed[2];
      type = unnamed[&choice == &decryption ? 1 : 0].Get([&] { return TypeFromSettings(choice); });
      if (type != 0) choice.type.store(type, std::memory_order_relaxed);
    }
    if (out != nullptr) *out = type;
    return 0;
  });
}

}  // namespace
}  // namespace guard::protect

extern "C" {

int SetSymmetricEncryptType(char* pEncryptType) {
  return guard::protect::LoadChoice(guard::protect::encryption, pEncryptType);
}

int SetSymmetricDecryptType(char* pDecryptType) {
  return guard::protect::LoadChoice(guard::protect::decryption, pDecryptType);
}
}
