// Key exchange between two systems with the administration program: the
// administrator key by file, users by signed file, users by export message
// over a channel to the other queue manager's command queue, where the
// trigger monitor starts the command-queue reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "keystore/export_string.h"
#include "keystore/record_cache.h"
#include "protect/analyze.h"
#include "protect/cert_options.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "tests/admin/admin_system.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AdminSystem;
using testing::BuildProgram;
using testing::ChildResult;

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// One system: its data directory and database server, and its queue
// manager under the root shared by both systems.
class Node {
 public:
  Node(const std::string& admin, const std::string& mqRoot) : admin_(admin), mqRoot_(mqRoot) {}

  ChildResult Adm(std::vector<std::string> options, const std::string& input = {}) const {
    options.insert(options.begin(), {admin_, "pw-" + admin_});
    return system_.Run(BuildProgram("admin", "plr_adm"), options, input, {"PELORINE_MQ_ROOT=" + mqRoot_});
  }
  // Runs a command that must succeed.
  std::string Ok(const std::vector<std::string>& options, const std::string& input = {}) const {
    ChildResult result = Adm(options, input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }
  ChildResult Run(const std::string& program, const std::vector<std::string>& args) const {
    return system_.Run(program, args, {}, {"PELORINE_MQ_ROOT=" + mqRoot_});
  }
  std::string List() const { return Ok({"-u"}); }
  const AdminSystem& system() const { return system_; }

 private:
  std::string admin_;
  std::string mqRoot_;
  AdminSystem system_;
};

class KeyExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.Ok({"-s"});
    a_.Ok({"-g", "alice", "-p", "apw", "-l", "768"});
    a_.Ok({"-g", "carol", "-p", "cpw", "-l", "768"});
    b_.Ok({"-s"});
  }
  std::string File(const std::string& name) const { return files_.File(name); }
  // B imports A's administrator key, exported by A to a file.
  void ExchangeAdministratorKeys() {
    EXPECT_THAT(a_.Ok({"-a", "-f", File("adminA.key")}), HasSubstr("\nAdmin ID exported successfully.\n"));
    EXPECT_THAT(b_.Ok({"-i", "-f", File("adminA.key")}, "y\n"),
                HasSubstr("\n\nUser/Admin id(s) imported successfully from file (" + File("adminA.key") + ").\n"));
  }
  void Mqm(const std::vector<std::string>& args) {
    ChildResult result = a_.Run(BuildProgram("mqtools", "plr_mqm"), args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }

  testing::TempDir files_;
  Node a_{"adminA", files_.File("mq")};
  Node b_{"adminB", files_.File("mq")};
};

TEST_F(KeyExchange, UsersBySignedFileOnceTheAdministratorKeyIsKnown) {
  EXPECT_THAT(a_.Ok({"-e", "alice", "-f", File("alice.exp")}), HasSubstr("\n       alice\n"));
  // Without A's administrator key the signature means nothing on B.
  ChildResult refused = b_.Adm({"-i", "-f", File("alice.exp")}, "y\n");
  EXPECT_EQ(refused.exit_code, 3) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("Import Administrator key of sending system before importing user keys."));
  // The question comes only once the signature holds.
  EXPECT_THAT(refused.output, Not(HasSubstr("About to import")));

  ExchangeAdministratorKeys();
  std::string tampered = testing::FileContents(File("alice.exp"));
  tampered[40] = static_cast<char>(tampered[40] ^ 0x01);
  std::ofstream(File("tampered.exp"), std::ios::binary) << tampered;
  ChildResult modified = b_.Adm({"-i", "-f", File("tampered.exp")}, "y\n");
  EXPECT_EQ(modified.exit_code, 3) << modified.output;
  EXPECT_THAT(modified.output, HasSubstr("Message was modified"));
  EXPECT_THAT(modified.output, Not(HasSubstr("About to import")));
  EXPECT_THAT(b_.List(), Not(HasSubstr("alice")));

  ChildResult cancelled = b_.Adm({"-i", "-f", File("alice.exp")}, "n\n");
  EXPECT_EQ(cancelled.exit_code, 4);
  EXPECT_THAT(cancelled.output, HasSubstr("\nAbout to import users from Administrator <adminA>."));
  EXPECT_THAT(b_.List(), Not(HasSubstr("alice")));

  b_.Ok({"-i", "-f", File("alice.exp")}, "y\n");
  EXPECT_THAT(b_.List(), HasSubstr("      alice (4) (publ_klen="));
}

