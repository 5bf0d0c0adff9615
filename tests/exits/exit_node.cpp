/*
 * Drives a node's user-key database through the administration program and writes the
 * configuration its exits load. Each database step goes through one helper that supplies the
 * administrator's name and password and records a failed run as a test failure without stopping
 * the test. Key files passed between two nodes lie in a directory of the importing node.
 */
#include "tests/exits/exit_node.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/exits/private_var.h"

namespace guard::testing {

ExitNode::ExitNode(std::string admin) : admin_(std::move(admin)) { Adm({"-s", "-l", "1024"}); }

std::string ExitNode::Adm(const std::vector<std::string>& options, const std::string& input) const {
  std::vector<std::string> args{admin_, "pw-" + admin_};
  args.insert(args.end(), options.begin(), options.end());
  ChildResult result = system_.Adm(args, input);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// A password has at most 19 characters: a longer one is refused, not cut.
void ExitNode::AddUser(const std::string& id) const {
  Adm({"-g", id, "-p", ("pw-" + id).substr(0, 19), "-l", "768"});
}

void ExitNode::Revoke(const std::string& id) const { Adm({"-d", id}); }

// The administrator's key is imported first, as the users' exported keys are accepted through it.
// Exports run on the other node, imports on this one, with "y" answering the import's question.
void ExitNode::LearnFrom(const ExitNode& from, const std::vector<std::string>& users) const {
  const std::string adminFile = files_.File(from.admin_ + ".key");
  from.Adm({"-a", "-f", adminFile});
  Adm({"-i", "-f", adminFile}, "y\n");
  for (const std::string& user : users) {
    const std::string file = files_.File(user + ".exp");
    from.Adm({"-e", user, "-f", file});
    Adm({"-i", "-f", file}, "y\n");
  }
}

void ExitNode::Configure(const std::vector<std::string>& lines, bool withKeyHost) const {
  std::string text = "# written by the test\nPLRSDIR=" + dataDir() + "\n";
  if (withKeyHost) text += "PATH=" + BuildProgram("keyhost", "") + "\n";
  for (const std::string& line : lines) text += line + "\n";
  WriteConfiguration(var_.path(), text);
}

// Matches don't overlap: "aa" occurs once in "aaa". The text must not be empty, or the search
// would not advance.
size_t Count(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

// The name is used as it appears in the file name, so a caller writes TO.QM2&A for channel
// TO.QM2/A.
std::string ExitNode::ChannelLog(const std::string& channel) const {
  return FileContents(system_.dir().File("plr_exit." + channel + ".log"));
}

}  // namespace guard::testing
