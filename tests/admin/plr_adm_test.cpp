// The administration program run as a user runs it, against a database
// server in the test's own data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/records.h"
#include "protect/recordcipher.h"
#include "tests/admin/admin_system.h"
#include "tests/admin/standard_input.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/capability.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AdminSystem;
using testing::ChildResult;

using Key = std::array<uint8_t, 16>;

// Puts the login in front of the options, the order the program expects: As({"-u"}) gives admin,
// secret, -u. Tests that log in as somebody else, or with a wrong password, pass their own pair.
std::vector<std::string> As(std::vector<std::string> options, const std::string& id = "admin",
                            const std::string& password = "secret") {
  options.insert(options.begin(), {id, password});
  return options;
}

// Gives each test its own AdminSystem, so a test starts without a database and has to call
// SetUpDatabase if it needs one. Every Expect is a separate run of the program; what one step
// leaves for the next is only what the database holds. The helpers that read the file directly
// check what is stored, independently of what the program prints.
class PlrAdm : public ::testing::Test {
 protected:
  // Runs a command and checks its exit status.
  ChildResult Expect(const std::vector<std::string>& args, int exitCode, const std::string& input = {}) {
    ChildResult result = system_.Adm(args, input);
    // A plain EXPECT, so the result still goes back to the caller and its checks on the text run
    // even after a wrong status.
    EXPECT_EQ(result.exit_code, exitCode) << result.output;
    return result;
  }
  void SetUpDatabase() { Expect(As({"-s"}), 0); }
  void AddUser(const std::string& id, const std::string& password) {
    // 768 bits is the lower end of the range the program accepts, as
    // ParseFailuresEndWithTheirExitStatus shows.
    Expect(As({"-g", id, "-p", password, "-l", "768"}), 0);
  }

  // The key the master record in the file yields (the server stopped).
  Key KeyFromFile() {
    system_.StopServer();
    testing::FileImage image;
    EXPECT_TRUE(testing::ReadDatabaseFile(system_.DatabasePath(), image));
    Key key{};
    for (const SRV_REC& slot : image.slots) {
      // The master record is told by the form of its key: 48 bytes with a zero at each end. The
      // key of a user record starts with the first character of the ID, so it does not match.
      if (slot.sKey.aFlag == kSlotLive && slot.sKey.key.keyLen == 48 && slot.sKey.key.keyBuf[0] == 0 &&
          slot.sKey.key.keyBuf[47] == 0) {
        EXPECT_EQ(RebuildDatabaseKey(slot.sRec, key.data()), 0);
      }
    }
    return key;
  }

  // How many live records other than the master record decrypt under `key`.
  int RecordsOpenedBy(const Key& key, int& others) {
    testing::FileImage image;
    EXPECT_TRUE(testing::ReadDatabaseFile(system_.DatabasePath(), image));
    int opened = 0;
    others = 0;
    for (const SRV_REC& slot : image.slots) {
      const KEY& k = slot.sKey.key;
      // The master record is left out because it yields the database key and is not encrypted as a
      // user record. The administrator's own record does count: after a set-up and two added
      // users, `others` is 3.
      if (slot.sKey.aFlag != kSlotLive || (k.keyLen == 48 && k.keyBuf[0] == 0 && k.keyBuf[47] == 0)) continue;
      ++others;
      uint8_t plain[kStoredRecSize + 16];
      // Goes in as the room in `plain` and comes back as the decrypted length, so it has to be set
      // anew for each slot.
      long length = sizeof plain;
      // A return of 0 alone proves little, since a wrong key can still give valid padding by
      // chance. The length must also be that of a user record, and the plaintext must begin with
      // the record's own key.
      if (Decrypt(slot.sRec.recBuf, slot.sRec.recLen, key.data(), plain, &length, 128) == 0 &&
          length == static_cast<long>(kUserRecordSize) && std::memcmp(plain, k.keyBuf, k.keyLen) == 0) {
        ++opened;
      }
    }
    return opened;
  }

  // Random bytes decrypt with valid padding now and then; the fill is chosen
  // so that this record never does under `key`.
  static CLN_REC RecordThatDoesNotDecrypt(const Key& key) {
    for (char fill = 'a'; fill <= 'z'; ++fill) {
      // The record holds the fill itself, never encrypted, so whether it happens to decrypt
      // depends on the database key, which differs from one set-up to the next. The first fill
      // that Decrypt rejects is used.
      const CLN_REC rec = testing::RecordOf(std::string(40, fill));
      uint8_t plain[kStoredRecSize + 16];
      long length = sizeof plain;
      if (Decrypt(rec.recBuf, rec.recLen, key.data(), plain, &length, 128) != 0) return rec;
    }
    ADD_FAILURE() << "every fill decrypts";
    return {};
  }