// An export message of made-up keys for `ids`, signed on `node`'s system by
// one of its users, as any user of that system can make one.
std::string SignedBy(const Node& node, const std::string& signer, const std::string& password,
                     const std::vector<std::string>& ids) {
  std::vector<uint8_t> strings(4000 * ids.size());
  size_t used = 0;
  for (const std::string& id : ids) {
    UREC user{};
    id.copy(user.user_id, sizeof user.user_id - 1);
    user.publ_klen = 10;
    std::memset(user.publ_key, 0x5A, 10);
    user.chrSetID = 4;
    size_t length = 0;
    EXPECT_EQ(ConvUrecToStr(user, MutableBytes(strings).subspan(used), length), 0);
    used += length;
  }
  const std::string inherited = getenv("PLRSDIR");
  setenv("PLRSDIR", node.system().dir().path().c_str(), 1);
  DropRecordCache();
  PPLRDAT area = nullptr;
  EXPECT_EQ(SetStaticArea(&area, 0), 0);
  std::string message(used + 4096, '\0');
  long length = static_cast<long>(message.size());
  constexpr CERT_OPTIONS kNoCertificates = {0, 3, 0};
  EXPECT_EQ(SignMessage(kAnchorAppl, signer.c_str(), password.c_str(), strings.data(), static_cast<long>(used),
                        reinterpret_cast<unsigned char*>(message.data()), &length, 16, &kNoCertificates, nullptr, 0),
            0);
  DeleteThreadStorage();
  setenv("PLRSDIR", inherited.c_str(), 1);
  DropRecordCache();
  message.resize(static_cast<size_t>(length));
  return message;
}

// The line that shows an administrator key's fingerprint, as the export and
// the import print it.
std::string FingerprintLine(const std::string& output, const std::string& id) {
  const std::string start = "Key of <" + id + ">: SHA256 Fingerprint=";
  const size_t at = output.find(start);
  if (at == std::string::npos) return {};
  return output.substr(at, output.find('\n', at) - at);
}

