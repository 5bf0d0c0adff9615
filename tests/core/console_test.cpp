#include "core/console.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "core/status.h"
#include "tests/support/child_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using guard::testing::RunInChild;

// How long to wait for a child's output before giving up on a hung prompt.
constexpr int kPatienceMs = 30000;

void PrintResult(const char* what, int rc, const char* text) { std::printf("\n[%s rc=%d <%s>]\n", what, rc, text); }

// Reads a password or id and prints the result for the parent.
int AskId(const char* prompt, int size) {
  char id[64] = {};
  int rc = GetUserID(prompt, id, size);
  PrintResult("id", rc, id);
  return 0;
}

int AskPassword(const char* prompt, int size) {
  char pwd[64] = {};
  int rc = EnterPassword(prompt, pwd, size);
  PrintResult("pwd", rc, pwd);
  return 0;
}

int AskNewPassword(int size) {
  char pwd[64] = {};
  int rc = GetPassword("New password: ", pwd, size);
  PrintResult("new", rc, pwd);
  return 0;
}

void PrintTerminalMode() {
  struct termios mode {};
  tcgetattr(STDIN_FILENO, &mode);
  std::printf("[echo=%d canonical=%d]\n", (mode.c_lflag & ECHO) != 0, (mode.c_lflag & ICANON) != 0);
  std::fflush(stdout);
}

// A child process whose standard input and output are a new pseudo-terminal,
// driven like a person at the keyboard: wait for a prompt, then type.
class Terminal {
 public:
  explicit Terminal(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      int rc = body();
      std::fflush(nullptr);
      _exit(rc);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads until `text` has appeared after everything awaited before.
  bool Await(const std::string& text) {
    for (;;) {
      const size_t at = seen_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      if (!ReadSome()) return false;
    }
  }

  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Waits for the child; its wait status.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  // The terminal's modes as the line discipline holds them.
  struct termios Mode() const {
    struct termios mode {};
    tcgetattr(master_, &mode);
    return mode;
  }

  const std::string& seen() const { return seen_; }
  // What appeared since the given prompt (for echo checks).
  std::string After(const std::string& text) const {
    const size_t at = seen_.find(text);
    return at == std::string::npos ? std::string() : seen_.substr(at + text.size());
  }

 private:
  bool ReadSome() {
    struct pollfd p {master_, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) return false;
    char buffer[512];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string seen_;
  size_t consumed_ = 0;
};

TEST(PasswordOnTerminal, EchoOffAsterisksAndErase) {
  Terminal terminal([] {
    AskPassword("Password: ", 20);
    PrintTerminalMode();
    return 0;
  });
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.Await("Password: "));
  const struct termios during = terminal.Mode();
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
  terminal.Type("ab\bc\r");
  ASSERT_TRUE(terminal.Await("]")) << terminal.seen();
  ASSERT_TRUE(terminal.Await("]")) << terminal.seen();
  const std::string shown = terminal.After("Password: ");
  EXPECT_THAT(shown, HasSubstr("**\b \b*"));
  EXPECT_THAT(shown, HasSubstr("[pwd rc=0 <ac>]"));
  EXPECT_THAT(shown, HasSubstr("[echo=1 canonical=1]"));
  // Only the result line shows the password; the keys were never echoed.
  EXPECT_THAT(shown.substr(0, shown.find('[')), Not(HasSubstr("a")));
  EXPECT_EQ(WEXITSTATUS(terminal.Wait()), 0);
}

// A password cut to its field would be another one than the user chose:
// it is refused whole, with a message, and nothing of it is kept.
TEST(PasswordOnTerminal, OverlongInputIsRefusedAndDoesNotReachTheNextPrompt) {
  Terminal terminal([] {
    AskPassword("Password: ", 20);
    AskId("User: ", 48);
    return 0;
  });
  ASSERT_TRUE(terminal.Await("Password: "));
  terminal.Type("ABCDEFGHIJKLMNOPQRSTUVWXY\r");
  ASSERT_TRUE(terminal.Await("User: ")) << terminal.seen();
  terminal.Type("alice\r");
  ASSERT_TRUE(terminal.Await("[id ")) << terminal.seen();
  ASSERT_TRUE(terminal.Await("]")) << terminal.seen();
  EXPECT_THAT(terminal.seen(), HasSubstr("Password refused: a password has at most 19 characters."));
  EXPECT_THAT(terminal.seen(), HasSubstr("[pwd rc=1043 <>]"));
  EXPECT_THAT(terminal.seen(), HasSubstr("[id rc=0 <alice>]"));
  EXPECT_THAT(terminal.After("Password: "), HasSubstr(std::string(19, '*') + "\r\n"));
}

struct VerifyCase {
  const char* label;
  const char* first;
  const char* second;
  int rc;
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.label; }

class NewPasswordOnTerminal : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(NewPasswordOnTerminal, BothEntriesMustMatch) {
  const VerifyCase& c = GetParam();
  Terminal terminal([] { return AskNewPassword(20); });
  ASSERT_TRUE(terminal.Await("New password: "));
  terminal.Type(std::string(c.first) + "\r");
  ASSERT_TRUE(terminal.Await("Verify Password: ")) << terminal.seen();
  terminal.Type(std::string(c.second) + "\r");
  ASSERT_TRUE(terminal.Await("[new rc=" + std::to_string(c.rc) + " ")) << terminal.seen();
}

INSTANTIATE_TEST_SUITE_P(Entries, NewPasswordOnTerminal,
                         ::testing::Values(VerifyCase{"equal", "s3cret", "s3cret", 0},
                                           VerifyCase{"blank_verify", "s3cret", "", guard::kPasswordsDontMatch},
                                           VerifyCase{"different", "s3cret", "s3creT", guard::kPasswordsDontMatch},
                                           VerifyCase{"prefix", "s3cret", "s3cre", guard::kPasswordsDontMatch},
                                           VerifyCase{"overlong", "ABCDEFGHIJKLMNOPQRSTUVWXY",
                                                      "ABCDEFGHIJKLMNOPQRSTUVWXY", guard::kInputTooLong}),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.label); });

