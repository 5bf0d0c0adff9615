// Command line of the administration program.
//
// One run performs one action, chosen by the exact set of option letters
// given: every option sets one bit of a flag set, and the set is looked up in
// a fixed table of valid combinations. Two invocation modes exist: command-line
// mode (administrator ID and password first, options from the third argument,
// no prompts) and interactive mode (options only, everything else asked for).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "admin/fixed_text.h"

namespace guard::admin {

// plr_adm runs on the MQ server binding; plr_admc on the client binding,
// which has no export to queues (actions 8 and 9).
enum class Binding { kServer, kClient };

// Option bits of the flag set.
inline constexpr uint32_t kOptA = 0x1;
inline constexpr uint32_t kOptE = 0x2;
inline constexpr uint32_t kOptU = 0x4;
inline constexpr uint32_t kOptD = 0x8;
inline constexpr uint32_t kOptI = 0x10;
inline constexpr uint32_t kOptG = 0x20;
inline constexpr uint32_t kOptF = 0x40;
inline constexpr uint32_t kOptM = 0x80;
inline constexpr uint32_t kOptQ = 0x100;
inline constexpr uint32_t kOptS = 0x200;
inline constexpr uint32_t kOptP = 0x800;
inline constexpr uint32_t kOptC = 0x2000;
inline constexpr uint32_t kOptK = 0x4000;
inline constexpr uint32_t kOptR = 0x8000;
inline constexpr uint32_t kOptL = 0x10000;
inline constexpr uint32_t kOptV = 0x20000;
inline constexpr uint32_t kOptW = 0x40000;
inline constexpr uint32_t kOptB = 0x80000;
inline constexpr uint32_t kOptT = 0x100000;
inline constexpr uint32_t kOptY = 0x200000;
inline constexpr uint32_t kOptH = 0x400000;

// Actions.
enum Action : int {
  kActNone = 0,
  kActSetUp = 1,
  kActRevokeOrDelete = 2,
  kActListUsers = 3,
  kActAddUsers = 4,
  kActImport = 5,
  kActExportAdminToFile = 6,
  kActExportUsersToFile = 7,
  kActExportToCommandQueue = 8,
  kActExportToQueue = 9,
  kActChangePassword = 12,
  kActReEncrypt = 14,
  kActPublish = 16,
  kActDirectoryLogin = 17,
  kActImportFromDirectory = 18,
  kActAddFromPkcs12 = 19,
  kActSetUpFromPkcs12 = 20,
  kActExportToPkcs12 = 21,
  kActListCertificates = 22,
  kActExportCertificates = 23,
  kActDirectoryLoginStored = 25,
};

inline constexpr int kMinModulusSize = 768;
inline constexpr int kMaxModulusSize = 2048;
inline constexpr const char* kCommandQueue = "SYSTEM.PELORINE.COMMANDS";

// One row of the combination table.
struct ARG_FLG {
  int action;
  uint32_t flags;
};

// Everything one run takes from its command line.
struct CmdArgs {
  int16_t firstArg = 0;
  FixedText<47> adminID;
  FixedText<19> adminPassword;
  uint32_t flags = 0;
  int action = kActNone;
  uint8_t cmdFlag = 0;
  FixedText<255> fileName;
  FixedText<48> queueName;
  FixedText<48> qmgrName;   // target queue manager of an export to a queue
  FixedText<48> localQmgr;  // queue manager to connect to
  int16_t modulusSize = 0;  // 0: the default size
  FixedText<47> promptUserID;
  bool askUserID = false;  // interactive -e or -g: the ID will be asked for
  FixedText<19> userPassword;
  FixedText<47> ldapUpdateID;
  FixedText<19> ldapUpdatePassword;
  FixedText<19> pkcs12Password;
};

// Selects the mode, parses the options and checks their combination. Returns
// 0 with `args` filled, or -1 or 1082 after appending its messages to `out`.
// Passwords are overwritten with zeros in `argv` as soon as they are copied.
int ParseCommandLine(int argc, char** argv, Binding binding, CmdArgs& args, std::string& out);

// The option loop from `args.firstArg` and the combination check.
int GetCmdArgs(int argc, char** argv, Binding binding, CmdArgs& args, std::string& out);

// Finds the first row whose flags equal `flags`. Returns 0 with its action,
// -1 when no row matches, 1082 (after "User ID expected.") when the action
// needs a user ID that the command line did not give.
int CheckValidArgs(int& action, uint32_t flags, bool haveUserID, Binding binding, std::string& out);

// What GetString found wrong with a value.
inline constexpr int kValueIsOption = -1;
inline constexpr int kValueTooLong = -2;

// Copies an option value of at most Limit characters whole: kValueIsOption
// when it begins with '-', kValueTooLong when it does not fit (a value cut
// to its field would name another file, queue or ID, or be another password).
template <size_t Limit>
int GetString(const char* source, FixedText<Limit>& target) {
  if (source[0] == '-') return kValueIsOption;
  if (std::strlen(source) > Limit) return kValueTooLong;
  target.Assign(source);
  return 0;
}

// Refuses a password longer than `limit` with a message naming `what` but
// never the password: 0, or -1 after the message.
int CheckPasswordLength(std::string_view password, size_t limit, const char* what, std::string& out);
// Refuses an ID holding control characters or longer than `limit`.
int CheckID(const char* source, size_t limit, const char* what, std::string& out);
// The administrator's ID and password as given on a command line: 0, or -1
// after the message of the first that does not fit its field.
int CheckAdminCredentials(const char* id, const char* password, std::string& out);

// The usage lines.
void DisplayHelp(Binding binding, std::string& out);

}  // namespace guard::admin