// Trust in another system's administrator is never given silently: the
// import shows the key's fingerprint, the one its export showed, and asks;
// an id known with another key is refused, with both fingerprints; a user's
// export string behind an administrator's no-action trailer makes nobody an
// administrator.
TEST_F(KeyExchange, AnAdministratorIsAddedOnlyByItsShownKeyAndNeverOverAnother) {
  const std::string exported = FingerprintLine(a_.Ok({"-a", "-f", File("adminA.key")}), "adminA");
  ASSERT_EQ(exported.size(), std::string("Key of <adminA>: SHA256 Fingerprint=").size() + 95) << exported;

  ChildResult cancelled = b_.Adm({"-i", "-f", File("adminA.key")}, "n\n");
  EXPECT_EQ(cancelled.exit_code, 4) << cancelled.output;
  EXPECT_THAT(cancelled.output, HasSubstr("\nAbout to add <adminA> as an administrator of another system.\n" +
                                          exported + "\nDo you wish to proceed ? (y/n): "));
  EXPECT_THAT(b_.List(), Not(HasSubstr("adminA")));
  EXPECT_THAT(b_.Ok({"-i", "-f", File("adminA.key")}, "y\n"), HasSubstr(exported));

  // Another system whose administrator has the same id.
  Node other{"adminA", files_.File("mq")};
  other.Ok({"-s"});
  const std::string otherKey = FingerprintLine(other.Ok({"-a", "-f", File("a2.key")}), "adminA");
  ChildResult refused = b_.Adm({"-i", "-f", File("a2.key")}, "y\n");
  EXPECT_EQ(refused.exit_code, 3) << refused.output;
  const std::string known = exported.substr(exported.find("SHA256"));
  const std::string offered = otherKey.substr(otherKey.find("SHA256"));
  EXPECT_NE(known, offered);
  EXPECT_THAT(refused.output, HasSubstr("\nAdministrator <adminA> is known here with another key; nothing is "
                                        "imported.\nKey known here: " + known + "\nKey in the file: " + offered));
  EXPECT_THAT(refused.output, Not(HasSubstr("Do you wish to proceed")));
  // A's users still come in under A's administrator.
  a_.Ok({"-e", "alice", "-f", File("alice.exp")});
  b_.Ok({"-i", "-f", File("alice.exp")}, "y\n");
  EXPECT_THAT(b_.List(), HasSubstr("      alice (4)"));

  // alice's export string behind the no-action trailer of A's administrator key.
  const std::string userFile = testing::FileContents(File("alice.exp"));
  const std::string keyFile = testing::FileContents(File("adminA.key"));
  const size_t stringLength = static_cast<size_t>(static_cast<uint8_t>(userFile[1]) << 8 | static_cast<uint8_t>(userFile[2]));
  std::ofstream(File("trick.key"), std::ios::binary)
      << userFile.substr(0, stringLength) + keyFile.substr(keyFile.size() - kTrailerSize);
  ChildResult trick = b_.Adm({"-i", "-f", File("trick.key")}, "y\n");
  EXPECT_EQ(trick.exit_code, 3) << trick.output;
  EXPECT_THAT(trick.output,
              HasSubstr("\nThe file names administrator <adminA> but carries the key of <alice>; nothing is imported."));
  EXPECT_THAT(testing::FileContents(b_.system().dir().File("plrs.admins")), Not(HasSubstr("alice")));
  // Not one of B's signers: an export alice signs registers nobody.
  std::ofstream(File("by-alice.exp"), std::ios::binary) << SignedBy(a_, "alice", "apw", {"mallory"});
  EXPECT_THAT(b_.Adm({"-i", "-f", File("by-alice.exp")}, "y\n").output,
              HasSubstr("\nMessage not signed by the given user ID"));
}

TEST_F(KeyExchange, OnlyThePartnersAdministratorSignsExports) {
  ExchangeAdministratorKeys();
  a_.Ok({"-e", "alice", "-f", File("alice.exp")});
  a_.Ok({"-e", "carol", "-f", File("carol.exp")});
  b_.Ok({"-i", "-f", File("alice.exp")}, "y\n");
  b_.Ok({"-i", "-f", File("carol.exp")}, "y\n");
  const std::string before = b_.List();

  // alice is a user of A known on B, but no administrator of A: what she
  // signs registers nobody and replaces no key.
  std::ofstream(File("by-alice.exp"), std::ios::binary) << SignedBy(a_, "alice", "apw", {"carol", "mallory"});
  ChildResult refused = b_.Adm({"-i", "-f", File("by-alice.exp")}, "y\n");
  EXPECT_EQ(refused.exit_code, 3) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("\nMessage not signed by the given user ID"));
  EXPECT_EQ(b_.List(), before);

  // A's administrator still registers users, but never replaces the key of
  // another system's administrator.
  std::ofstream(File("by-adminA.exp"), std::ios::binary) << SignedBy(a_, "adminA", "pw-adminA", {"mallory"});
  b_.Ok({"-i", "-f", File("by-adminA.exp")}, "y\n");
  EXPECT_THAT(b_.List(), HasSubstr("      mallory (4) (publ_klen=10,"));
  std::ofstream(File("over-adminA.exp"), std::ios::binary) << SignedBy(a_, "adminA", "pw-adminA", {"adminA"});
  ChildResult replaced = b_.Adm({"-i", "-f", File("over-adminA.exp")}, "y\n");
  EXPECT_EQ(replaced.exit_code, 3) << replaced.output;
  EXPECT_THAT(replaced.output, HasSubstr("\nInvalid update request"));

  // Deleted, A's administrator is no longer one of B's signers.
  const std::string admins = b_.system().dir().File("plrs.admins");
  EXPECT_THAT(testing::FileContents(admins), HasSubstr("adminA"));
  b_.Ok({"-d", "adminA", "-t"});
  EXPECT_THAT(testing::FileContents(admins), Not(HasSubstr("adminA")));
}

