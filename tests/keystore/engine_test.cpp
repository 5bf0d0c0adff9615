// The storage engine's behaviour, through the client API and the real server.
#include "keystore/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "keyhost/handles.h"
#include "keystore/db_client.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::FileImage;
using testing::KeyhostProcess;
using testing::KeyOf;
using testing::ReadDatabaseFile;
using testing::RecordOf;
using testing::TempDir;
using testing::TextOf;

class Engine {
 public:
  Engine() {
    setenv("PLRSDIR", dir.path().c_str(), 1);
    started = server.Start(dir.path());
  }

  CLN_HND Open() {
    CLN_HND handle = -1;
    EXPECT_EQ(OpenPLRSDB(handle), 0);
    return handle;
  }
  void Insert(CLN_HND handle, const std::string& user) {
    EXPECT_EQ(InsertRec(RecordOf("rec-" + user), KeyOf(user), handle), 0) << user;
  }
  FileImage File() {
    FileImage image;
    EXPECT_TRUE(ReadDatabaseFile(dir.File("PLRS.USR"), image));
    return image;
  }
  // The record a reading call delivered, or its status.
  template <typename Read>
  std::string Got(Read read) {
    CLN_REC rec = RecordOf("untouched");
    int status = read(rec);
    return status == 0 ? TextOf(rec) : "status " + std::to_string(status);
  }

  TempDir dir;
  KeyhostProcess server;
  bool started = false;
};

struct Case {
  const char* name;
  void (*run)(Engine&);
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void EmptyFile(Engine& e) {
  CLN_HND h = e.Open();
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirst(r, h); }), "status 1543");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirstUser(r, h, KeyOf("A")); }), "status 1543");
  e.Insert(h, "ANN");
  ASSERT_EQ(DeleteRec(KeyOf("ANN"), h), 0);
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirst(r, h); }), "status 1543");
  EXPECT_EQ(EmptyPLRSDB(h), 0);
  FileImage file = e.File();
  EXPECT_EQ(file.size, 12u + 2780u);
  EXPECT_EQ(file.header.nRecs, 0);
  EXPECT_EQ(file.header.totRecs, 1);
  EXPECT_EQ(file.slots[0].sKey.aFlag, kSlotDeleted);
  EXPECT_EQ(TextOf(file.slots[0].sRec), "rec-ANN") << "a deleted slot keeps its record";
}

void SlotReuse(Engine& e) {
  CLN_HND h = e.Open();
  for (const char* user : {"ANN", "BOB", "CID"}) e.Insert(h, user);
  ASSERT_EQ(DeleteRec(KeyOf("BOB"), h), 0);
  e.Insert(h, "DAN");
  FileImage file = e.File();
  ASSERT_EQ(file.slots.size(), 3u);
  EXPECT_EQ(file.header.totRecs, 3);
  EXPECT_EQ(file.header.nRecs, 3);
  EXPECT_EQ(file.slots[1].sKey.aFlag, kSlotLive);
  EXPECT_EQ(file.slots[1].sKey.recNo, 1);
  EXPECT_EQ(file.slots[1].sKey.key.keyLen, 3);
  EXPECT_EQ(TextOf(file.slots[1].sRec), "rec-DAN");
  EXPECT_EQ(file.slots[2].sKey.recNo, 2);
  EXPECT_EQ(EmptyPLRSDB(h), 3);
}

void DuplicateKey(Engine& e) {
  CLN_HND h = e.Open();
  e.Insert(h, "ANN");
  std::string before = e.dir.Read("PLRS.USR");
  EXPECT_EQ(InsertRec(RecordOf("other"), KeyOf("ANN"), h), 1541);
  EXPECT_EQ(e.dir.Read("PLRS.USR"), before);
  // The same characters under another key length are another key.
  KEY longer = KeyOf("ANN");
  longer.keyLen = 4;
  EXPECT_EQ(InsertRec(RecordOf("four"), longer, h), 0);
}

void ScanContinuation(Engine& e) {
  CLN_HND h = e.Open();
  CLN_HND writer = e.Open();
  for (const char* user : {"ANN", "BOB", "CID", "DAN"}) e.Insert(writer, user);
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirst(r, h); }), "rec-ANN");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "rec-BOB");
  // Writing on another handle leaves this handle's scan where it was.
  ASSERT_EQ(UpdateRec(RecordOf("new-ANN"), KeyOf("ANN"), writer), 0);
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "rec-CID");
  // Any other request on the handle makes the next scan start again.
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return RetrieveRec(r, KeyOf("DAN"), h); }), "rec-DAN");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "new-ANN");
  // Key scans and record scans share the position.
  KEY key{};
  ASSERT_EQ(GetFirstKey(key, h), 0);
  EXPECT_EQ(key.keyLen, 3);
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "rec-BOB");
  ASSERT_EQ(GetNextKey(key, h), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key.keyBuf), 3), "CID");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "rec-DAN");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "status 1543");
}