  AdminSystem system_;
};

// Nothing has set up a database here, so the login itself is what fails.
TEST_F(PlrAdm, CommandLineActionOnAnEmptyDatabaseAsksForSetUp) {
  // A failed login always ends with the status of a wrong password.
  ChildResult result = Expect(As({"-u"}), 2);
  EXPECT_THAT(result.output, HasSubstr("\nUse plr_adm -s to create a database first."));
  EXPECT_THAT(result.output, HasSubstr("\nInput database is empty\n"));
  EXPECT_THAT(result.output, HasSubstr("PLR_ADM Version 300"));
}

// Follows one user through its whole life, each step relying on the one before: added, refused a
// second time, revoked, registered again and finally deleted. The last four runs cover an unknown
// user, the administrator as target, a wrong password and a wrong administrator ID.
TEST_F(PlrAdm, SetUpAddListRevokeDelete) {
  ChildResult setUp = Expect(As({"-s"}), 0);
  EXPECT_THAT(setUp.output, HasSubstr("\nAdmin ID and password registered successfully."));
  AddUser("alice", "apw");
  AddUser("Bob", "bpw");
  EXPECT_THAT(Expect(As({"-g", "carol", "-l", "768"}), 2).output,
              HasSubstr("\nEnter -g user ID -p password on the command line."));

  std::string list = Expect(As({"-u"}), 0).output;
  // The administrator has a record as well but is neither counted nor listed, so two added users
  // make 2 records.
  EXPECT_THAT(list, HasSubstr("\n 2 records\n"));
  EXPECT_THAT(list, HasSubstr("  (LP)Bob (4) (publ_klen="));
  EXPECT_THAT(list, HasSubstr("modulus size=768)\n"));
  // The list is in byte order of the IDs and not in the order of adding: B (0x42) comes before a
  // (0x61), although alice was added first.
  EXPECT_LT(list.find("(LP)Bob"), list.find("(LP)alice"));
  EXPECT_THAT(list, Not(HasSubstr("admin (")));

  // A user that still has keys is replaced only with -b.
  EXPECT_THAT(Expect(As({"-g", "alice", "-p", "x", "-l", "768"}), 4).output,
              HasSubstr("\nDuplicate ID, revoke it first, then generate new keys."));

  EXPECT_THAT(Expect(As({"-d", "alice"}), 0).output,
              HasSubstr("User ID <alice> successfully revoked from the user key database.\n"));
  // Revoking keeps the record, marked (R) and with both key lengths at 0, which is why a second
  // revocation finds the user and gets status 3 instead of \"not found\".
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("  (R) alice (4) (publ_klen=0, priv_klen=0"));
  EXPECT_THAT(Expect(As({"-d", "alice"}), 3).output, HasSubstr("\nOperation invalid - User ID has been revoked."));
  // A revoked user is registered again without a question.
  AddUser("alice", "apw2");
  // With -t the record itself goes, even though this user has keys again and was not revoked
  // first.
  EXPECT_THAT(Expect(As({"-d", "alice", "-t"}), 0).output,
              HasSubstr("User ID <alice> successfully deleted from the user key database.\n"));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, Not(HasSubstr("alice")));

  EXPECT_THAT(Expect(As({"-d", "nobody"}), 2).output, HasSubstr("\nUser id not found"));
  EXPECT_THAT(Expect(As({"-d", "admin"}), 3).output, HasSubstr("\nCannot delete Admin(admin)"));
  EXPECT_THAT(Expect(As({"-u"}, "admin", "wrong"), 2).output, HasSubstr("\nInvalid password\n"));
  EXPECT_THAT(Expect(As({"-u"}, "root", "secret"), 2).output, HasSubstr("\nInvalid admin ID\n"));
}

TEST_F(PlrAdm, UsersChangeTheirOwnPasswords) {
  SetUpDatabase();
  AddUser("Bob", "bpw");
  EXPECT_THAT(Expect(As({"-p", "newpw"}, "Bob", "bpw"), 0).output, HasSubstr("\nPassword changed successfully."));
  // The old password has to stop working at once; the next run then proves that the new one is in
  // force by changing it again.
  Expect(As({"-p", "other"}, "Bob", "bpw"), 2);
  Expect(As({"-p", "third"}, "Bob", "newpw"), 0);
  EXPECT_THAT(Expect(As({"-p"}, "Bob", "third"), 2).output, HasSubstr("New password expected"));
}

