/*
 * Checks how ParseCommandLine turns an argument vector into a CmdArgs, a status and a message, and
 * what DisplayHelp prints for each binding. Argv builds a writable vector that the parser can
 * wipe, and the tests read it back afterwards to see which arguments were cleared. Cmd puts an
 * admin ID and password in front of the options, which selects command-line mode; options passed
 * without it start with a dash and select interactive mode. Tables of Case rows run through
 * ExpectParses, while the later tests call the parser directly to look at fields, message texts
 * and wiped arguments.
 */
#include "admin/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "admin/action_globals.h"
#include "core/status.h"

namespace guard::admin {
namespace {

// A writable argument vector, as the program receives it.
class Argv {
 public:
  // Index 0 is taken by the program name, so an argument at position n of the list is read back
  // with At(n + 1) or Wiped(n + 1).
  explicit Argv(const std::vector<std::string>& args) {
    // The same name is used for tests of the client binding: the binding reaches the parser as its
    // own parameter, so argv[0] does not have to match it.
    storage_.push_back(ToChars("plr_adm"));
    for (const std::string& a : args) storage_.push_back(ToChars(a));
    // The pointers refer into storage_, so nothing may be added to or resized in it after this
    // loop. A copy of an Argv would still point into the original's buffers, which is why the
    // tests build one in place for each parse.
    for (auto& s : storage_) pointers_.push_back(s.data());
    // The standard promises main a null pointer at argv[argc]; the parser gets the same layout.
    pointers_.push_back(nullptr);
  }
  // Counts storage_ rather than pointers_, whose extra closing null is not an argument.
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  // The argument as it reads now (after any wiping).
  std::string At(int i) const { return storage_[i].data(); }
  // Looks at the whole buffer and not just up to the first NUL, so clearing only the first
  // character of a password would not pass. An argument that was empty from the start counts as
  // wiped.
  bool Wiped(int i) const {
    for (char c : storage_[i]) {
      if (c != '\0') return false;
    }
    return true;
  }