void PrefixScan(Engine& e) {
  CLN_HND h = e.Open();
  for (const char* user : {"ABC", "XAB", "A", "AB"}) e.Insert(h, user);
  const KEY prefix = KeyOf("AB");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirstUser(r, h, prefix); }), "rec-ABC");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNextUser(r, h, prefix); }), "rec-AB");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNextUser(r, h, prefix); }), "status 1543");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirstUser(r, h, KeyOf("Q")); }), "status 1537");
}

// The table is full only while live clients hold every handle, none more
// than its share; the numbers run on in the order of the opens.
void HandleTableFull(Engine& e) {
  constexpr size_t kHolders = StorageEngine::kMaxClients / keyhost::HandleOwners::kPerProcess;
  constexpr CLN_HND kShare = static_cast<CLN_HND>(keyhost::HandleOwners::kPerProcess);
  int hold[2];  // the holders live until it closes
  ASSERT_EQ(pipe(hold), 0);
  std::vector<pid_t> holders;
  for (size_t p = 0; p < kHolders; ++p) {
    const CLN_HND first = static_cast<CLN_HND>(p) * kShare;
    holders.push_back(fork());
    if (holders.back() == 0) {
      close(hold[1]);
      for (CLN_HND expected = first; expected < first + kShare; ++expected) {
        CLN_HND h = -1;
        if (OpenPLRSDB(h) != 0 || h != expected) _exit(1);
      }
      raise(SIGSTOP);  // all opened
      char ignored;
      while (read(hold[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    int status = 0;
    waitpid(holders.back(), &status, WUNTRACED);
    ASSERT_TRUE(WIFSTOPPED(status)) << "holder " << p << " opened its share";
    kill(holders.back(), SIGCONT);
  }
  CLN_HND h = -1;
  EXPECT_EQ(OpenPLRSDB(h), 1046);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(ClosePLRSDB(7), 0);
  EXPECT_EQ(ClosePLRSDB(7), 1047);
  EXPECT_EQ(OpenPLRSDB(h), 0);
  EXPECT_EQ(h, static_cast<CLN_HND>(StorageEngine::kMaxClients)) << "a number is never given out twice";
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirst(r, 7); }), "status 1047");
  close(hold[0]);
  close(hold[1]);
  for (pid_t pid : holders) waitpid(pid, nullptr, 0);
}

void UnknownHandle(Engine& e) {
  CLN_HND h = e.Open();
  e.Insert(h, "ANN");
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return RetrieveRec(r, KeyOf("ANN"), 4711); }), "status 1047");
  EXPECT_EQ(InsertRec(RecordOf("x"), KeyOf("BOB"), 4711), 1047);
  EXPECT_EQ(ClosePLRSDB(-1), 1047);
  EXPECT_EQ(EmptyPLRSDB(4711), 1) << "the record count needs no handle";
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return RetrieveRec(r, KeyOf("NOBODY"), h); }), "status 1537");
}

