// The interactive first use of the administration program, at a terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/admin/admin_system.h"
#include "tests/pki/minted_pki.h"

namespace guard {
namespace {

using ::testing::HasSubstr;

// A program on the slave side of a pseudo-terminal, driven from the master.
class Terminal {
 public:
  // forkpty gives the child the slave side as its standard input, output and error. The child only
  // sets its environment and calls execv; if that fails, _exit ends it with 127 without running
  // the test process's exit handlers or flushing its copied buffers a second time.
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> raw;
      for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
  }

  // Reads until `text` has appeared since the last call; false on time-out
  // or end of output.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Looks in what was already read before reading more, so text that arrived together with an
    // earlier match is not missed.
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
    }
    // Moves past the match, so a later wait for the same text needs a new occurrence. Output
    // skipped on the way to the match can no longer be waited for, which makes the order of the
    // calls matter.
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void Type(const std::string& keys) { EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Reads to the end of the output and returns the exit status.
  int Finish() {
    // Drains the output before waiting for the process, since a program blocked on a full terminal
    // buffer would never exit. A program ended by a signal gives -1.
    while (ReadSome()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    // A second without output is not the end: the result stays true until the terminal reports a
    // hang-up, and the caller's own loop decides how long to go on.
    if (poll(&p, 1, 1000) <= 0) return poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    // On Linux, reading the master after the last slave descriptor has closed fails instead of
    // returning 0; both count as the end of the output.
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

// Answers the login prompts of an interactive run.
void LogIn(Terminal& terminal) {
  ASSERT_TRUE(terminal.WaitFor("Admin ID: ")) << terminal.screen();
  terminal.Type("admin\n");
  ASSERT_TRUE(terminal.WaitFor("Admin Password: ")) << terminal.screen();
  terminal.Type("secret\n");
  // Six stars stand for the six letters of the password, and the terminal turns the program's
  // newline into \r\n. Waiting for the whole line keeps this echo from satisfying a later wait for
  // stars.
  ASSERT_TRUE(terminal.WaitFor("******\r\n")) << terminal.screen();
}

TEST(PlrAdmTerminal, FirstUseCreatesTheDatabaseAfterTheWarning) {
  testing::AdminSystem system;
  Terminal terminal({testing::BuildProgram("admin", "plr_adm"), "-u"}, system.Environment());
  // An ASSERT inside LogIn returns from LogIn only; this wrapper makes the test stop as well.
  ASSERT_NO_FATAL_FAILURE(LogIn(terminal));
  ASSERT_TRUE(terminal.WaitFor("*  No user database previously existed or an existing database  *")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitFor("Verify Password: ")) << terminal.screen();
  terminal.Type("secret\n");
  ASSERT_TRUE(terminal.WaitFor("******")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitFor("Admin ID and password registered successfully.")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitFor("No eligible records")) << terminal.screen();
  EXPECT_EQ(terminal.Finish(), 0) << terminal.screen();
  // Covers the whole session, so neither password entry may have been echoed in clear.
  EXPECT_THAT(terminal.screen(), ::testing::Not(HasSubstr("secret")));

  // The database now has its administrator.
  EXPECT_EQ(system.Adm({"admin", "secret", "-u"}).exit_code, 0);
}

TEST(PlrAdmTerminal, MistypedVerificationRemovesTheNewDatabase) {
  testing::AdminSystem system;
  Terminal terminal({testing::BuildProgram("admin", "plr_adm"), "-u"}, system.Environment());
  ASSERT_NO_FATAL_FAILURE(LogIn(terminal));
  ASSERT_TRUE(terminal.WaitFor("Verify Password: ")) << terminal.screen();
  // The empty database the login looked into is there until the mistake.
  ASSERT_TRUE(std::ifstream(system.DatabasePath()).good());
  // Differs from the first entry in the case of one letter only, so the comparison has to be
  // exact.
  terminal.Type("secreT\n");
  ASSERT_TRUE(terminal.WaitFor("Passwords don't match")) << terminal.screen();
  EXPECT_EQ(terminal.Finish(), 2) << terminal.screen();
  EXPECT_FALSE(std::ifstream(system.DatabasePath()).good());
  EXPECT_THAT(system.Adm({"admin", "secret", "-u"}).output, HasSubstr("Input database is empty"));
}

TEST(PlrAdmTerminal, ATrustedCertificateIsImportedOnceConfirmedAtTheTerminal) {
  testing::AdminSystem system;
  // Creates the database first, so that the login below goes straight to the import and does not
  // ask to verify a new password.
  ASSERT_EQ(system.Adm({"admin", "secret", "-s"}).exit_code, 0);
  const testing::Der root = testing::Authority::Root({{{"CN", "Terminal Root"}}, 1}, 71).der();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the program opens it.
  std::ofstream(system.dir().File("root.der"), std::ios::binary)
      .write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
  Terminal terminal({testing::BuildProgram("admin", "plr_adm"), "-i", "-c", "-f", system.dir().File("root.der"), "-t"},
                    system.Environment());
  ASSERT_NO_FATAL_FAILURE(LogIn(terminal));
  ASSERT_TRUE(terminal.WaitFor("SHA1 Fingerprint=")) << terminal.screen();
  const std::string question = "Do you wish to import this TRUSTED certificate ? (y/n): ";
  ASSERT_TRUE(terminal.WaitFor(question)) << terminal.screen();
  // A no that is not confirmed asks again.
  terminal.Type("n\n");
  ASSERT_TRUE(terminal.WaitFor("Are you sure you do not wish to import this TRUSTED certificate ? (y/n): "))
      << terminal.screen();
  terminal.Type("n\n");
  // The confirmation says \"you do not wish\", which does not contain this question, so the wait
  // succeeds only if the question is printed a second time.
  ASSERT_TRUE(terminal.WaitFor(question)) << terminal.screen();
  terminal.Type("y\n");
  ASSERT_TRUE(terminal.WaitFor("1 certificates imported, 0 rejected by user request")) << terminal.screen();
  EXPECT_EQ(terminal.Finish(), 0) << terminal.screen();
  EXPECT_THAT(system.Adm({"admin", "secret", "-u", "-c", "-t"}).output, HasSubstr("CN = Terminal Root"));
}

}  // namespace
}  // namespace guard
