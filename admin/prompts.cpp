#include "admin/prompts.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "admin/command_line.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"

namespace guard::admin {
namespace {

constexpr const char* kUserIDTooLong = "\nUser ID refused: an ID has at most %d characters.";
constexpr int kAnswerSize = 10;

// A console entry of up to Limit characters into `out`. An over-long entry
// is refused with 1043 after `tooLong` (when given): cut, it would be
// another ID or a password the user never chose.
template <size_t Limit, typename Reader>
int Enter(Reader read, const char* prompt, FixedText<Limit>& out, const char* tooLong) {
  std::array<char, Limit + 1> entry{};
  const int rc = read(prompt, entry.data(), static_cast<int>(entry.size()));
  if (rc == kInputTooLong && tooLong != nullptr) LogFormat(tooLong, static_cast<int>(Limit));
  if (rc == kOk) out.Assign(entry.data());
  guard::SecureWipe(entry.data(), entry.size());
  return rc;
}

template <size_t Limit>
int EnterID(const char* prompt, FixedText<Limit>& out, const char* tooLong) {
  return Enter(GetUserID, prompt, out, tooLong);
}

template <size_t Limit>
int EnterSecret(const char* prompt, FixedText<Limit>& out) {
  return Enter(EnterPassword, prompt, out, nullptr);  // EnterPassword says why itself
}

int CredentialPair(const char* idPrompt, const char* idTooLong, const char* passwordPrompt, IDText& id,
                   PasswordText& password) {
  if (int rc = EnterID(idPrompt, id, idTooLong); rc != kOk) return rc;
  return EnterSecret(passwordPrompt, password);
}

const char* UserIDPrompt(int action) {
  switch (action) {
    case kActRevokeOrDelete: return "(Delete) User ID: ";
    case kActExportUsersToFile:
    case kActExportToCommandQueue:
    case kActExportToQueue:
    case kActPublish:
    case kActExportToPkcs12:
    case kActExportCertificates: return "(Export) User ID: ";
    default: return "(Add) User ID: (/x to end) ";
  }
}

bool EndsList(std::string_view id) { return id.size() >= 2 && id[0] == '/' && (id[1] == 'x' || id[1] == 'X'); }

}  // namespace

bool InputEnded() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return true;
  if (S_ISREG(st.st_mode)) return lseek(STDIN_FILENO, 0, SEEK_CUR) >= st.st_size;
  if (S_ISCHR(st.st_mode) && !isatty(STDIN_FILENO)) return true;  // /dev/null and the like
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0;
}

int GetAdminInfo(IDText& id, PasswordText& password) {
  return CredentialPair("Admin ID: ", "\nAdmin ID refused: an ID has at most %d characters.", "Admin Password: ", id,
                        password);
}

int GetPasswInfo(IDText& id, PasswordText& password) {
  return CredentialPair("User ID: ", kUserIDTooLong, "Password: ", id, password);
}

int GetPasswInfoOnly(PasswordText& password) { return EnterSecret("Password: ", password); }

int GetLDAPInfo(IDText& id, PasswordText& password) {
  if (int rc = EnterID("\nLDAP Update User ID: ", id, "\nLDAP user ID refused: an ID has at most %d characters.");
      rc != kOk) {
    return rc;
  }
  const int entered = EnterSecret("LDAP Update Password: ", password);
  PasswordText verify;
  int rc = EnterSecret("Verify LDAP Update Password: ", verify);
  if (entered != kOk) return entered;
  if (rc == kOk && verify.view() != password.view()) rc = kPasswordsDontMatch;
  return rc;
}

int GetUserInfo(IDText& id, PasswordText& password, int action) {
  for (;;) {
    int rc = EnterID(UserIDPrompt(action), id, kUserIDTooLong);
    if (rc == kOk) break;
    if (InputEnded()) return kEndOfFile;
    LogFormat("\n%s", ErrorMsg(rc));
  }
  if (EndsList(id.view())) return kEndOfFile;
  if (action != kActAddUsers) return kOk;

  std::array<char, PasswordText::kLimit + 1> entry{};
  int rc = GetPassword("Password: ", entry.data(), static_cast<int>(entry.size()));
  if (rc == kOk) {
    password.Assign(entry.data());
  } else {
    LogFormat("\n\nUser Id <%s> is not added to the database.", id.c_str());
  }
  guard::SecureWipe(entry.data(), entry.size());
  return rc;
}

int Confirm(const char* prompt) {
  std::array<char, kAnswerSize> answer{};
  int rc = GetUserID(prompt, answer.data(), static_cast<int>(answer.size()));
  bool yes = (rc == kOk || rc == kInputTooLong) && (answer[0] == 'y' || answer[0] == 'Y');
  return yes ? kOk : kCancelledByUser;
}

}  // namespace guard::admin
