#include "exits/auto_definition.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "exits/exit_data.h"
#include "exits/exit_trace.h"

namespace guard::exits {
namespace {

constexpr size_t kNameLength = MQ_EXIT_NAME_LENGTH;
constexpr size_t kLetterSpan = 8;       // where SecurityUserData names the entry
constexpr size_t kSecurityDataSpan = 20;  // the rest holds the control record

constexpr char kOwnProgram[] = "PLR_EXIT  QMQM";  // program, two blanks, library
constexpr char kMessageEntry[] = "plr_exit(PLR_Exit)";

struct Keyword {
  const char* keyword;
  const char* entry;
};
constexpr Keyword kSecurityKeywords[] = {
    {"SECEXIT", "plr_exit(Sec_Exit)"}, {"CHLEXIT", "plr_exit(Chl_Exit)"}, {"CLUEXIT", "plr_exit(Clu_Exit)"}};
// The entry an own-program name stands for, by the first of these letters in
// SecurityUserData.
constexpr Keyword kEntryLetters[] = {
    {"H", "plr_exit(Chl_Exit)"}, {"L", "plr_exit(Clu_Exit)"}, {"S", "plr_exit(Sec_Exit)"}};

std::string_view Trimmed(const char* field, size_t width) {
  std::string_view text(field, strnlen(field, width));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A name no rule converts is logged and blanked: nothing the partner named
// is loaded here.
void Blank(char* field, const char* label) {
  if (Trimmed(field, kNameLength).empty()) return;
  hex_print_agent(field, static_cast<long>(kNameLength), label);
  std::memset(field, ' ', kNameLength);
}

bool ConvertSecurityExit(MQCD& cd) {
  bool converted = false;
  for (const Keyword& k : kSecurityKeywords) converted |= ConvertExitName(cd.SecurityExit, k.keyword, k.entry) == 0;
  if (converted) return true;
  const std::string_view letters(cd.SecurityUserData, strnlen(cd.SecurityUserData, kLetterSpan));
  for (const Keyword& k : kEntryLetters) {
    if (letters.find(k.keyword) == std::string_view::npos) continue;
    if (ConvertExitName(cd.SecurityExit, kOwnProgram, k.entry) != 0) return false;
    // The partner's letters mean nothing here but the debug switch.
    const bool debug = letters.find_first_of("Dd") != std::string_view::npos;
    std::memset(cd.SecurityUserData, ' ', kSecurityDataSpan);
    if (debug) cd.SecurityUserData[0] = 'D';
    return true;
  }
  return false;
}

void ConvertMessageExit(char* field, const char* label) {
  if (ConvertExitName(field, "PLRSEXIT", kMessageEntry) == 0) return;
  if (ConvertExitName(field, kOwnProgram, kMessageEntry) == 0) return;
  Blank(field, label);
}

// The message exit a definition names: its only one, or the last of a chain.
const char* MessageExitOf(const MQCD& cd) {
  if (cd.MsgExitsDefined < 1 || cd.MsgExitPtr == nullptr) return cd.MsgExit;
  return static_cast<const char*>(cd.MsgExitPtr) + static_cast<size_t>(cd.MsgExitsDefined - 1) * kNameLength;
}

// The step letters among the first positions of an exit's data.
std::string StepsOf(const char* data, size_t width) {
  std::string steps;
  for (size_t i = 0; i < std::min(width, kStepPositions) && data[i] != '\0'; ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(data[i])));
    if (IsStepLetter(c)) steps += c;
  }
  return steps;
}

bool Refuse(const char* why, const std::string& steps) {
  LogFormat("Letters <%s> %s; channel not auto-defined\n", steps.c_str(), why);
  return false;
}

}  // namespace

bool LettersHaveTheirExits(const MQCD& cd) {
  const bool security = !Trimmed(cd.SecurityExit, kNameLength).empty();
  const std::string message = StepsOf(cd.MsgUserData, sizeof cd.MsgUserData);
  const std::string scy = StepsOf(cd.SecurityUserData, kSecurityDataSpan);
  if (!message.empty() && Trimmed(MessageExitOf(cd), kNameLength).empty()) {
    return Refuse("of the message exit ask for protection, and the definition names no message exit", message);
  }
  if (message.find('E') != std::string::npos && !security) {
    return Refuse("of the message exit ask for an envelope for the partner, and the definition names no security "
                  "exit to prove it",
                  message);
  }
  if (!scy.empty() && !security) {
    return Refuse("of the security exit ask for protection, and the definition names no security exit", scy);
  }
  return true;
}

int ConvertExitName(char* field, const char* keyword, const char* newName) {
  const std::string_view name(field, kNameLength);
  const size_t at = name.find(keyword);
  if (at == std::string_view::npos) return -1;
  // The whole name as the partner gave it, path and all, for the record.
  const std::string_view given = Trimmed(field, kNameLength);
  LogFormat("Converting exit <%.*s> to <%s>\n", static_cast<int>(given.size()), given.data(), newName);
  std::memset(field, ' ', kNameLength);
  std::memcpy(field, newName, std::min(std::strlen(newName), kNameLength));
  return 0;
}

void RewriteExitNames(MQCD& cd) {
  if (!ConvertSecurityExit(cd)) Blank(cd.SecurityExit, "Security exitname not converted:");
  if (cd.MsgExitsDefined < 1 || cd.MsgExitPtr == nullptr) {
    ConvertMessageExit(cd.MsgExit, "Message exitname not converted:");
    return;
  }
  auto* chain = static_cast<char*>(cd.MsgExitPtr);
  for (MQLONG i = 0; i < cd.MsgExitsDefined; ++i) {
    ConvertMessageExit(chain + static_cast<size_t>(i) * kNameLength, "Message exitname (in chain) not converted:");
  }
}

}  // namespace guard::exits