// No database is set up, so these statuses come from reading the arguments: a lone ID gives 2, an
// unknown option 3, and a key length above 2048 gives 2.
TEST_F(PlrAdm, ParseFailuresEndWithTheirExitStatus) {
  EXPECT_THAT(Expect({"admin"}, 2).output, HasSubstr("Invalid argument combination.\n\nUsage is:"));
  EXPECT_THAT(Expect(As({"-j"}), 3).output, HasSubstr("\nInvalid option <-j>"));
  EXPECT_THAT(Expect(As({"-s", "-l", "4096"}), 2).output, HasSubstr("The valid range is from 768 to 2048."));
}

TEST_F(PlrAdm, ResetNeedsConfirmation) {
  SetUpDatabase();
  AddUser("alice", "apw");
  // Without -b an existing database is refused with status 4 and keeps its users. A wrong password
  // gives 2 before anything is touched. Only the run with both the right password and -b replaces
  // the database, after which the administrator is alone in it.
  EXPECT_THAT(Expect(As({"-s"}), 4).output, HasSubstr("\nDelete the existing DB first, then create a new DB."));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("(LP)alice"));
  Expect(As({"-s"}, "admin", "wrong"), 2);

  ChildResult reset = Expect(As({"-s", "-b"}, "admin", "secret"), 0);
  EXPECT_THAT(reset.output, HasSubstr("\nDatabase successfully reset."));
  EXPECT_THAT(reset.output, HasSubstr("\nAdmin ID and password registered successfully."));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("\nNo eligible records"));
}

// Inserts `count` local users user001, user002, ... with made-up keys.
void InsertUsers(const Key& key, int count) {
  CLN_HND handle = 0;
  ASSERT_EQ(OpenPLRSDB(handle), 0);
  for (int i = 1; i <= count; ++i) {
    UREC user{};
    std::snprintf(user.user_id, sizeof user.user_id, "user%03d", i);
    user.uType = kLocalUser;
    user.status1 = 1;
    user.publ_klen = 10;
    user.chrSetID = 4;
    CLN_REC rec{};
    ASSERT_EQ(SealUserRecord(user, key.data(), rec), 0);
    ASSERT_EQ(InsertRec(rec, testing::KeyOf(user.user_id), handle), 0);
  }
  ClosePLRSDB(handle);
}

TEST_F(PlrAdm, ListingPausesAfterTwentyTwoLinesAtATerminal) {
  SetUpDatabase();
  // One user more than fits before the pause: user001 to user022 fill the 22 lines, and user023 is
  // left for the part after the prompt.
  InsertUsers(KeyFromFile(), 23);
  auto atTerminal = [this](const std::string& keys) {
    std::vector<std::string> argv{testing::BuildProgram("admin", "plr_adm")};
    for (const std::string& arg : As({"-u"})) argv.push_back(arg);
    // The last argument prepares the program's standard input. Its result becomes the exit status
    // if it is not 0, so a 99 here means that the keys could not be typed, and the check below
    // reports it.
    ChildResult result = testing::RunProgram(argv, {}, system_.Environment(),
                                             [&keys] { return testing::TypeOnStandardInput(keys) ? 0 : 99; });
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  };
  std::string paged = atTerminal("\n");
  size_t pause = paged.find("\nPress <ENTER> to continue. <Q> to Quit ?? ");
  ASSERT_NE(pause, std::string::npos) << paged;
  EXPECT_LT(paged.find("user022"), pause);
  EXPECT_GT(paged.find("user023"), pause);

  // Quitting at the pause is a normal end: the status is still 0, and only the rest of the list is
  // missing.
  std::string quit = atTerminal("q\n");
  EXPECT_THAT(quit, HasSubstr("user022"));
  EXPECT_THAT(quit, Not(HasSubstr("user023")));
}

// The list shown before the prompts does not pause on piped input, so it
// takes none of the IDs piped in for the prompts.
TEST_F(PlrAdm, EveryUserNamedOnPipedInputIsExported) {
  SetUpDatabase();
  constexpr int kUsers = 200;
  InsertUsers(KeyFromFile(), kUsers);
  std::string ids;
  for (int i = 1; i <= kUsers; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "user%03d\n", i);
    ids += id;
  }
  const std::string file = system_.dir().File("users.exp");
  // The empty value after -e makes the program ask for the IDs, one per line, until /x. If the
  // list swallowed some of the input at a pause, those users would be missing from the export.
  std::string out = Expect(As({"-e", "", "-f", file}), 0, ids + "/x\n").output;
  EXPECT_THAT(out, Not(HasSubstr("Press <ENTER>")));
  const size_t listed = out.find("\nExporting following user(s) into");
  ASSERT_NE(listed, std::string::npos) << out;
  // The list printed before the prompts names all the users too, so only the text from the export
  // heading onwards may count.
  const std::string exported = out.substr(listed);
  for (int i = 1; i <= kUsers; ++i) {
    char line[32];
    // The line breaks on both sides make the match a whole line, so an ID does not match inside
    // other text.
    std::snprintf(line, sizeof line, "\n       user%03d\n", i);
    EXPECT_THAT(exported, HasSubstr(line));
  }
  EXPECT_THAT(out, HasSubstr("\nUser ID(s) exported successfully.\n"));
}