TEST(NewPasswordOnTerminal, VerifyBufferHasTheCallersSize) {
  // 30 characters fit a 40-byte buffer; a 20-byte verify buffer would cut them.
  const std::string password(30, 'p');
  Terminal terminal([] { return AskNewPassword(40); });
  ASSERT_TRUE(terminal.Await("New password: "));
  terminal.Type(password + "\r");
  ASSERT_TRUE(terminal.Await("Verify Password: "));
  terminal.Type(password + "\r");
  ASSERT_TRUE(terminal.Await("[new rc=0 <" + password + ">]")) << terminal.seen();
}

TEST(IdOnTerminal, EndOfInputEndsThePrompt) {
  Terminal terminal([] {
    AskId("User: ", 8);
    AskId("Again: ", 8);
    return 0;
  });
  ASSERT_TRUE(terminal.Await("User: "));
  terminal.Type("\x04");  // end of file at the start of a line
  ASSERT_TRUE(terminal.Await("Again: ")) << terminal.seen();
  terminal.Type("ab\x04\x04");  // ends the line without a line end, then the input
  ASSERT_TRUE(terminal.Await("[id rc=0 <ab>]")) << terminal.seen();
  EXPECT_THAT(terminal.seen(), HasSubstr("[id rc=1040 <>]"));
  EXPECT_EQ(WEXITSTATUS(terminal.Wait()), 0);
}

TEST(PasswordOnTerminal, InterruptRestoresTheTerminal) {
  Terminal terminal([] { return AskPassword("Password: ", 20); });
  ASSERT_TRUE(terminal.Await("Password: "));
  EXPECT_EQ(terminal.Mode().c_lflag & ECHO, 0u);
  terminal.Type("ab\x03");
  const int status = terminal.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  const struct termios after = terminal.Mode();
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
}