 private:
  // Copies size() + 1 characters so that the terminating NUL is stored too; At and the parser read
  // the buffer as a C string and depend on it.
  static std::vector<char> ToChars(const std::string& s) { return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1); }
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

// One parse and its expected result. The action and cmdFlag are compared only when the parse
// returns 0, so rows that expect a refusal just fill them with zeros.
struct Case {
  std::vector<std::string> args;
  int status;
  int action;
  uint8_t cmdFlag;
};

// The two leading values shift the options: options[0] lands at argv[3], after the program name,
// ID and password. Index checks such as Wiped(10) below count from there.
std::vector<std::string> Cmd(std::vector<std::string> options) {
  std::vector<std::string> args{"admin", "adminpw"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// Besides the status, this holds the parser to a rule about its output: a successful parse writes
// nothing, and a refusal must say something. EXPECT rather than ASSERT lets the remaining rows of
// a table run after one fails.
void ExpectParses(const Case& c, Binding binding) {
  Argv argv(c.args);
  CmdArgs args;
  std::string out;
  int rc = ParseCommandLine(argv.argc(), argv.argv(), binding, args, out);
  // Joins the arguments into one string so that a failure shows which row it came from.
  std::string where;
  for (const auto& a : c.args) where += a + " ";
  EXPECT_EQ(rc, c.status) << where << out;
  if (rc == 0) {
    EXPECT_EQ(args.action, c.action) << where;
    EXPECT_EQ(args.cmdFlag, c.cmdFlag) << where;
    EXPECT_EQ(out, "") << where;
  } else {
    EXPECT_NE(out, "") << where;
  }
}

// Every row of the combination table, in command-line mode, with the values
// each option needs in that mode.
TEST(CommandLine, EveryRowSelectsItsAction) {
  // In these rows -b adds kModBatch and -c adds kModCertificates to cmdFlag, while -l, -v and -p
  // leave it alone. Adding an option can also change the action itself: -s alone is kActSetUp, but
  // with -f it becomes kActSetUpFromPkcs12 and with -r kActDirectoryLogin. An empty string after
  // -g is accepted as the value when -f is also given.
  const std::vector<Case> cases{
      {Cmd({"-s"}), 0, kActSetUp, 0},
      {Cmd({"-s", "-b"}), 0, kActSetUp, kModBatch},
      {Cmd({"-s", "-l", "1024"}), 0, kActSetUp, 0},
      {Cmd({"-s", "-l", "1024", "-b"}), 0, kActSetUp, kModBatch},
      {Cmd({"-s", "-v", "ldap", "-w", "lpw"}), 0, kActSetUp, 0},
      {Cmd({"-s", "-v", "ldap", "-w", "lpw", "-b"}), 0, kActSetUp, kModBatch},
      {Cmd({"-s", "-l", "1024", "-v", "ldap", "-w", "lpw"}), 0, kActSetUp, 0},
      {Cmd({"-s", "-l", "1024", "-v", "ldap", "-w", "lpw", "-b"}), 0, kActSetUp, kModBatch},
      {Cmd({"-s", "-f", "x.p12"}), 0, kActSetUpFromPkcs12, 0},
      {Cmd({"-s", "-f", "x.p12", "-h", "hpw"}), 0, kActSetUpFromPkcs12, 0},
      {Cmd({"-s", "-f", "x.p12", "-h", "hpw", "-v", "ldap", "-w", "lpw"}), 0, kActSetUpFromPkcs12, 0},
      {Cmd({"-s", "-r"}), 0, kActDirectoryLogin, 0},
      {Cmd({"-s", "-r", "-v", "ldap", "-w", "lpw"}), 0, kActDirectoryLogin, 0},
      {Cmd({"-u"}), 0, kActListUsers, 0},
      {Cmd({"-u", "-c"}), 0, kActListCertificates, kModCertificates},
      {Cmd({"-u", "-c", "-d", "bob"}), 0, kActListCertificates, kModCertificates},
      {Cmd({"-d", "bob"}), 0, kActRevokeOrDelete, 0},
      {Cmd({"-d", "bob", "-t"}), 0, kActRevokeOrDelete, kModT},
      {Cmd({"-g", "bob"}), 0, kActAddUsers, 0},
      {Cmd({"-g", "", "-f", "x.p12"}), 0, kActAddFromPkcs12, 0},
      {Cmd({"-g", "", "-f", "x.p12", "-p", "upw", "-h", "hpw"}), 0, kActAddFromPkcs12, 0},
      {Cmd({"-g", "", "-f", "x.p12", "-p", "upw", "-h", "hpw", "-b"}), 0, kActAddFromPkcs12, kModBatch},
      {Cmd({"-g", "bob", "-l", "1024"}), 0, kActAddUsers, 0},
      {Cmd({"-g", "bob", "-p", "upw", "-l", "1024", "-b"}), 0, kActAddUsers, kModBatch},
      {Cmd({"-g", "bob", "-p", "upw", "-l", "1024"}), 0, kActAddUsers, 0},
      {Cmd({"-g", "bob", "-p", "upw", "-b"}), 0, kActAddUsers, kModBatch},
      {Cmd({"-g", "bob", "-p", "upw"}), 0, kActAddUsers, 0},
      {Cmd({"-i", "-f", "x"}), 0, kActImport, 0},
      {Cmd({"-i", "-f", "x", "-c", "-d", "bob"}), 0, kActImport, kModCertificates},
      {Cmd({"-i", "-f", "x", "-c"}), 0, kActImport, kModCertificates},
      {Cmd({"-i", "-r"}), 0, kActImportFromDirectory, 0},
      {Cmd({"-a", "-f", "x"}), 0, kActExportAdminToFile, 0},
      {Cmd({"-e", "bob", "-f", "x"}), 0, kActExportUsersToFile, 0},
      {Cmd({"-e", "bob", "-f", "x", "-c"}), 0, kActExportCertificates, kModCertificates},
      {Cmd({"-e", "bob", "-f", "x", "-y"}), 0, kActExportToPkcs12, 0},
      {Cmd({"-e", "bob", "-f", "x", "-y", "-p", "upw", "-h", "hpw"}), 0, kActExportToPkcs12, 0},
      {Cmd({"-e", "bob", "-r"}), 0, kActPublish, 0},
      {Cmd({"-e", "bob", "-m", "QM2", "-q", "Q1"}), 0, kActExportToQueue, 0},
      {Cmd({"-e", "bob", "-m", "QM2"}), 0, kActExportToCommandQueue, 0},
      {Cmd({"-p", "newpw"}), 0, kActChangePassword, 0},
      {Cmd({"-k"}), 0, kActReEncrypt, 0},
  };
  // The server binding is needed here because the rows with -m are refused under the client one.
  for (const Case& c : cases) ExpectParses(c, Binding::kServer);
}

TEST(CommandLine, InteractiveModeTakesNoCommandLineValues) {
  // No ID and password come first, so -g and -d stand alone, and a word after them is read as a
  // further switch and refused for lacking its dash. File and queue manager names are still taken
  // from the line, either as the next argument or joined as in -ffile. Capital letters work like
  // small ones.
  const std::vector<Case> cases{
      {{"-s"}, 0, kActSetUp, 0},
      {{"-u"}, 0, kActListUsers, 0},
      {{"-U"}, 0, kActListUsers, 0},
      {{"-d"}, 0, kActRevokeOrDelete, 0},
      {{"-D", "-T"}, 0, kActRevokeOrDelete, kModT},
      {{"-g"}, 0, kActAddUsers, 0},
      {{"-g", "-p"}, 0, kActAddUsers, 0},
      {{"-e", "-f", "x", "-y"}, 0, kActExportToPkcs12, 0},
      {{"-e", "-f", "x", "-c"}, 0, kActExportCertificates, kModCertificates},
      {{"-e", "-m", "QM2"}, 0, kActExportToCommandQueue, 0},
      {{"-p"}, 0, kActChangePassword, 0},
      {{"-ffile", "-a"}, 0, kActExportAdminToFile, 0},
      {{"-g", "someone"}, -1, 0, 0},
      {{"-d", "bob"}, -1, 0, 0},
  };
  for (const Case& c : cases) ExpectParses(c, Binding::kServer);
}

TEST(CommandLine, Refusals) {
  // Some rows expect 0: they pair an accepted order with a refused one. With -i, the -t may stand
  // anywhere after it, but -t before -i fails; with -u, it has to come after -c as well. Likewise
  // -e -f x fails because -f is taken as the user ID, whereas -f x -e ends without a value and is
  // accepted. A value missing at the end of the line and one that begins with a dash can give
  // different statuses, as -d and -d -t show.
  const std::vector<Case> cases{
      // No option at all, in either mode.
      {{}, -1, 0, 0},
      {Cmd({}), -1, 0, 0},
      // Command-line mode without a password.
      {{"admin"}, kInvalidParameters, 0, 0},
      {{"admin", "-u"}, kInvalidParameters, 0, 0},
      // Bounds of the modulus size.
      {Cmd({"-s", "-l", "767"}), kInvalidParameters, 0, 0},
      {Cmd({"-s", "-l", "2049"}), kInvalidParameters, 0, 0},
      {Cmd({"-s", "-l", "abc"}), kInvalidParameters, 0, 0},
      {Cmd({"-s", "-l"}), kInvalidParameters, 0, 0},
      {Cmd({"-s", "-l", "-b"}), kInvalidParameters, 0, 0},
      // -t sets the delete bit unless it follows -u -c or -i.
      {Cmd({"-i", "-f", "x", "-c", "-t"}), 0, kActImport, kModCertificates | kModTrusted | kModT},
      {Cmd({"-i", "-t", "-c", "-f", "x"}), 0, kActImport, kModCertificates | kModTrusted | kModT},
      {Cmd({"-t", "-i", "-c", "-f", "x"}), -1, 0, 0},
      {Cmd({"-u", "-c", "-t"}), 0, kActListCertificates, kModCertificates | kModTrusted | kModT},
      {Cmd({"-t", "-u", "-c"}), -1, 0, 0},
      {Cmd({"-u", "-t", "-c"}), -1, 0, 0},
      // Values that begin with '-' are refused.
      {Cmd({"-e", "-f", "x"}), -1, 0, 0},
      {Cmd({"-f", "x", "-e"}), 0, kActExportUsersToFile, 0},
      {Cmd({"-m", "-q", "Q"}), -1, 0, 0},
      {Cmd({"-a", "-f"}), -1, 0, 0},
      {Cmd({"-d"}), kInvalidParameters, 0, 0},
      {Cmd({"-d", "-t"}), -1, 0, 0},
      {Cmd({"-p"}), kInvalidParameters, 0, 0},
      {Cmd({"-p", "-x"}), -1, 0, 0},
      {Cmd({"-s", "-v"}), kInvalidParameters, 0, 0},
      {Cmd({"-s", "-v", "id", "-w"}), kInvalidParameters, 0, 0},
      {Cmd({"-s", "-f", "x", "-h"}), kInvalidParameters, 0, 0},
      // Actions 4, 21 and 23 need a user ID in command-line mode.
      {Cmd({"-g"}), kInvalidParameters, 0, 0},
      {Cmd({"-f", "x", "-y", "-e"}), kInvalidParameters, 0, 0},
      {Cmd({"-f", "x", "-c", "-e"}), kInvalidParameters, 0, 0},
      // Unknown letters and arguments without a dash.
      {Cmd({"-j"}), -1, 0, 0},
      {Cmd({"-"}), -1, 0, 0},
      {Cmd({"-u", "extra"}), -1, 0, 0},
  };
  for (const Case& c : cases) ExpectParses(c, Binding::kServer);
}

// Takes the options as they are, without adding an ID and password, so the caller picks the mode
// by wrapping them in Cmd or not. The status is dropped; only the text matters here.
std::string Messages(std::vector<std::string> options, Binding binding = Binding::kServer) {
  Argv argv(options);
  CmdArgs args;
  std::string out;
  ParseCommandLine(argv.argc(), argv.argv(), binding, args, out);
  return out;
}

std::string Help(Binding binding) {
  std::string out;
  DisplayHelp(binding, out);
  return out;
}

// Compares whole strings, so punctuation and leading newlines count.
TEST(CommandLine, MessagesNameTheRefusedArgument) {
  EXPECT_EQ(Messages({"-g", "someone"}), "\nInvalid switch <someone>, '-' expected");
  EXPECT_EQ(Messages(Cmd({"-e", "-f", "x"})), "\nInvalid user ID <-f>");
  EXPECT_EQ(Messages(Cmd({"-Z"})), "\nInvalid option <-Z>");
  EXPECT_EQ(Messages(Cmd({"-a", "-f"})), "\nFile name expected");
  EXPECT_EQ(Messages(Cmd({"-d"})), "\nUser ID expected.");
  EXPECT_EQ(Messages(Cmd({"-s", "-l", "2049"})), "\nInvalid modulus size <2049>.  The valid range is from 768 to 2048.");
  // -l takes the next argument as its value even when it looks like a switch, so -b is reported as
  // a bad size instead of being applied.
  EXPECT_EQ(Messages(Cmd({"-s", "-l", "-b"})), "\nInvalid modulus size <-b>.  The valid range is from 768 to 2048.");
  // Two messages build up in one output: the missing user ID is reported first, then the
  // combination is refused and the usage text follows.
  EXPECT_EQ(Messages(Cmd({"-f", "x", "-y", "-e"})),
            "\nUser ID expected.\nInvalid argument combination" + Help(Binding::kServer));
  EXPECT_EQ(Messages(Cmd({"-u", "-k"})), "\nInvalid argument combination" + Help(Binding::kServer));
  // An admin ID alone gives a differently laid out message from the one above: no newline in
  // front, and a full stop and newline before the usage text.
  EXPECT_EQ(Messages({"admin"}), "Invalid argument combination.\n" + Help(Binding::kServer));
}

// The last two calls show that the client binding loses only the queue targets tested here, not -e
// as a whole: exporting to a file still parses.
TEST(CommandLine, ClientBindingHasNoQueueExports) {
  ExpectParses({Cmd({"-e", "bob", "-m", "QM2"}), -1, 0, 0}, Binding::kClient);
  ExpectParses({Cmd({"-e", "bob", "-m", "QM2", "-q", "Q"}), -1, 0, 0}, Binding::kClient);
  ExpectParses({Cmd({"-e", "bob", "-f", "x"}), 0, kActExportUsersToFile, 0}, Binding::kClient);
  ExpectParses({Cmd({"-k"}), 0, kActReEncrypt, 0}, Binding::kClient);
}

TEST(CommandLine, UsageTextPerBinding) {
  std::string server = Help(Binding::kServer);
  std::string client = Help(Binding::kClient);
  EXPECT_TRUE(server.starts_with("\nUsage is:\nplr_adm [adminID adminPwd] -a -f filename\n"));
  EXPECT_TRUE(server.ends_with("\nplr_adm [adminID adminPwd] -u -c [-t]\n"));
  // The newline at the front of the searched text ties the match to the start of a line, so a
  // longer form that merely contains it would not pass.
  EXPECT_NE(server.find("\nplr_adm [adminID adminPwd] -e [userid] -m qmgr [-q qname]\n"), std::string::npos);
  EXPECT_NE(server.find("\nplr_adm [\"\" adminPwd] -s -f filename [-h pkcs#12pwd [-v ldapID -w ldapPwd]]\n"),
            std::string::npos);
  EXPECT_EQ(client.find("-m qmgr"), std::string::npos);
  // Searching across a line break also fixes which form follows which.
  EXPECT_NE(client.find("-e [userid] -r\nplr_admc [adminID adminPwd] -e [userid] -c -f filename\n"),
            std::string::npos);
  EXPECT_NE(client.find("-i -c -f filename\nplr_admc [adminID adminPwd] -i -c -f filename -t\n"),
            std::string::npos);
  // The space before the newline is part of the expected text.
  EXPECT_NE(client.find("-s [-v ldapID -w ldapPwd -b] {-l modulusLen} \n"), std::string::npos);
  // For the server, the leading newline and the heading account for two of the 22, which leaves 20
  // for the usage forms. A form added or removed changes this count.
  EXPECT_EQ(std::count(server.begin(), server.end(), '\n'), 22);
  EXPECT_EQ(std::count(client.begin(), client.end(), '\n'), 22);
}

// A value that does not fit its field is refused whole: cut, it would name
// another file or queue, or set a password or directory login the user never
// chose. Values at their limit are kept.
TEST(CommandLine, ValuesAreKeptWholeOrRefused) {
  // One character over the queue name limit of 48; substr(0, 48) gives the longest name that fits,
  // and the whole string is used further down as the refused one.
  const std::string longQueue(49, 'q');
  Argv argv(Cmd({"-e", std::string(47, 'u'), "-m", longQueue.substr(0, 48), "-q", longQueue.substr(0, 48)}));
  CmdArgs args;
  std::string out;
  ASSERT_EQ(ParseCommandLine(argv.argc(), argv.argv(), Binding::kServer, args, out), 0) << out;
  EXPECT_EQ(args.promptUserID.view(), std::string(47, 'u'));
  // With -q present, the name after -m is stored in localQmgr, not in qmgrName.
  EXPECT_EQ(args.localQmgr.view(), longQueue.substr(0, 48));

  Argv fits(Cmd({"-s", "-v", std::string(47, 'v'), "-w", std::string(19, 'w')}));
  CmdArgs fitArgs;
  ASSERT_EQ(ParseCommandLine(fits.argc(), fits.argv(), Binding::kServer, fitArgs, out), 0) << out;
  EXPECT_EQ(fitArgs.ldapUpdatePassword.view(), std::string(19, 'w'));

  // One character over the limit of 19. The accepted case above uses exactly 19.
  const std::string longPassword(20, 'p');
  // The size 10240 shows why cutting is dangerous: shortened to four digits it would read 1024,
  // which lies within 768 to 2048 and would be accepted.
  const struct {
    std::vector<std::string> args;
    std::string message;
    // The default fits the rows that leave it out; the modulus size row sets kInvalidParameters
    // instead.
    int status = -1;
  } refused[] = {
      {Cmd({"-a", "-f" + std::string(256, 'f')}),
       "\nInvalid file name <" + std::string(256, 'f') + ">: at most 255 characters."},
      {Cmd({"-e", "bob", "-m", longQueue}), "\nInvalid queue manager name <" + longQueue + ">: at most 48 characters."},
      {Cmd({"-s", "-l", "10240"}), "\nInvalid modulus size <10240>.  The valid range is from 768 to 2048.",
       kInvalidParameters},
      {{"admin", longPassword, "-u"}, "\nAdmin password refused: a password has at most 19 characters."},
      {Cmd({"-g", "bob", "-p", longPassword}),
       "\nInvalid new password <********>: a password has at most 19 characters."},
      {Cmd({"-s", "-v", "cn=upd", "-w", longPassword}),
       "\nInvalid LDAP password <********>: a password has at most 19 characters."},
      {Cmd({"-e", "bob", "-f", "x", "-y", "-p", "pw", "-h", longPassword}),
       "\nInvalid PKCS#12 password <********>: a password has at most 19 characters."},
  };
  for (const auto& c : refused) {
    Argv refusedArgv(c.args);
    CmdArgs a;
    std::string message;
    EXPECT_EQ(ParseCommandLine(refusedArgv.argc(), refusedArgv.argv(), Binding::kServer, a, message), c.status)
        << c.message;
    EXPECT_EQ(message, c.message);
    // Guards the masking: passwords appear in messages as asterisks or not at all. Rows without
    // the long password pass this trivially.
    EXPECT_EQ(message.find(longPassword), std::string::npos);
    // Index 2 is the admin password in these rows. It has to be cleared even when a later option
    // is what gets refused.
    EXPECT_TRUE(refusedArgv.Wiped(2));
  }
}

// IDs follow the prompts' rule: the bytes of any character set are kept,
// control characters are refused, and nothing is cut to another ID.
TEST(CommandLine, IdsAreKeptWholeOrRefused) {
  // Five bytes for four letters, as the last one takes two in UTF-8. The limits and comparisons
  // work on bytes.
  const std::string utf8 = "Jos\xc3\xa9";
  Argv kept({utf8, "pw", "-d", "Zo\xc3\xab"});
  CmdArgs args;
  std::string out;
  ASSERT_EQ(ParseCommandLine(kept.argc(), kept.argv(), Binding::kServer, args, out), 0) << out;
  EXPECT_EQ(args.adminID.view(), utf8);
  EXPECT_EQ(args.promptUserID.view(), "Zo\xc3\xab");

  // One over the limit of 47 characters.
  const std::string longId(48, 'u');
  // An ID with a control character is refused without being repeated in the message, while one
  // that is merely too long is shown in full. The DEL character 0x7f counts as a control
  // character. Its literal is split in two because a following b would otherwise be read as
  // another hex digit of the escape.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"ad\tmin", "pw", "-u"}, "\nAdmin ID refused: an ID may not hold control characters."},
      {{longId, "pw", "-u"}, "\nAdmin ID <" + longId + "> refused: an ID has at most 47 characters."},
      {Cmd({"-d", "bo\x7f" "b"}), "\nUser ID refused: an ID may not hold control characters."},
      {Cmd({"-g", "a\nb", "-p", "x"}), "\nUser ID refused: an ID may not hold control characters."},
      {Cmd({"-e", longId, "-f", "x"}), "\nUser ID <" + longId + "> refused: an ID has at most 47 characters."},
      {Cmd({"-s", "-v", longId, "-w", "pw"}), "\nInvalid LDAP Update ID <" + longId + ">: at most 47 characters."},
  };
  for (const auto& c : refused) {
    Argv argv(c.args);
    CmdArgs a;
    std::string message;
    EXPECT_EQ(ParseCommandLine(argv.argc(), argv.argv(), Binding::kServer, a, message), -1) << c.message;
    EXPECT_EQ(message, c.message);
    // The password is cleared even in the rows where the admin ID in front of it is already
    // refused.
    EXPECT_TRUE(argv.Wiped(2)) << c.message;
  }
}

// The name after -m goes to a different field depending on -q. Without it, qmgrName holds the name
// and queueName gets a fixed default; with it, localQmgr holds the name and queueName the given
// queue. The other manager field must stay empty in both cases.
TEST(CommandLine, QueueTargetsOfTheTwoQueueExports) {
  Argv toCommandQueue(Cmd({"-e", "bob", "-m", "QM2"}));
  CmdArgs a;
  std::string out;
  ASSERT_EQ(ParseCommandLine(toCommandQueue.argc(), toCommandQueue.argv(), Binding::kServer, a, out), 0);
  EXPECT_EQ(a.qmgrName.view(), "QM2");
  EXPECT_EQ(a.queueName.view(), "SYSTEM.PELORINE.COMMANDS");
  EXPECT_TRUE(a.localQmgr.empty());

  Argv toQueue(Cmd({"-e", "bob", "-m", "QM2", "-q", "IN"}));
  CmdArgs b;
  ASSERT_EQ(ParseCommandLine(toQueue.argc(), toQueue.argv(), Binding::kServer, b, out), 0);
  EXPECT_EQ(b.localQmgr.view(), "QM2");
  EXPECT_EQ(b.queueName.view(), "IN");
  EXPECT_TRUE(b.qmgrName.empty());
}

// Both -s and -g set the size back to 0, so a size given before them is lost: -l 1024 -s ends with
// 0, and -s -l 1024 keeps 1024. The order matters although both orders are accepted.
TEST(CommandLine, ModulusSizeFollowsTheLastResetAndItsBounds) {
  struct ModulusCase {
    std::vector<std::string> options;
    int16_t size;
  };
  const std::vector<ModulusCase> cases{
      {{"-s", "-l", "1024"}, 1024}, {{"-l", "1024", "-s"}, 0},   {{"-s", "-l768"}, 768},
      {{"-s", "-l", "2048"}, 2048}, {{"-g", "bob", "-l", "2048"}, 2048}, {{"-l", "900", "-g", "bob"}, 0},
  };
  for (const auto& c : cases) {
    Argv argv(Cmd(c.options));
    CmdArgs args;
    std::string out;
    ASSERT_EQ(ParseCommandLine(argv.argc(), argv.argv(), Binding::kServer, args, out), 0) << out;
    // Reading options[1] relies on every row having at least two entries; a row with one would
    // read past the end of the vector.
    EXPECT_EQ(args.modulusSize, c.size) << c.options[0] << " " << c.options[1];
  }
}

TEST(CommandLine, PasswordsAreWipedFromArgvWhenParsed) {
  // The positions are -e 3, bob 4, -f 5, x 6, -y 7, -psecret1 8, -h 9 and secret2 10. One password
  // is joined to its option and the other stands apart, to cover both ways of writing it.
  Argv argv(Cmd({"-e", "bob", "-f", "x", "-y", "-psecret1", "-h", "secret2"}));
  CmdArgs args;
  std::string out;
  ASSERT_EQ(ParseCommandLine(argv.argc(), argv.argv(), Binding::kServer, args, out), 0) << out;
  EXPECT_EQ(args.adminID.view(), "admin");
  EXPECT_EQ(args.adminPassword.view(), "adminpw");
  EXPECT_EQ(args.userPassword.view(), "secret1");
  EXPECT_EQ(args.pkcs12Password.view(), "secret2");
  // The admin ID is cleared along with the password, while the user ID at index 4 stays readable.
  // The fields checked above must therefore hold their own copies.
  EXPECT_TRUE(argv.Wiped(1));
  EXPECT_TRUE(argv.Wiped(2));
  // Only the part after the switch letter is cleared when the password is joined to it.
  EXPECT_EQ(argv.At(8), "-p");
  EXPECT_TRUE(argv.Wiped(10));
  EXPECT_EQ(argv.At(4), "bob");

  // A refused password is neither shown nor left in argv.
  const std::string secret = "-s3cret";
  Argv refused(Cmd({"-g", "bob", "-p", secret}));
  CmdArgs r;
  std::string refusal;
  EXPECT_NE(ParseCommandLine(refused.argc(), refused.argv(), Binding::kServer, r, refusal), 0);
  // Searches for the message instead of comparing the whole output, so text before or after it
  // does not matter.
  EXPECT_NE(refusal.find("\nInvalid new password <********>"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find(secret), std::string::npos);
  EXPECT_TRUE(refused.Wiped(6));

  Argv ldap(Cmd({"-s", "-v", "ldapid", "-w", "ldapsecret"}));
  CmdArgs l;
  ASSERT_EQ(ParseCommandLine(ldap.argc(), ldap.argv(), Binding::kServer, l, out), 0) << out;
  EXPECT_EQ(l.ldapUpdatePassword.view(), "ldapsecret");
  EXPECT_TRUE(ldap.Wiped(7));
  EXPECT_EQ(ldap.At(5), "ldapid");

  // Interactive mode takes no password from the command line, but one
  // written there anyway does not stay visible.
  Argv interactive({"-psecret3"});
  CmdArgs i;
  ASSERT_EQ(ParseCommandLine(interactive.argc(), interactive.argv(), Binding::kServer, i, out), 0) << out;
  EXPECT_TRUE(i.userPassword.empty());
  EXPECT_EQ(interactive.At(1), "-p");

  // Nor is one written as a value of its own after -p or -h, which this mode
  // refuses as a switch.
  const std::vector<std::vector<std::string>> separate{
      {"-p", "NewSecret"}, {"-u", "-p", "NewSecret"}, {"-g", "-P", "NewSecret"}, {"-e", "-f", "x", "-h", "NewSecret"}};
  for (const std::vector<std::string>& options : separate) {
    Argv given(options);
    CmdArgs g;
    std::string refusal;
    EXPECT_EQ(ParseCommandLine(given.argc(), given.argv(), Binding::kServer, g, refusal), -1);
    EXPECT_EQ(refusal, "\nInvalid switch <********>, '-' expected") << options.size();
    // With the program name at index 0, the last option sits at index options.size().
    EXPECT_TRUE(given.Wiped(static_cast<int>(options.size()))) << options.size();
  }
  // Other values are named, as before.
  EXPECT_EQ(Messages({"-u", "-b", "plain"}), "\nInvalid switch <plain>, '-' expected");
}

// A missing user ID is not an error in interactive mode: askUserID is set and promptUserID stays
// empty. In command-line mode the ID comes from the line and askUserID stays false. The firstArg
// field records which mode was chosen.
TEST(CommandLine, InteractiveUserIdIsAskedFor) {
  Argv argv({"-e", "-f", "x"});
  CmdArgs args;
  std::string out;
  ASSERT_EQ(ParseCommandLine(argv.argc(), argv.argv(), Binding::kServer, args, out), 0) << out;
  EXPECT_EQ(args.firstArg, kInteractiveFirstArg);
  EXPECT_TRUE(args.askUserID);
  EXPECT_TRUE(args.promptUserID.empty());

  Argv cmd(Cmd({"-e", "bob", "-f", "x"}));
  CmdArgs c;
  ASSERT_EQ(ParseCommandLine(cmd.argc(), cmd.argv(), Binding::kServer, c, out), 0) << out;
  EXPECT_EQ(c.firstArg, kCommandLineFirstArg);
  EXPECT_FALSE(c.askUserID);
  EXPECT_EQ(c.promptUserID.view(), "bob");
}

}  // namespace
}  // namespace guard::admin