TEST_F(PlrAdm, ReEncryptionMovesEveryRecordToTheNewKey) {
  SetUpDatabase();
  AddUser("alice", "apw");
  AddUser("Bob", "bpw");
  const Key oldKey = KeyFromFile();
  int records = 0;
  // The three are the administrator, alice and Bob; the master record is not counted.
  ASSERT_EQ(RecordsOpenedBy(oldKey, records), 3);

  ChildResult result = Expect(As({"-k"}), 0);
  EXPECT_THAT(result.output, HasSubstr("\nRe-Encrypt user alice completed"));
  EXPECT_THAT(result.output, HasSubstr("\nRe-Generate master record completed"));
  EXPECT_THAT(result.output, HasSubstr("\n\nRe-Encrypt Database successfully completed\n"));

  // Read again from the file, since the run wrote a new master record. KeyFromFile also stops the
  // server, so the counts below see the file at rest.
  const Key newKey = KeyFromFile();
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(RecordsOpenedBy(newKey, records), 3);
  EXPECT_EQ(records, 3);
  // With the old key nothing may open: one record left behind would make this 1, and the count
  // under the new key 2.
  EXPECT_EQ(RecordsOpenedBy(oldKey, records), 0);
  // The administrator logs in and sees the users under the new key.
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("(LP)alice"));
}

TEST_F(PlrAdm, ReEncryptionStopsAtARecordThatDoesNotDecrypt) {
  SetUpDatabase();
  AddUser("alice", "apw");
  // Made before the record is inserted because it has to fail under the very key this database
  // uses. The key zz gives the record a name that the failure message can be checked for.
  const CLN_REC garbage = RecordThatDoesNotDecrypt(KeyFromFile());
  CLN_HND handle = 0;
  ASSERT_EQ(OpenPLRSDB(handle), 0);
  ASSERT_EQ(InsertRec(garbage, testing::KeyOf("zz"), handle), 0);
  ClosePLRSDB(handle);
  // The server is stopped before both readings of the file, so the comparison is between two files
  // at rest and covers every byte, not just the records.
  system_.StopServer();
  const std::string before = testing::FileContents(system_.DatabasePath());

  ChildResult result = Expect(As({"-k"}), 3);
  EXPECT_THAT(result.output, HasSubstr("\nRe-Encrypt user zz failed, rc="));
  EXPECT_THAT(result.output, HasSubstr("\n\nDatabase re-Encryption failed"));
  system_.StopServer();
  EXPECT_EQ(testing::FileContents(system_.DatabasePath()), before);
  // The failed run also has to clear away the new file it was building.
  EXPECT_FALSE(std::ifstream(system_.dir().File("plrs.rekey")).good());
  // A listing that meets the record fails as well.
  EXPECT_THAT(Expect(As({"-u"}), 3).output, HasSubstr("\nNo eligible records"));
}

