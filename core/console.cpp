#include "core/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"

namespace {

using guard::kInputTooLong;

constexpr unsigned char kBackspace = 8;
constexpr unsigned char kDelete = 127;
constexpr unsigned char kEndOfText = 3;
constexpr const char* kVerifyPrompt = "Verify Password: ";

// Terminal state a signal handler must be able to restore.
struct termios g_savedTerminal;
volatile sig_atomic_t g_terminalSaved = 0;
volatile sig_atomic_t g_interrupted = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGQUIT, SIGTERM};
constexpr int kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];
struct sigaction g_previousActions[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void RestoreTerminalOnSignal(int signo) {
  if (g_terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  g_interrupted = 1;
  // Hand the signal on to whatever handled it before the prompt.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kRestoringSignals[i] == signo) sigaction(signo, &g_previousActions[i], nullptr);
  }
  raise(signo);
}

// Password mode for the life of the object: echo and line editing off, one
// byte per read. Signals that would end the program restore the terminal
// first. Does nothing when standard input is not a terminal.
class PasswordMode {
 public:
  PasswordMode() {
    g_interrupted = 0;
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
    g_terminalSaved = 1;
    InstallHandlers();
    struct termios raw = g_savedTerminal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }
  ~PasswordMode() {
    g_interrupted = 0;
    if (!g_terminalSaved) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    RemoveHandlers();
    g_terminalSaved = 0;
  }
  PasswordMode(const PasswordMode&) = delete;
  PasswordMode& operator=(const PasswordMode&) = delete;

 private:
  static void InstallHandlers() {
    struct sigaction action {};
    action.sa_handler = RestoreTerminalOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a handled signal ends the read
    for (int i = 0; i < kSignalCount; ++i) {
      g_installed[i] = false;
      if (sigaction(kRestoringSignals[i], nullptr, &g_previousActions[i]) != 0) continue;
      if (g_previousActions[i].sa_handler == SIG_IGN) continue;  // stays ignored
      g_installed[i] = sigaction(kRestoringSignals[i], &action, nullptr) == 0;
    }
  }
  static void RemoveHandlers() {
    for (int i = 0; i < kSignalCount; ++i) {
      if (g_installed[i]) sigaction(kRestoringSignals[i], &g_previousActions[i], nullptr);
      g_installed[i] = false;
    }
  }
};

enum class Read { kByte, kEnd, kError };

// Standard input, one byte per read(2). A carriage return that ended a line
// swallows the line feed right behind it, so that answers piped with CR LF
// line ends do not leave an empty line for the next prompt.
bool g_afterCarriageReturn = false;

// Waits until standard input has something to read. The signals that end a
// prompt are let through only while waiting, so one that lands between two
// reads is seen here instead of leaving the next read blocked.
bool AwaitInput() {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signo : kRestoringSignals) sigaddset(&blocked, signo);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  int rc = -1;
  if (g_interrupted) {
    errno = EINTR;
  } else {
    rc = ppoll(&input, 1, nullptr, &previous);
  }
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return rc > 0;
}

Read NextByte(unsigned char& byte) {
  for (;;) {
    if (!AwaitInput()) {
      if (errno == EINTR && !g_interrupted) continue;
      return Read::kError;
    }
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) {
      const bool skip = g_afterCarriageReturn && byte == '\n';
      g_afterCarriageReturn = false;
      if (skip) continue;
      return Read::kByte;
    }
    if (n == 0) return Read::kEnd;
    if (errno == EINTR && !g_interrupted) continue;
    return Read::kError;
  }
}

void LineEnded(unsigned char byte) { g_afterCarriageReturn = byte == '\r'; }

bool IsLineEnd(unsigned char byte) { return byte == '\n' || byte == '\r'; }

bool IsIdLineEnd(unsigned char byte) { return IsLineEnd(byte) || byte == kEndOfText; }

bool IsIdByte(unsigned char byte) { return byte >= 0x20 && byte != kDelete; }

