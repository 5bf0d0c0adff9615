#include "admin/command_line.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "admin/action_globals.h"
#include "core/console.h"
#include "core/status.h"
#include "core/wipe.h"

namespace guard::admin {
namespace {

struct CombinationRow {
  ARG_FLG row;
  bool serverOnly;  // the exports to queues, which plr_admc does not have
};

// Table order matters only in that the first equal row wins.
constexpr std::array<CombinationRow, 41> valid_cmb{{
    {{kActSetUp, kOptS}, false},
    {{kActSetUp, kOptS | kOptB}, false},
    {{kActSetUp, kOptS | kOptL}, false},
    {{kActSetUp, kOptS | kOptL | kOptB}, false},
    {{kActSetUp, kOptS | kOptV | kOptW}, false},
    {{kActSetUp, kOptS | kOptV | kOptW | kOptB}, false},
    {{kActSetUp, kOptS | kOptL | kOptV | kOptW}, false},
    {{kActSetUp, kOptS | kOptL | kOptV | kOptW | kOptB}, false},
    {{kActSetUpFromPkcs12, kOptS | kOptF}, false},
    {{kActSetUpFromPkcs12, kOptS | kOptF | kOptH}, false},
    {{kActSetUpFromPkcs12, kOptS | kOptF | kOptH | kOptV | kOptW}, false},
    {{kActDirectoryLogin, kOptS | kOptR}, false},
    {{kActDirectoryLogin, kOptS | kOptR | kOptV | kOptW}, false},
    {{kActListUsers, kOptU}, false},
    {{kActListCertificates, kOptU | kOptC}, false},
    {{kActListCertificates, kOptU | kOptC | kOptD}, false},
    {{kActRevokeOrDelete, kOptD}, false},
    {{kActRevokeOrDelete, kOptD | kOptT}, false},
    {{kActAddUsers, kOptG}, false},
    {{kActAddFromPkcs12, kOptG | kOptF}, false},
    {{kActAddFromPkcs12, kOptG | kOptF | kOptP | kOptH}, false},
    {{kActAddFromPkcs12, kOptG | kOptF | kOptP | kOptH | kOptB}, false},
    {{kActAddUsers, kOptG | kOptL}, false},
    {{kActAddUsers, kOptG | kOptP | kOptL | kOptB}, false},
    {{kActAddUsers, kOptG | kOptP | kOptL}, false},
    {{kActAddUsers, kOptG | kOptP | kOptB}, false},
    {{kActAddUsers, kOptG | kOptP}, false},
    {{kActImport, kOptI | kOptF}, false},
    {{kActImport, kOptI | kOptF | kOptC | kOptD}, false},
    {{kActImport, kOptI | kOptF | kOptC}, false},
    {{kActImportFromDirectory, kOptI | kOptR}, false},
    {{kActExportAdminToFile, kOptA | kOptF}, false},
    {{kActExportUsersToFile, kOptE | kOptF}, false},
    {{kActExportCertificates, kOptE | kOptF | kOptC}, false},
    {{kActExportToPkcs12, kOptE | kOptF | kOptY}, false},
    {{kActExportToPkcs12, kOptE | kOptF | kOptY | kOptP | kOptH}, false},
    {{kActPublish, kOptE | kOptR}, false},
    {{kActExportToQueue, kOptE | kOptM | kOptQ}, true},
    {{kActExportToCommandQueue, kOptE | kOptM}, true},
    {{kActChangePassword, kOptP}, false},
    {{kActReEncrypt, kOptK}, false},
}};

constexpr std::array<const char*, 21> kServerHelp{
    "Usage is:",
    "plr_adm [adminID adminPwd] -a -f filename",
    "plr_adm [adminID adminPwd] -d [userid]",
    "plr_adm [adminID adminPwd] -d [userid] -t",
    "plr_adm [adminID adminPwd] -e [userid] -f filename",
    "plr_adm [adminID adminPwd] -e [userid] -c -f filename",
    "plr_adm [adminID adminPwd] -e [userid] -m qmgr [-q qname]",
    "plr_adm [adminID adminPwd] -e [userid] -r",
    "plr_adm [adminID adminPwd] -e [userid] -y -f filename [-h pkcs#12pwd -p password]",
    "plr_adm [adminID adminPwd] -g [userid -p password -b] {-l modulusLen}",
    "plr_adm [adminID adminPwd] -g [\"\"] -f filename [-h pkcs#12pwd -p password -b]",
    "plr_adm [adminID adminPwd] -i -f filename",
    "plr_adm [adminID adminPwd] -i -c -f filename [-t]",
    "plr_adm [adminID adminPwd] -i -r",
    "plr_adm [adminID adminPwd] -k",
    "plr_adm [adminID/userID adminPwd/userPwd] -p [password]",
    "plr_adm [adminID adminPwd] -s [-v ldapID -w ldapPwd -b] {-l modulusLen }",
    "plr_adm [adminID adminPwd] -s -r [-v ldapID -w ldapPwd]",
    "plr_adm [\"\" adminPwd] -s -f filename [-h pkcs#12pwd [-v ldapID -w ldapPwd]]",
    "plr_adm [adminID adminPwd] -u",
    "plr_adm [adminID adminPwd] -u -c [-t]",
};

constexpr std::array<const char*, 21> kClientHelp{
    "Usage is:",
    "plr_admc [adminID adminPwd] -a -f filename",
    "plr_admc [adminID adminPwd] -d [userid]",
    "plr_admc [adminID adminPwd] -d [userid] -t",
    "plr_admc [adminID adminPwd] -e [userid] -f filename",
    "plr_admc [adminID adminPwd] -e [userid] -r",
    "plr_admc [adminID adminPwd] -e [userid] -c -f filename",
    "plr_admc [adminID adminPwd] -e [userid] -y -f filename [-h pkcs#12pwd -p password]",
    "plr_admc [adminID adminPwd] -g [userid -p password -b] {-l modulusLen}",
    "plr_admc [adminID adminPwd] -g [\"\"] -f filename [-h pkcs#12pwd -p password -b]",
    "plr_admc [adminID adminPwd] -i -f filename",
    "plr_admc [adminID adminPwd] -i -c -f filename",
    "plr_admc [adminID adminPwd] -i -c -f filename -t",
    "plr_admc [adminID adminPwd] -i -r",
    "plr_admc [adminID adminPwd] -k",
    "plr_admc [adminID/userID adminPwd/userPwd] -p [password]",
    "plr_admc [adminID adminPwd] -s [-v ldapID -w ldapPwd -b] {-l modulusLen} ",
    "plr_admc [adminID adminPwd] -s -r [-v ldapID -w ldapPwd]",
    "plr_admc [\"\" adminPwd] -s -f filename [-h pkcs#12pwd [-v ldapID -w ldapPwd]]",
    "plr_admc [adminID adminPwd] -u",
    "plr_admc [adminID adminPwd] -u -c [-t]",
};

__attribute__((format(printf, 2, 3))) void Appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

void Wipe(char* text) { guard::SecureWipe(text, std::strlen(text)); }

bool NeedsUserID(int action) {
  return action == kActAddUsers || action == kActExportToPkcs12 || action == kActExportCertificates;
}

// Where an option's value is: the rest of its own argument when that is not
// empty, else the next argument, which is then consumed. Null when neither.
char* TakeValue(int argc, char** argv, int& i) {
  char* attached = argv[i] + 2;
  if (*attached != '\0') return attached;
  if (i + 1 < argc) return argv[++i];
  return nullptr;
}

// The result of reading one required value: 0, or the status after its
// message. `missing` is shown without a value, `refused` names the value.
template <size_t Limit>
int ReadValue(char* source, FixedText<Limit>& target, const char* missing, int missingStatus,
              const char* refused, std::string& out) {
  if (source == nullptr) {
    out += missing;
    return missingStatus;
  }
  const int rc = GetString(source, target);
  if (rc != 0) {
    Appendf(out, refused, source);
    if (rc == kValueTooLong) Appendf(out, ": at most %zu characters.", Limit);
    return -1;
  }
  return 0;
}

constexpr size_t kIdLimit = decltype(CmdArgs::promptUserID)::kLimit;

}  // namespace

// IDs are taken byte for byte, as the prompts take them: one that a prompt
// would refuse is refused here too, and one too long for its field is
// refused rather than cut to another user's ID.
int CheckID(const char* source, size_t limit, const char* what, std::string& out) {
  const std::string_view id(source);
  if (!IsIdText(id)) {
    Appendf(out, "\n%s refused: an ID may not hold control characters.", what);
    return -1;
  }
  if (id.size() > limit) {
    Appendf(out, "\n%s <%s> refused: an ID has at most %zu characters.", what, source, limit);
    return -1;
  }
  return 0;
}

// Cut to its field, a password would be set or tried as another password
// than the one the user chose, and never work.
int CheckPasswordLength(std::string_view password, size_t limit, const char* what, std::string& out) {
  if (password.size() <= limit) return 0;
  Appendf(out, "\n%s refused: a password has at most %zu characters.", what, limit);
  return -1;
}

namespace {

// -d, -e and -g in command-line mode: a user ID, optional after -e and -g.
int ReadUserID(char* source, CmdArgs& args, bool optional, std::string& out) {
  if (source == nullptr && optional) return 0;
  if (source != nullptr && source[0] != '-') {
    if (int rc = CheckID(source, kIdLimit, "User ID", out); rc != 0) return rc;
  }
  return ReadValue(source, args.promptUserID, "\nUser ID expected.", kInvalidParameters, "\nInvalid user ID <%s>",
                   out);
}

// -l: at most four digits, converted as a decimal number and checked
// against the supported modulus sizes.
int ReadModulusSize(char* source, CmdArgs& args, std::string& out) {
  FixedText<4> digits;
  if (source == nullptr) {
    out += "\nModulus size expected";
    return kInvalidParameters;
  }
  if (GetString(source, digits) != 0) {
    Appendf(out, "\nInvalid modulus size <%s>.  The valid range is from %d to %d.", source, kMinModulusSize,
            kMaxModulusSize);
    return kInvalidParameters;
  }
  int size = 0;
  for (char c : digits.view()) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    size = size * 10 + (c - '0');
  }
  if (size < kMinModulusSize || size > kMaxModulusSize) {
    Appendf(out, "\nInvalid modulus size <%d>.  The valid range is from %d to %d.", size, kMinModulusSize,
            kMaxModulusSize);
    return kInvalidParameters;
  }
  args.modulusSize = static_cast<int16_t>(size);
  return 0;
}

constexpr const char* kHiddenValue = "********";

// True for -p and -h written without a value of their own.
bool FollowsSecretOption(const char* option) {
  return option[0] == '-' && option[1] != '\0' && std::strchr("pPhH", option[1]) != nullptr && option[2] == '\0';
}

// A password value: copied, then wiped from the argument it came from. A
// refused one is wiped too, and its message never shows it.
template <size_t Limit>
int ReadPassword(char* source, FixedText<Limit>& target, const char* missing, const char* refused,
                 std::string& out) {
  if (source == nullptr) {
    out += missing;
    return kInvalidParameters;
  }
  const int found = GetString(source, target);
  if (found != 0) Appendf(out, refused, kHiddenValue);
  if (found == kValueTooLong) Appendf(out, ": a password has at most %zu characters.", Limit);
  Wipe(source);
  return found == 0 ? 0 : -1;
}

// One option; `i` is advanced past any value it consumed.
int ParseOption(int argc, char** argv, int& i, CmdArgs& args, std::string& out) {
  char* arg = argv[i];
  const bool commandLine = IsCommandLineMode(args.firstArg);
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
  switch (letter) {
    case 'a': args.flags |= kOptA; return 0;
    case 'u': args.flags |= kOptU; return 0;
    case 'i': args.flags |= kOptI; return 0;
    case 'k': args.flags |= kOptK; return 0;
    case 'r': args.flags |= kOptR; return 0;
    case 'y': args.flags |= kOptY; return 0;
    case 'b':
      args.flags |= kOptB;
      args.cmdFlag |= kModBatch;
      return 0;
    case 'c':
      args.flags |= kOptC;
      args.cmdFlag |= kModCertificates;
      return 0;
    case 's':
      args.flags |= kOptS;
      args.modulusSize = 0;
      return 0;
    case 't':
      // After -u -c or after -i, -t asks for the trusted certificates;
      // anywhere else it turns a revocation into a deletion.
      if ((args.flags & (kOptC | kOptU)) == (kOptC | kOptU) || (args.flags & kOptI) != 0) {
        args.cmdFlag |= kModTrusted;
      } else {
        args.flags |= kOptT;
      }
      args.cmdFlag |= kModT;
      return 0;
    case 'e':
    case 'g':
      args.flags |= letter == 'e' ? kOptE : kOptG;
      if (letter == 'g') args.modulusSize = 0;
      args.promptUserID.Clear();
      args.askUserID = !commandLine;
      return commandLine ? ReadUserID(TakeValue(argc, argv, i), args, true, out) : 0;
    case 'd':
      args.flags |= kOptD;
      args.promptUserID.Clear();
      args.askUserID = false;
      return commandLine ? ReadUserID(TakeValue(argc, argv, i), args, false, out) : 0;
    case 'p':
    case 'h': {
      args.flags |= letter == 'p' ? kOptP : kOptH;
      if (!commandLine) {
        // The value is not taken in this mode, but it is still a secret.
        Wipe(arg + 2);
        return 0;
      }
      char* source = TakeValue(argc, argv, i);
      return letter == 'p' ? ReadPassword(source, args.userPassword, "\nNew password expected",
                                          "\nInvalid new password <%s>", out)
                           : ReadPassword(source, args.pkcs12Password, "\nPKCS#12 file password expected",
                                          "\nInvalid PKCS#12 password <%s>", out);
    }
    case 'f':
      args.flags |= kOptF;
      return ReadValue(TakeValue(argc, argv, i), args.fileName, "\nFile name expected", -1,
                       "\nInvalid file name <%s>", out);
    case 'm':
      args.flags |= kOptM;
      return ReadValue(TakeValue(argc, argv, i), args.qmgrName, "\nQueue manager name expected", -1,
                       "\nInvalid queue manager name <%s>", out);
    case 'q':
      args.flags |= kOptQ;
      return ReadValue(TakeValue(argc, argv, i), args.queueName, "\nRemote queue name expected", -1,
                       "\nInvalid queue name <%s>", out);
    case 'l':
      args.flags |= kOptL;
      return ReadModulusSize(TakeValue(argc, argv, i), args, out);
    case 'v':
      args.flags |= kOptV;
      return ReadValue(TakeValue(argc, argv, i), args.ldapUpdateID, "\nLDAP Update ID expected",
                       kInvalidParameters, "\nInvalid LDAP Update ID <%s>", out);
    case 'w':
      args.flags |= kOptW;
      return ReadPassword(TakeValue(argc, argv, i), args.ldapUpdatePassword, "\nLDAP password expected",
                          "\nInvalid LDAP password <%s>", out);
    default:
      Appendf(out, "\nInvalid option <%s>", arg);
      return -1;
  }
}

// Actions 8 and 9 name their target through -m and -q: 8 puts to the
// command queue of the -m queue manager through the default one, 9 connects
// to the -m queue manager and puts to the -q queue.
void SetQueueTargets(CmdArgs& args) {
  if (args.action == kActExportToCommandQueue) {
    args.localQmgr.Clear();
    args.queueName.Assign(kCommandQueue);
  } else if (args.action == kActExportToQueue) {
    args.localQmgr.Assign(args.qmgrName.view());
    args.qmgrName.Clear();
  }
}

}  // namespace