TEST_F(PlrAdm, ClientBuildHasNoExportToQueues) {
  SetUpDatabase();
  // The same arguments lead this program to its own usage text and status 3. The listing after it
  // shows that it works on the same database and login as plr_adm.
  ChildResult refused = system_.Run(testing::BuildProgram("admin", "plr_admc"), As({"-e", "bob", "-m", "QM2"}));
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_THAT(refused.output, HasSubstr("\nplr_admc [adminID adminPwd] -i -c -f filename -t"));
  ChildResult list = system_.Run(testing::BuildProgram("admin", "plr_admc"), As({"-u"}));
  EXPECT_EQ(list.exit_code, 0) << list.output;
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

// Stores the directory login, re-encrypts the database and then reads the control record from the
// file, so the record is checked after it has been moved to a new key.
TEST_F(PlrAdm, DirectoryLoginIsKeptInTheControlRecord) {
  SetUpDatabase();
  EXPECT_THAT(Expect(As({"-s", "-r"}), 2).output, HasSubstr("\nLDAP update ID and password are required."));
  EXPECT_THAT(Expect(As({"-s", "-r", "-v", "cn=update", "-w", "ldap-pw"}), 0).output,
              HasSubstr("\nLDAP update ID and password set successfully."));
  EXPECT_THAT(Expect(As({"-k"}), 0).output, HasSubstr("\nRe-Encrypt control record completed"));

  // Taken after the -k run, so it is the new key; the one from before would no longer open the
  // record.
  const Key key = KeyFromFile();
  testing::FileImage image;
  ASSERT_TRUE(testing::ReadDatabaseFile(system_.DatabasePath(), image));
  const KEY controlKey = ControlRecordKey();
  int found = 0;
  for (const SRV_REC& slot : image.slots) {
    if (slot.sKey.aFlag != kSlotLive || std::memcmp(&slot.sKey.key, &controlKey, sizeof controlKey) != 0) continue;
    ++found;
    uint8_t plain[kStoredRecSize + 16];
    long length = sizeof plain;
    ASSERT_EQ(Decrypt(slot.sRec.recBuf, slot.sRec.recLen, key.data(), plain, &length, 128), 0);
    // The control record is stored at the length of a user record, though its own fields take only
    // kControlRecordSize bytes, which is all the reader below is given.
    EXPECT_EQ(length, static_cast<long>(kUserRecordSize));
    CREC control{};
    ByteReader in(plain, kControlRecordSize);
    ASSERT_TRUE(ReadControlRecord(in, control));
    // The record repeats its own key in the user ID field, as user records do.
    EXPECT_EQ(std::memcmp(control.user_id, controlKey.keyBuf, sizeof control.user_id), 0);
    EXPECT_STREQ(control.ldap_user_id, "cn=update");
    EXPECT_STREQ(control.ldap_password, "ldap-pw");
  }
  // Exactly one: with none found the checks in the loop would never have run, and two would mean
  // that storing or re-encrypting had left a second copy.
  EXPECT_EQ(found, 1);
}

TEST_F(PlrAdm, ActionsOfServicesThisBuildLacks) {
  SetUpDatabase();
  AddUser("alice", "apw");
  // With the directory switched off, publishing and importing answer so.
  EXPECT_THAT(Expect(As({"-e", "alice", "-r"}), 3).output,
              HasSubstr("\nProduct not configured to connect to LDAP repository"));
  EXPECT_THAT(Expect(As({"-i", "-r"}), 3).output, HasSubstr("\nProduct not configured to connect to LDAP repository"));
  // A set-up from a PKCS #12 file never replaces a database with records.
  std::string kept = Expect(As({"-s", "-f", "admin.p12"}, ""), 0).output;
  EXPECT_THAT(kept, HasSubstr("\nCannot reset existing database using imported PKCS#12 file"));
  EXPECT_THAT(kept, HasSubstr("\nErase existing user key database " + system_.dir().path() + "/PLRS.USR"));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("(LP)alice"));
}

TEST_F(PlrAdm, ResetWarnsOfUsersPublishedInTheDirectory) {
  SetUpDatabase();
  const Key key = KeyFromFile();
  UREC published{};
  std::strcpy(published.user_id, "pat");
  published.uType = kLocalUser;
  // With 2 here the list shows (LW), as checked below, where a user added by the program shows
  // (LP). The record is inserted directly because the program publishes nothing while the
  // directory is switched off.
  published.status1 = 2;
  published.publ_klen = 16;
  published.chrSetID = 4;
  CLN_HND handle = 0;
  ASSERT_EQ(OpenPLRSDB(handle), 0);
  CLN_REC rec{};
  ASSERT_EQ(SealUserRecord(published, key.data(), rec), 0);
  ASSERT_EQ(InsertRec(rec, testing::KeyOf("pat"), handle), 0);
  ClosePLRSDB(handle);

  // Interactive: yes to the reset, no to resetting with entries left in the
  // directory.
  ChildResult declined = Expect({"-s"}, 4, "admin\nsecret\ny\nn\n");
  EXPECT_THAT(declined.output, HasSubstr("\nLocal users will not be deleted from LDAP repository if\n"));
  EXPECT_THAT(declined.output, HasSubstr("Do you still wish to reset the database ? (y/n): "));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("  (LW)pat"));

  // -b answers both questions with yes, but the advice on removing the directory entries is still
  // printed.
  ChildResult reset = Expect(As({"-s", "-b"}), 0);
  EXPECT_THAT(reset.output, HasSubstr("e.g. ldapdelete.\n"));
  EXPECT_THAT(reset.output, HasSubstr("\nDatabase successfully reset."));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, Not(HasSubstr("pat")));
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

// Changing a password never creates a database: without one the run ends with 2 and says so.
TEST_F(PlrAdm, PasswordChangeWithoutDatabase) {
  ChildResult result = Expect(As({"-p", "new"}, "bob", "pw"), 2);
  EXPECT_THAT(result.output, HasSubstr("\nNo user key database exists - invalid operation"));
}