TEST_F(KeyExchange, ExportFileCarriesTheStringsBehindTheAdministratorsSignature) {
  a_.Ok({"-e", "alice", "-f", File("alice.exp")});
  const std::string file = testing::FileContents(File("alice.exp"));
  ASSERT_GT(file.size(), 208u);
  TRAILER tr;
  ASSERT_EQ(GetTrailer(kAnchorAppl, reinterpret_cast<const uint8_t*>(file.data()), static_cast<long>(file.size()),
                       &tr),
            0);
  EXPECT_EQ(tr.type, kTypeSigned);
  EXPECT_EQ(tr.anchor, kAnchorAppl);
  EXPECT_STREQ(tr.u.sign_tr.user_id, "adminA");
  EXPECT_EQ(std::string(tr.mdFormat, 8), "        ");
  // The payload begins with alice's export string.
  EXPECT_EQ(static_cast<uint8_t>(file[0]), 16);
  EXPECT_EQ(file.substr(3, 8), std::string("\x11\x00\x05" "alice", 8));
  // The administrator's own key travels unsigned.
  a_.Ok({"-a", "-f", File("adminA.key")});
  const std::string key = testing::FileContents(File("adminA.key"));
  ASSERT_EQ(GetTrailer(kAnchorNode, reinterpret_cast<const uint8_t*>(key.data()), static_cast<long>(key.size()),
                       &tr),
            0);
  EXPECT_EQ(tr.type, kTypeNoAction);
  EXPECT_EQ(tr.anchor, kAnchorAppl);
  EXPECT_STREQ(tr.u.void_tr.user_id, "adminA");
}

TEST_F(KeyExchange, WhatCannotBeExported) {
  a_.Ok({"-d", "carol"});
  std::string revoked = a_.Ok({"-e", "carol", "-f", File("carol.exp")});
  EXPECT_THAT(revoked, HasSubstr("\n   (R) carol\n"));

  ChildResult adminOnly = a_.Adm({"-e", "adminA", "-f", File("admin.exp")});
  EXPECT_EQ(adminOnly.exit_code, 3);
  EXPECT_THAT(adminOnly.output, HasSubstr("Could not export user adminA - Export of Administrator key not supported "
                                          "via -E option. Use -A option.\n"));
  EXPECT_THAT(adminOnly.output, HasSubstr("\nNo selected users were eligible to be exported"));
  EXPECT_FALSE(Exists(File("admin.exp")));

  // Users chosen from the list; "/x" at once exports nothing.
  std::string chosen = a_.Ok({"-f", File("chosen.exp"), "-e"}, "alice\n/x\n");
  EXPECT_THAT(chosen, HasSubstr("\nExport from the following list (/x to end list):  1 records\n"));
  EXPECT_THAT(chosen, HasSubstr("\n       alice\n"));
  EXPECT_TRUE(Exists(File("chosen.exp")));
  a_.Ok({"-f", File("none.exp"), "-e"}, "/x\n");
  EXPECT_FALSE(Exists(File("none.exp")));

}

TEST_F(KeyExchange, ImportReadsOnlyRegularFilesOfAnExportsSize) {
  ASSERT_TRUE(std::ofstream(File("empty")).good());
  ASSERT_EQ(mkdir(File("directory").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
  // Sparse: larger than any export, without taking the disk.
  ASSERT_TRUE(std::ofstream(File("huge")).good());
  ASSERT_EQ(truncate(File("huge").c_str(), (off_t{100} << 20) + 1), 0);
  const std::string before = b_.List();
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"missing", "No such file or directory"},
      {"empty", "No data available"},
      {"directory", "Is a directory"},
      {"fifo", "Invalid argument"},
      {"huge", "File too large"},
  };
  for (const auto& c : cases) {
    ChildResult refused = b_.Adm({"-i", "-f", File(c.name)});
    EXPECT_EQ(refused.signal, 0) << c.name;
    EXPECT_EQ(refused.exit_code, 3) << c.name << refused.output;
    EXPECT_THAT(refused.output, HasSubstr(std::string("\n") + c.shown + "\n")) << c.name;
  }
  EXPECT_EQ(b_.List(), before);
}