void Show(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void ShowPrompt(const char* prompt) {
  std::printf("\n%s", prompt != nullptr ? prompt : "");
  std::fflush(stdout);
}

// Reads and drops the rest of an over-long line.
void DropRestOfLine(bool (*isLineEnd)(unsigned char)) {
  unsigned char byte;
  while (NextByte(byte) == Read::kByte) {
    if (isLineEnd(byte)) {
      LineEnded(byte);
      return;
    }
  }
}

// Zeroed before release: it holds a password.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t size) : data_(new (std::nothrow) char[size]), size_(size) {}
  ~SecretBuffer() {
    if (data_) guard::SecureWipe(data_.get(), size_);
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  char* get() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

}  // namespace

namespace guard {

bool IsIdText(std::string_view text) {
  for (char c : text) {
    if (!IsIdByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace guard

extern "C" int GetUserID(const char* prompt, char* user_id, int id_len) {
  if (user_id == nullptr || id_len < 1) return guard::kInvalidParameters;
  ShowPrompt(prompt);
  const size_t capacity = static_cast<size_t>(id_len);
  size_t stored = 0;
  int status = 0;
  unsigned char byte;
  while (NextByte(byte) == Read::kByte) {
    if (IsIdLineEnd(byte)) {
      LineEnded(byte);
      break;
    }
    // Dropping the byte would make another ID of the entry without a word.
    if (!IsIdByte(byte)) {
      DropRestOfLine(IsIdLineEnd);
      guard::SecureWipe(user_id, capacity);
      Show("\nAn ID may not hold control characters.");
      return guard::kInvalidParameters;
    }
    user_id[stored++] = static_cast<char>(byte);
    if (stored == capacity) {
      status = kInputTooLong;
      DropRestOfLine(IsIdLineEnd);
      break;
    }
  }
  user_id[stored < capacity ? stored : capacity - 1] = '\0';
  return user_id[0] == '\0' ? guard::kIdBlank : status;
}

extern "C" int EnterPassword(const char* prompt, char* pwd, int pwd_len) {
  if (pwd == nullptr || pwd_len < 1) return guard::kInvalidParameters;
  const size_t capacity = static_cast<size_t>(pwd_len) - 1;
  size_t stored = 0;
  int status = 0;
  {
    PasswordMode mode;
    ShowPrompt(prompt);
    unsigned char byte;
    for (;;) {
      const Read read = NextByte(byte);
      if (read == Read::kEnd) break;
      if (read == Read::kError) {
        if (g_interrupted) {
          stored = 0;
          status = guard::kCancelledByUser;
        } else {
          char text[128];
          std::printf("EnterPassword read failed, %s\n", guard::SystemText(errno, text, sizeof text));
        }
        break;
      }
      if (IsLineEnd(byte)) {
        LineEnded(byte);
        break;
      }
      if (byte == kBackspace || byte == kDelete) {
        if (stored > 0) {
          --stored;
          Show("\b \b");
        }
        continue;
      }
      if (stored == capacity) {
        status = kInputTooLong;
        DropRestOfLine(IsLineEnd);
        break;
      }
      pwd[stored++] = static_cast<char>(byte);
      Show("*");
    }
    Show("\n");
  }
  if (status == kInputTooLong) {
    std::printf("Password refused: a password has at most %d characters.\n", pwd_len - 1);
    std::fflush(stdout);
    stored = 0;
  }
  // Erased characters may still sit behind the end.
  guard::SecureWipe(pwd + stored, static_cast<size_t>(pwd_len) - stored);
  if (status != 0) return status;
  return stored == 0 ? guard::kPasswordBlank : status;
}

extern "C" int GetPassword(const char* prompt, char* passw, int pwLen) {
  const int entered = EnterPassword(prompt, passw, pwLen);
  if (entered != 0 && entered != kInputTooLong) return entered;
  SecretBuffer verify(static_cast<size_t>(pwLen));
  if (verify.get() == nullptr) return guard::kNoMemory;
  // An over-long entry is refused, but its verification is still read, so
  // that it does not reach the next prompt as an answer.
  const int rc = EnterPassword(kVerifyPrompt, verify.get(), pwLen);
  if (entered == kInputTooLong || rc == kInputTooLong) {
    guard::SecureWipe(passw, static_cast<size_t>(pwLen));
    return kInputTooLong;
  }
  if (rc == guard::kPasswordBlank) return guard::kPasswordsDontMatch;
  if (rc != 0) return rc;
  return std::strcmp(passw, verify.get()) == 0 ? 0 : guard::kPasswordsDontMatch;
}