TEST_F(PlrAdm, InteractiveRevocationFromTheList) {
  SetUpDatabase();
  AddUser("alice", "apw");
  AddUser("Bob", "bpw");
  // An ID that names nobody is a failure of the run, after the others.
  ChildResult result = Expect({"-d"}, 2, "admin\nsecret\nalice\nnobody\n/x\n");
  EXPECT_THAT(result.output, HasSubstr("\nRevoke from the following list: (/x to end list) 2 records\n"));
  EXPECT_THAT(result.output, HasSubstr("\n(Delete) User ID: "));
  EXPECT_THAT(result.output, HasSubstr("User ID <alice> successfully revoked from the user key database.\n"));
  EXPECT_THAT(result.output, HasSubstr("\nUser id not found"));
  EXPECT_THAT(Expect(As({"-u"}), 0).output, HasSubstr("  (R) alice"));
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

// Asks only whether the path exists, not whether it can be read or written.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs plr_adm so that it ends at once at the named step, as if killed there.
ChildResult KilledAt(const AdminSystem& system, const std::string& step, const std::vector<std::string>& args) {
  ChildResult result = system.Run(testing::BuildProgram("admin", "plr_adm"), args, {}, {"PELORINE_TEST_EXIT_AT=" + step});
  // 99 is the status of a run that ended at the step. If the run never reaches the step it ends
  // with another status, so a renamed step fails the test instead of passing without any
  // interruption.
  EXPECT_EQ(result.exit_code, 99) << step << result.output;
  return result;
}

// A set-up killed at any step leaves no database with records or a complete
// one, and the next set-up succeeds.
TEST_F(PlrAdm, SetUpKilledAtAnyStepLeavesNoPartOfADatabase) {
  // The steps are in the order a set-up reaches them. Up to \"directory\" the next run still finds
  // an empty database; at \"installed\" the new one is in place, so the login works although the
  // run never finished.
  for (const std::string step : {"master", "admin", "directory", "installed"}) {
    SCOPED_TRACE(step);
    KilledAt(system_, step, As({"-s"}));
    ChildResult list = system_.Adm(As({"-u"}));
    if (step == "installed") {
      EXPECT_EQ(list.exit_code, 0) << list.output;
    } else {
      EXPECT_THAT(list.output, HasSubstr("\nInput database is empty\n"));
    }
    // -b makes the same command fit both cases, as the database may or may not exist at this
    // point.
    Expect(As({"-s", "-b"}), 0);
    Expect(As({"-u"}), 0);
    // Start again from nothing.
    system_.StopServer();
    std::remove(system_.DatabasePath().c_str());
  }
}

// A reset killed part-way keeps the old database; what it left beside it is
// removed by the next run, which says so.
TEST_F(PlrAdm, InterruptedResetAndReEncryptionLeaveTheDatabaseAsItWas) {
  SetUpDatabase();
  AddUser("alice", "apw");
  const struct {
    std::string step;
    std::vector<std::string> args;
    std::string file;
    std::string work;
  } cases[] = {
      {"admin", As({"-s", "-b"}), "plrs.setup", "set-up"},
      {"rekey-written", As({"-k"}), "plrs.rekey", "re-encryption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    KilledAt(system_, c.step, c.args);
    const std::string left = system_.dir().File(c.file);
    // Proves that the kill really left a file behind; without that the clean-up checked below
    // would have nothing to do.
    EXPECT_TRUE(Exists(left));
    ChildResult next = Expect(As({"-u"}), 0);
    EXPECT_THAT(next.output, HasSubstr("\nRemoved the files of an interrupted " + c.work + " (" + left + ")."));
    EXPECT_THAT(next.output, HasSubstr("(LP)alice"));
    // The empty suffix stands for the work file itself, followed by its journal and its lock.
    for (const char* companion : {"", ".journal", ".lock"}) EXPECT_FALSE(Exists(left + companion)) << companion;
    // The message appears once: a second listing has nothing left to remove and stays silent.
    EXPECT_THAT(Expect(As({"-u"}), 0).output, Not(HasSubstr("Removed the files")));
  }
}

// A run that starts while another builds its new database file leaves that
// file alone: a listing during the re-encryption of a database of 600 users
// waits for it, and both succeed.
TEST_F(PlrAdm, ListingDuringAReEncryptionLeavesItsFileAlone) {
  SetUpDatabase();
  AddUser("alice", "apw");
  const Key key = KeyFromFile();
  testing::FileImage image;
  ASSERT_TRUE(testing::ReadDatabaseFile(system_.DatabasePath(), image));
  UREC alice{};
  for (const SRV_REC& slot : image.slots) {
    uint8_t plain[kStoredRecSize + 16];
    long length = sizeof plain;
    ByteReader in(plain, kUserRecordSize);
    // The administrator's record begins with an a as well. Each match overwrites the one before,
    // and the check after the loop makes sure that alice was the last.
    if (slot.sKey.aFlag == kSlotLive && slot.sKey.key.keyBuf[0] == 'a' &&
        Decrypt(slot.sRec.recBuf, slot.sRec.recLen, key.data(), plain, &length, 128) == 0) {
      ASSERT_TRUE(ReadUser(in, alice));
    }
  }
  ASSERT_STREQ(alice.user_id, "alice");
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  for (int i = 0; i < 600; ++i) {
    // Every copy keeps alice's real keys and changes only the ID, from user000 to user599, so the
    // re-encryption has 600 complete records to work through without 600 key generations.
    UREC user = alice;
    std::snprintf(user.user_id, sizeof user.user_id, "user%03d", i);
    uint8_t plain[kUserRecordSize];
    ByteWriter out(plain, sizeof plain);
    ASSERT_TRUE(WriteUser(out, user));
    CLN_REC rec{};
    long length = sizeof rec.recBuf;
    ASSERT_EQ(Encrypt(plain, sizeof plain, key.data(), rec.recBuf, &length, 128), 0);
    // The encrypted length is known only after Encrypt has run, and the record has to carry it.
    rec.recLen = static_cast<int16_t>(length);
    ASSERT_EQ(InsertRec(rec, testing::KeyOf(user.user_id), h), 0);
  }
  ClosePLRSDB(h);

  const std::string building = system_.dir().File("plrs.rekey");
  // Atomic because the thread sets it while the loop below reads it. `reEncryption` needs no such
  // care, as it is read only after the join.
  std::atomic<bool> done{false};
  ChildResult reEncryption;
  std::thread reEncrypting([&] {
    reEncryption = system_.Adm(As({"-k"}));
    done = true;
  });
  int during = 0;
  while (!done) {
    // The file exists only while the re-encryption is building it, so it marks the time in which a
    // listing is of interest. Until then the loop looks again every millisecond.
    if (!Exists(building)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++during;
    ChildResult list = system_.Adm(As({"-u"}));
    // Only EXPECT may be used until the join: an ASSERT would leave the function with the thread
    // still running, and destroying a joinable thread ends the whole process.
    EXPECT_EQ(list.exit_code, 0) << list.output;
    EXPECT_THAT(list.output, Not(HasSubstr("Removed the files")));
  }
  reEncrypting.join();
  EXPECT_EQ(reEncryption.exit_code, 0) << reEncryption.output;
  EXPECT_THAT(reEncryption.output, HasSubstr("Re-Encrypt Database successfully completed"));
  // Without this the test could pass with no overlap at all, if the file came and went between two
  // looks.
  EXPECT_GT(during, 0) << "no listing started while the new file was built";
  int others = 0;
  EXPECT_EQ(RecordsOpenedBy(KeyFromFile(), others), others);
  // 600 copies, alice and the administrator make 602.
  EXPECT_GE(others, 602);
}

// Set-up on a full disk fails within seconds, saying why, and leaves no
// database file; once there is room, set-up works. The disk is a small
// memory file system over the data directory, in a mount namespace of the
// test's own, where the servers the runs start live too.
TEST_F(PlrAdm, SetUpOnAFullDiskFailsWithItsCauseAndWorksOnceThereIsRoom) {
  const std::string dir = system_.dir().path();
  // The mount is made in a child process, so it disappears with the child and the test process
  // keeps its view of the directory. The child reports through its output and exit status, which
  // are checked at the end.
  const ChildResult child = testing::RunInChild([&] {
    if (!testing::PrivateMountNamespace() || !testing::MountSmallDisk(dir, "256k", "0770")) {
      return testing::kNoPrivateMounts;
    }
    const std::string filler = dir + "/filler";
    {
      std::ofstream fill(filler, std::ios::binary);
      const std::string block(4096, 'f');
      // The flush after each block brings the error up at the block that no longer fits; otherwise
      // it could stay hidden in the stream's buffer.
      while (fill.write(block.data(), block.size()) && fill.flush()) {
      }
    }
    const auto began = std::chrono::steady_clock::now();
    const ChildResult full = system_.Adm(As({"-s"}));
    const auto took = std::chrono::steady_clock::now() - began;
    std::printf("[full: exit %d]\n%s\n", full.exit_code, full.output.c_str());
    // The exit status tells which check failed: 1 for the time, 2 for a database file left behind.
    // The output printed before it reaches the parent in either case.
    if (took > std::chrono::seconds(15)) return std::printf("not within 15 s\n"), 1;
    if (access((dir + "/PLRS.USR").c_str(), F_OK) == 0) return std::printf("PLRS.USR left\n"), 2;
    std::remove(filler.c_str());
    const ChildResult roomy = system_.Adm(As({"-s"}));
    const ChildResult list = system_.Adm(As({"-u"}));
    CLN_HND handle = 0;
    // Stops the server that the last runs started, which would otherwise keep running on a file
    // system nobody else can reach.
    ShutDownPLRSDB(handle);  // the server lives on the memory file system
    std::printf("[room: exit %d %d]\n%s\n", roomy.exit_code, list.exit_code, roomy.output.c_str());
    return 0;
  });
  // A system that does not allow such mounts skips the test instead of failing it.
  if (child.exit_code == testing::kNoPrivateMounts) GUARD_SKIP_WITHOUT("a private mount namespace");
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[full: exit 3]"));
  EXPECT_THAT(child.output, HasSubstr("the DB server for <" + dir + "> cannot serve: No space left on device"));
  EXPECT_THAT(child.output, HasSubstr("[room: exit 0 0]"));
}

// The same ID given on the command line and typed at a prompt names the
// same user, whatever characters it holds.
TEST_F(PlrAdm, IdsReadTheSameOnTheCommandLineAndAtThePrompts) {
  // The UTF-8 bytes of Zoë and José, so each ID holds one character of two bytes.
  const std::string zoe = "Zo\xc3\xab";
  const std::string jose = "Jos\xc3\xa9";
  // First use at the prompts.
  ChildResult created = Expect({"-u"}, 0, zoe + "\nsecret\nsecret\n");
  EXPECT_THAT(created.output, HasSubstr("\nAdmin ID and password registered successfully."));
  Expect(As({"-g", jose, "-p", "jpw", "-l", "768"}, zoe), 0);
  // The tab in the second name is refused and the program asks again. That does not count as a
  // failed ID, so the status stays 0, unlike an ID that names nobody. The third name was added on
  // the command line above and must be found from its typed form.
  ChildResult revoked = Expect({"-d"}, 0, zoe + "\nsecret\nJo\tse\n" + jose + "\n/x\n");
  EXPECT_THAT(revoked.output, HasSubstr("\nAn ID may not hold control characters."));
  EXPECT_THAT(revoked.output, HasSubstr("User ID <" + jose + "> successfully revoked from the user key database.\n"));
  EXPECT_THAT(Expect(As({"-u"}, zoe), 0).output, HasSubstr("  (R) " + jose + " (4)"));
}

// A data directory that cannot be written (here a read-only mount of it)
// still serves the actions that only read: the list of users and an export
// file written elsewhere. No key server can start there, so the run reads
// the database file itself; it used to fail with 1544.
TEST_F(PlrAdm, AReadOnlyDataDirectoryStillListsAndExports) {
  SetUpDatabase();
  AddUser("alice", "alice-pw");
  // A server still running from the set-up could answer the runs below, and they would not have to
  // read the file themselves.
  system_.StopServer();
  const std::string dir = system_.dir().path();
  testing::TempDir elsewhere;
  const std::string exported = elsewhere.File("alice.exp");
  // Runs in the process of the program under test, so the directory becomes read-only for that run
  // alone and stays writable for the test.
  const auto readOnly = [&] {
    return testing::PrivateMountNamespace() && testing::MakeReadOnly(dir) ? 0 : testing::kNoPrivateMounts;
  };
  const std::string program = testing::BuildProgram("admin", "plr_adm");
  const std::vector<std::string> environment = system_.Environment();
  const ChildResult list = testing::RunProgram({program, "admin", "secret", "-u"}, {}, environment, readOnly);
  if (list.exit_code == testing::kNoPrivateMounts) GUARD_SKIP_WITHOUT("a private mount namespace");
  EXPECT_EQ(list.exit_code, 0) << list.output;
  EXPECT_THAT(list.output, HasSubstr("alice"));
  EXPECT_THAT(list.output, HasSubstr("cannot be written: the user-key database is read from its file"));
  // The mount ended with the first run, so it is made again here. The export goes to a second
  // directory, which is not read-only and which the test can read afterwards.
  const ChildResult exportRun =
      testing::RunProgram({program, "admin", "secret", "-e", "alice", "-f", exported}, {}, environment, readOnly);
  EXPECT_EQ(exportRun.exit_code, 0) << exportRun.output;
  EXPECT_FALSE(testing::FileContents(exported).empty()) << exportRun.output;
}

}  // namespace
}  // namespace guard