volatile sig_atomic_t g_caught = 0;
extern "C" void CatchInterrupt(int) { g_caught = 1; }

TEST(PasswordOnTerminal, InterruptHandledByTheProgramCancelsThePrompt) {
  Terminal terminal([] {
    signal(SIGINT, CatchInterrupt);
    AskPassword("Password: ", 20);
    std::printf("[caught=%d]", static_cast<int>(g_caught));
    PrintTerminalMode();
    return 0;
  });
  ASSERT_TRUE(terminal.Await("Password: "));
  terminal.Type("ab\x03");
  ASSERT_TRUE(terminal.Await("canonical=")) << terminal.seen();
  EXPECT_THAT(terminal.seen(), HasSubstr("[pwd rc=" + std::to_string(guard::kCancelledByUser) + " <>]"));
  EXPECT_THAT(terminal.seen(), HasSubstr("[caught=1][echo=1 canonical=1"));
}

// The same prompts, answered through a pipe.
guard::testing::ChildResult Piped(const std::string& input, const std::function<int()>& body) {
  return RunInChild([&] {
    int fds[2];
    if (pipe(fds) != 0) return 99;
    if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return 98;
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    return body();
  });
}

// IDs keep every byte of their character set, as a command line gives them;
// a control character refuses the whole line, which does not reach the next
// prompt.
TEST(PipedPrompts, IdsKeepEveryByteButControlCharacters) {
  auto result = Piped("Zo\xc3\xab\nJos\xc3\xa9 \xe4\nb\x7f" "ob\nx\x1b[Ay\nnext\n", [] {
    for (int i = 0; i < 5; ++i) AskId("id: ", 12);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string refused = "\nid: \nAn ID may not hold control characters.\n[id rc=1082 <>]\n";
  EXPECT_EQ(result.output, "\nid: \n[id rc=0 <Zo\xc3\xab>]\n"
                           "\nid: \n[id rc=0 <Jos\xc3\xa9 \xe4>]\n" +
                               refused + refused + "\nid: \n[id rc=0 <next>]\n");
}

TEST(PipedPrompts, AnswerEachPromptInTurn) {
  auto result = Piped(
      "abc def\n"
      "abcdefghij klm\n"
      "a\tb\r\n"
      "ABCDEFGHIJKLMNOPQRSTUVWXY\n"
      "next\n"
      "s3cret\n"
      "s3cret\n"
      "\n"
      "pw\n",
      [] {
        AskId("1: ", 8);
        AskId("2: ", 8);
        AskId("3: ", 8);
        AskPassword("4: ", 20);
        AskId("5: ", 8);
        AskNewPassword(20);
        AskId("6: ", 8);
        AskNewPassword(20);
        AskId("7: ", 8);
        AskPassword("8: ", 20);
        return 0;
      });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string expected[] = {
      "\n1: \n[id rc=0 <abc def>]\n",
      "\n2: \n[id rc=1043 <abcdefg>]\n",
      // An ID is never changed silently: a control character refuses it.
      "\n3: \nAn ID may not hold control characters.\n[id rc=1082 <>]\n",
      "\n4: " + std::string(19, '*') + "\nPassword refused: a password has at most 19 characters.\n\n[pwd rc=1043 <>]\n",
      "\n5: \n[id rc=0 <next>]\n",
      "\nNew password: ******\n\nVerify Password: ******\n\n[new rc=0 <s3cret>]\n",
      "\n6: \n[id rc=1040 <>]\n",
      "\nNew password: **\n\nVerify Password: \n\n[new rc=1042 <pw>]\n",
      "\n7: \n[id rc=1040 <>]\n",
      "\n8: \n\n[pwd rc=1041 <>]\n",
  };
  size_t at = 0;
  for (const std::string& part : expected) {
    const size_t found = result.output.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing " << part << " in\n" << result.output;
    at = found + part.size();
  }
}

}  // namespace