TEST_F(KeyExchange, ExportReplacesOnlyARegularFileOrNothing) {
  ASSERT_TRUE(std::ofstream(File("kept")) << "elsewhere");
  ASSERT_EQ(symlink(File("kept").c_str(), File("link").c_str()), 0);
  ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(File("directory").c_str(), 0700), 0);
  for (const char* name : {"link", "fifo", "directory"}) {
    const testing::EntryIdentity before = testing::EntryAt(File(name));
    ASSERT_NE(before.inode, 0u) << name;
    for (const std::vector<std::string>& export_ : {std::vector<std::string>{"-a"}, {"-e", "alice"}}) {
      std::vector<std::string> options = export_;
      options.insert(options.end(), {"-f", File(name)});
      ChildResult refused = a_.Adm(options);
      EXPECT_EQ(refused.exit_code, 3) << name << refused.output;
      EXPECT_THAT(refused.output, HasSubstr("\nExport file <" + File(name) + "> exists and is not a regular file"));
    }
    EXPECT_EQ(testing::EntryAt(File(name)), before) << name;
  }
  EXPECT_EQ(testing::FileContents(File("kept")), "elsewhere");
  // Nor was a temporary file left beside them.
  for (const auto& entry : std::filesystem::directory_iterator(files_.path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "kept" || name == "link" || name == "fifo" || name == "directory" || name == "mq") << name;
  }

  // A regular file is replaced.
  ASSERT_TRUE(std::ofstream(File("old.key")) << "old");
  a_.Ok({"-a", "-f", File("old.key")});
  EXPECT_NE(testing::FileContents(File("old.key")), "old");
}

TEST_F(KeyExchange, UsersByExportMessageThroughTheChannelAndTheTriggerMonitor) {
  ExchangeAdministratorKeys();
  Mqm({"create", "QMA", "--default"});
  Mqm({"create", "QMB"});
  Mqm({"define-local", "QMA", "QMB", "--xmitq-usage"});
  Mqm({"define-channel", "QMA", "A.TO.B", "--type=sdr", "--xmitq=QMB", "--conname=QMB"});
  Mqm({"define-channel", "QMB", "A.TO.B", "--type=rcvr"});
  Mqm({"define-local", "QMB", "INITQ"});
  Mqm({"define-local", "QMB", "SYSTEM.PELORINE.PROBLEMS"});
  Mqm({"define-local", "QMB", "SYSTEM.PELORINE.COMMANDS", "--trigger=first", "--initq=INITQ",
       "--program=" + BuildProgram("reader", "plr_read")});

  std::string sent = a_.Ok({"-e", "alice", "-m", "QMB"});
  EXPECT_THAT(sent, HasSubstr("\nExporting following user(s) to target [Qmgr <QMB> Queue <SYSTEM.PELORINE.COMMANDS>]"));
  EXPECT_THAT(sent, HasSubstr("\nUserIdentifier is: mqm"));
  Mqm({"start-channel", "QMA", "A.TO.B"});

  // B's trigger monitor starts the reader in B's environment.
  ChildResult monitor = b_.Run(BuildProgram("mqtools", "plr_mqtrm"), {"QMB", "INITQ", "--idle=3000"});
  EXPECT_EQ(monitor.exit_code, 0) << monitor.output;
  const std::string log = b_.system().dir().File("plr_read.log");
  for (int i = 0; i < 300 && testing::FileContents(log).find("messages processed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(testing::FileContents(log), HasSubstr("\nChkCmd(): 1 messages processed\n"));
  EXPECT_THAT(b_.List(), HasSubstr("      alice (4)"));

  // A put to a queue that does not exist answers its reason code.
  ChildResult queueOnly = a_.Adm({"-e", "carol", "-m", "QMA", "-q", "NOWHERE"});
  EXPECT_EQ(queueOnly.exit_code, 3);
  EXPECT_THAT(queueOnly.output, HasSubstr("MQRC_UNKNOWN_OBJECT_NAME"));
}

}  // namespace
}  // namespace guard