void DisplayHelp(Binding binding, std::string& out) {
  std::span<const char* const> lines = binding == Binding::kServer ? std::span(kServerHelp) : std::span(kClientHelp);
  for (const char* line : lines) Appendf(out, "\n%s", line);
  out += "\n";
}

int CheckValidArgs(int& action, uint32_t flags, bool haveUserID, Binding binding, std::string& out) {
  for (const CombinationRow& entry : valid_cmb) {
    if (entry.serverOnly && binding == Binding::kClient) continue;
    if (entry.row.flags != flags) continue;
    if (NeedsUserID(entry.row.action) && !haveUserID) {
      out += "\nUser ID expected.";
      return kInvalidParameters;
    }
    action = entry.row.action;
    return 0;
  }
  return -1;
}

int GetCmdArgs(int argc, char** argv, Binding binding, CmdArgs& args, std::string& out) {
  for (int i = args.firstArg; i < argc; ++i) {
    if (argv[i][0] != '-') {
      // In interactive mode -p and -h take no value; one written after them
      // is still a secret, never shown and wiped like the others.
      const bool secret = i > args.firstArg && FollowsSecretOption(argv[i - 1]);
      Appendf(out, "\nInvalid switch <%s>, '-' expected", secret ? kHiddenValue : argv[i]);
      if (secret) Wipe(argv[i]);
      return -1;
    }
    if (int rc = ParseOption(argc, argv, i, args, out); rc != 0) return rc;
  }
  bool haveUserID = args.askUserID || !args.promptUserID.empty();
  if (int rc = CheckValidArgs(args.action, args.flags, haveUserID, binding, out); rc != 0) {
    out += "\nInvalid argument combination";
    DisplayHelp(binding, out);
    return rc;
  }
  SetQueueTargets(args);
  return 0;
}

int CheckAdminCredentials(const char* id, const char* password, std::string& out) {
  if (int rc = CheckID(id, kIdLimit, "Admin ID", out); rc != 0) return rc;
  return CheckPasswordLength(password, decltype(CmdArgs::adminPassword)::kLimit, "Admin password", out);
}

int ParseCommandLine(int argc, char** argv, Binding binding, CmdArgs& args, std::string& out) {
  if (argc > 1 && argv[1][0] != '-') {
    if (argc < 3 || argv[2][0] == '-') {
      out += "Invalid argument combination.\n";
      DisplayHelp(binding, out);
      return kInvalidParameters;
    }
    args.firstArg = kCommandLineFirstArg;
    if (int rc = CheckAdminCredentials(argv[1], argv[2], out); rc != 0) {
      Wipe(argv[2]);
      return rc;
    }
    args.adminID.Assign(argv[1]);
    args.adminPassword.Assign(argv[2]);
    Wipe(argv[1]);
    Wipe(argv[2]);
  } else {
    args.firstArg = kInteractiveFirstArg;
  }
  return GetCmdArgs(argc, argv, binding, args, out);
}

}  // namespace guard::admin