void Reset(Engine& e) {
  CLN_HND h = e.Open();
  for (const char* user : {"ANN", "BOB"}) e.Insert(h, user);
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetFirst(r, h); }), "rec-ANN");
  // A stale temporary file, here a link planted to redirect the new file,
  // is removed, never followed.
  e.dir.Write("target", "keep", 0600);
  ASSERT_EQ(symlink(e.dir.File("target").c_str(), e.dir.File("plrs.tmp").c_str()), 0);
  ASSERT_EQ(ResetDB(), 0);
  EXPECT_EQ(e.dir.Read("target"), "keep");
  EXPECT_EQ(access(e.dir.File("plrs.tmp").c_str(), F_OK), -1);
  EXPECT_EQ(e.dir.Read("PLRS.USR"), std::string("\x00\x30\x0A\x9C\0\0\0\0\0\0\0\0", 12));
  struct stat st {};
  ASSERT_EQ(stat(e.dir.File("PLRS.USR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  StorageEngine second;
  EXPECT_EQ(second.OpenDBFile(e.dir.File("PLRS.USR")), 1280 + EWOULDBLOCK) << "the new file is the server's alone";
  // Handles survive a reset.
  EXPECT_EQ(e.Got([&](CLN_REC& r) { return GetNext(r, h); }), "status 1543");
  e.Insert(h, "CID");
  EXPECT_EQ(EmptyPLRSDB(h), 1);
}

void OldFormatHeader(Engine& e) {
  ASSERT_EQ(e.server.Stop(), 0);
  // 48, 2672, 0, 0: an empty database of the 2048 format.
  e.dir.Write("old.usr", std::string("\x00\x30\x0A\x70\0\0\0\0\0\0\0\0", 12), 0660);
  auto run = testing::RunProgram({testing::KeyhostProgram(), "FILE=" + e.dir.File("old.usr")}, "",
                                 {"PLRSDIR=" + e.dir.path()});
  EXPECT_EQ(run.exit_code, 1) << "it did not serve";
  EXPECT_NE(e.dir.Read("keyhost.log").find("Cannot open or create DB file: Invalid record size"), std::string::npos)
      << e.dir.Read("keyhost.log");
}

const Case kCases[] = {
    {"EmptyFile", EmptyFile},
    {"SlotReuse", SlotReuse},
    {"DuplicateKey", DuplicateKey},
    {"ScanContinuation", ScanContinuation},
    {"PrefixScan", PrefixScan},
    {"HandleTableFull", HandleTableFull},
    {"UnknownHandle", UnknownHandle},
    {"Reset", Reset},
    {"OldFormatHeader", OldFormatHeader},
};

class EngineCases : public ::testing::TestWithParam<Case> {};

TEST_P(EngineCases, Hold) {
  Engine engine;
  ASSERT_TRUE(engine.started);
  GetParam().run(engine);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A file written from outside may hold a key in two live slots. Lookups find
// the first, as a pass over the file would; once it is deleted, the second.
TEST(EngineFromOutside, KeyHeldTwiceIsFoundSlotAfterSlot) {
  TempDir dir;
  const SRV_REC slots[] = {{SRV_KEY{kSlotLive, 0, KeyOf("ANN")}, RecordOf("first")},
                           {SRV_KEY{kSlotLive, 1, KeyOf("ANN")}, RecordOf("second")}};
  std::vector<uint8_t> file(SlotOffset(2, kStoredRecSize));
  ByteWriter out(file);
  ASSERT_TRUE(WriteHeader(out, HEADER{48, static_cast<int16_t>(kStoredRecSize), 2, 2}));
  for (const SRV_REC& slot : slots) ASSERT_TRUE(WriteSlot(out, slot));
  dir.Write("PLRS.USR", std::string(file.begin(), file.end()), 0600);

  StorageEngine engine;
  ASSERT_EQ(engine.OpenDBFile(dir.File("PLRS.USR")), 0);
  CLN_HND h = -1;
  ASSERT_EQ(engine.NewClient(h), 0);
  CLN_REC rec{};
  ASSERT_EQ(engine.DBRetrieveRec(&rec, KeyOf("ANN"), h), 0);
  EXPECT_EQ(TextOf(rec), "first");
  ASSERT_EQ(engine.DBDeleteRec(KeyOf("ANN"), h), 0);
  ASSERT_EQ(engine.DBRetrieveRec(&rec, KeyOf("ANN"), h), 0);
  EXPECT_EQ(TextOf(rec), "second");
  EXPECT_EQ(engine.header().nRecs, 1);
  ASSERT_EQ(engine.DBDeleteRec(KeyOf("ANN"), h), 0);
  EXPECT_EQ(engine.DBRetrieveRec(&rec, KeyOf("ANN"), h), 1537);
  EXPECT_EQ(engine.header().nRecs, 0);
}

// After the largest number the handles start again from 0, passing over
// those still open, so that a live handle is never given out twice: a
// counter started near its end, and one that goes round a short range.
struct HandleRound {
  const char* name;
  CLN_HND first, last;
  std::vector<CLN_HND> closedAfterOpening;  // of the first opens
  size_t opens;                             // before the closes
  std::vector<CLN_HND> expected;            // what the opens after them give
};
void PrintTo(const HandleRound& c, std::ostream* out) { *out << c.name; }

class EngineHandles : public ::testing::TestWithParam<HandleRound> {};

TEST_P(EngineHandles, NeverGiveOutALiveNumber) {
  const HandleRound& c = GetParam();
  TempDir dir;
  ASSERT_EQ(StorageEngine::CreateDBFile(dir.File("PLRS.USR")), 0);
  StorageEngine engine(c.first, c.last);
  ASSERT_EQ(engine.OpenDBFile(dir.File("PLRS.USR")), 0);
  for (size_t n = 0; n < c.opens; ++n) {
    CLN_HND h = -1;
    ASSERT_EQ(engine.NewClient(h), 0) << "open " << n;
  }
  for (CLN_HND closing : c.closedAfterOpening) ASSERT_EQ(engine.RemoveClient(closing), 0) << closing;
  std::vector<CLN_HND> got;
  for (size_t n = 0; n < c.expected.size(); ++n) {
    CLN_HND h = -1;
    ASSERT_EQ(engine.NewClient(h), 0) << "open " << n << " after the closes";
    got.push_back(h);
  }
  EXPECT_EQ(got, c.expected);
  // Every number of the short range is live now: the table refuses rather
  // than give one out twice.
  if (c.last < INT32_MAX) {
    CLN_HND h = -1;
    EXPECT_EQ(engine.NewClient(h), 1046);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineHandles,
    ::testing::Values(HandleRound{"NearTheEnd", INT32_MAX - 1, INT32_MAX, {}, 0, {INT32_MAX - 1, INT32_MAX, 0, 1}},
                      HandleRound{"ShortRange", 0, 4, {1, 3, 4}, 5, {1, 3, 4}}),
    [](const ::testing::TestParamInfo<HandleRound>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace guard
