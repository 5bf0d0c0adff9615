// Seeds of the key store's targets: its records, the server's requests, the
// journal, and database files of both formats written by the engine itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/database_key.h"
#include "admin/record_io.h"
#include "core/status.h"
#include "fuzz/seeds/seed_files.h"
#include "keystore/engine.h"
#include "keystore/export_string.h"
#include "keystore/journal.h"
#include "keystore/protocol.h"
#include "keystore/records.h"
#include "tests/support/temp_dir.h"

namespace guard::seeds {
namespace {

using DatabaseKey = std::array<uint8_t, kDatabaseKeySize>;

UREC SampleUser() {
  UREC user{};
  std::strcpy(user.user_id, "ALICE");
  std::strcpy(user.password, "secret");
  user.publ_klen = 4;
  user.priv_klen = 4;
  std::memcpy(user.publ_key, "\x30\x03\x02\x01", 4);
  std::memcpy(user.priv_key, "\x30\x03\x02\x01", 4);
  user.createDate = 20260101;
  user.expireDate = 20270101;
  user.uType = kLocalUser;
  user.ccsid = 819;
  user.rsaModulusSize = 1024;
  return user;
}

CLN_REC SampleStoredRecord(size_t recSize) {
  CLN_REC rec{};
  rec.recLen = static_cast<int16_t>(std::min<size_t>(recSize, kUserRecordSize));
  ByteWriter out(MutableBytes(rec.recBuf, recSize));
  if (!WriteUser(out, SampleUser()) && recSize >= kUserRecordSize) std::abort();
  return rec;
}

KEY UserKey(const std::string& id) {
  KEY key{};
  if (!MakeUserKey(id, key)) std::abort();
  return key;
}

Seed Request(int16_t code, int32_t handle, const KEY& key) {
  Seed bytes(kDbReqSize);
  if (WriteRequest(bytes, DB_REQ{code, handle, key}) != bytes.size()) std::abort();
  return bytes;
}

Seed UpdateRequest(int16_t code, int32_t handle) {
  Seed bytes(kUpdReqSize);
  UPD_REQ req{DB_REQ{code, handle, UserKey("ALICE")}, SampleStoredRecord(kStoredRecSize)};
  if (WriteUpdateRequest(bytes, req) != bytes.size()) std::abort();
  return bytes;
}

// A record of the database as the system writes it.
struct StoredUser {
  KEY key;
  CLN_REC rec;
};

// A database file as the engine leaves it: the records inserted in order,
// then those named by `deleted` deleted, then `reinserted` inserted into the
// first free slot.
Seed DatabaseFile(size_t recSize, const std::vector<StoredUser>& records, const std::vector<size_t>& deleted,
                  const std::vector<StoredUser>& reinserted) {
  testing::TempDir dir;
  const std::string path = dir.File("PLRS.USR");
  auto engine = std::make_unique<StorageEngine>();
  CLN_HND handle = -1;
  if (StorageEngine::CreateDBFile(path, recSize) != kOk || engine->OpenDBFile(path, recSize) != kOk ||
      engine->NewClient(handle) != kOk) {
    std::abort();
  }
  auto insert = [&](const StoredUser& record) {
    if (engine->DBInsertRec(record.rec, record.key, handle) != kOk) std::abort();
  };
  std::for_each(records.begin(), records.end(), insert);
  for (size_t index : deleted) {
    if (engine->DBDeleteRec(records[index].key, handle) != kOk) std::abort();
  }
  std::for_each(reinserted.begin(), reinserted.end(), insert);
  engine->CloseDBFile();
  return FileContent(path);
}

// The master record of a new database key, cut to the record size of the
// format (its index and rows lie well inside either).
StoredUser MasterRecord(DatabaseKey& key, size_t recSize) {
  StoredUser master{MasterKey(), {}};
  if (admin::CreateEncryptKey(key.data(), &master.rec) != kOk) std::abort();
  master.rec.recLen = static_cast<int16_t>(std::min<size_t>(static_cast<size_t>(master.rec.recLen), recSize));
  return master;
}

// `length` bytes of a record written by `write`, sealed under the key.
StoredUser Sealed(const KEY& key, size_t length, const DatabaseKey& databaseKey,
                  const std::function<bool(ByteWriter&)>& write) {
  admin::RecordArea area;
  ByteWriter out(*area, length);
  StoredUser sealed{key, {}};
  if (!write(out) || admin::SealStoredRecord(area, length, databaseKey.data(), sealed.rec) != kOk) std::abort();
  return sealed;
}

StoredUser ControlRecord(size_t length, const DatabaseKey& databaseKey) {
  CREC control{};
  const KEY key = ControlRecordKey();
  std::memcpy(control.user_id, key.keyBuf, sizeof control.user_id);
  std::strcpy(control.ldap_user_id, "cn=update");
  std::strcpy(control.ldap_password, "ldappw");
  return Sealed(key, length, databaseKey, [&](ByteWriter& w) { return WriteControlRecord(w, control); });
}

UREC UserNamed(const std::string& id, uint8_t type) {
  UREC user = SampleUser();
  std::strcpy(user.user_id, id.c_str());
  user.uType = type;
  return user;
}

StoredUser CurrentUser(const std::string& id, uint8_t type, const DatabaseKey& databaseKey) {
  StoredUser user{UserKey(id), {}};
  if (SealUserRecord(UserNamed(id, type), databaseKey.data(), user.rec) != kOk) std::abort();
  return user;
}

// The record of the 2048 format is the current one without the certificate
// fields at its end.
StoredUser OldUser(const std::string& id, uint8_t type, const DatabaseKey& databaseKey) {
  const UREC current = UserNamed(id, type);
  UREC_2048 old{};
  std::memcpy(&old, &current, kUserRecordSize2048);
  return Sealed(UserKey(id), kUserRecordSize2048, databaseKey, [&](ByteWriter& w) { return WriteUser2048(w, old); });
}

// Records of a database: the master record, the directory control record,
// the administrator and users A to D; users B and C deleted and E put into
// B's slot.
Seed UsersFile(size_t recSize, size_t recordLength,
               const std::function<StoredUser(const std::string&, uint8_t, const DatabaseKey&)>& user) {
  DatabaseKey key{};
  const StoredUser master = MasterRecord(key, recSize);
  return DatabaseFile(recSize,
                      {master, ControlRecord(recordLength, key), user("ADMIN", kAdministrator, key),
                       user("A", kLocalUser, key), user("B", kLocalUser, key), user("C", kForeignUser, key)},
                      {4, 5}, {user("E", kLocalUser, key)});
}

Seed CurrentUsersFile() { return UsersFile(kStoredRecSize, kUserRecordSize, CurrentUser); }
Seed OldUsersFile() { return UsersFile(kStoredRecSize2048, kUserRecordSize2048, OldUser); }

Seed WithHeader(Seed file, const HEADER& header) {
  ByteWriter out(MutableBytes(file).first(kHeaderSize));
  if (!WriteHeader(out, header)) std::abort();
  return file;
}

HEADER HeaderOf(const Seed& file) {
  ByteReader in(file);
  HEADER header{};
  if (!ReadHeader(in, header)) std::abort();
  return header;
}

}  // namespace

void WriteRecordSeeds() {
  const std::string t = "keystore_records";
  Save(t, "key", Written(kKeySize, [](ByteWriter& w) { return WriteKey(w, UserKey("ALICE")); }));
  Save(t, "header", Written(kHeaderSize, [](ByteWriter& w) { return WriteHeader(w, HEADER{50, 2718, 1, 2}); }));
  Save(t, "control_record", Written(kControlRecordSize, [](ByteWriter& w) {
         CREC rec{};
         std::strcpy(rec.user_id, "PLR.LDAP");
         std::strcpy(rec.ldap_user_id, "cn=admin");
         std::strcpy(rec.ldap_password, "pw");
         return WriteControlRecord(w, rec);
       }));
  Save(t, "user", Written(kUserRecordSize, [](ByteWriter& w) { return WriteUser(w, SampleUser()); }));
  Save(t, "user_2048", Written(kUserRecordSize2048, [](ByteWriter& w) {
         UREC_2048 old{};
         std::strcpy(old.user_id, "BOB");
         old.rsaModulusSize = 2048;
         return WriteUser2048(w, old);
       }));
  for (size_t recSize : {kStoredRecSize, kStoredRecSize2048}) {
    const std::string suffix = recSize == kStoredRecSize ? "" : "_2048";
    SRV_REC slot{SRV_KEY{kSlotLive, 3, UserKey("ALICE")}, SampleStoredRecord(recSize)};
    Save(t, "slot" + suffix, Written(SlotSize(recSize), [&](ByteWriter& w) { return WriteSlot(w, slot, recSize); }));
  }
  Save(t, "request", Request(REQID_RETRIEVE, 1, UserKey("ALICE")));
  Save(t, "update_request", UpdateRequest(REQID_UPDATE, 1));
  Seed reply(kDbRplySize);
  if (WriteRecordReply(reply, DB_RPLY{OPEN_RPLY{REQID_RETRIEVE, 0, 1}, SampleStoredRecord(kStoredRecSize)}) !=
      reply.size()) {
    std::abort();
  }
  Save(t, "record_reply", reply);
}

void WriteRequestSeeds() {
  const std::string t = "keyhost_request";
  const KEY none{};
  const KEY key = UserKey("ALICE");
  // Handle 0 names the first handle the input opened.
  Save(t, "open_close", Request(REQID_OPEN, 0, none) + Request(REQID_CLOSE, 0, none));
  Save(t, "insert_and_read",
       Request(REQID_OPEN, 0, none) + UpdateRequest(REQID_INSERT, 0) + Request(REQID_RETRIEVE, 0, key) +
           UpdateRequest(REQID_UPDATE, 0) + Request(REQID_GETFIRST, 0, none) + Request(REQID_GETNEXT, 0, none) +
           Request(REQID_FIRSTKEY, 0, none) + Request(REQID_NEXTKEY, 0, none) +
           Request(REQID_GETFIRSTUSER, 0, key) + Request(REQID_GETNEXTUSER, 0, key) +
           Request(REQID_NRECORDS, 0, none) + Request(REQID_DELETE, 0, key) + Request(REQID_CLOSE, 0, none));
  Save(t, "reset", Request(REQID_OPEN, 0, none) + Request(REQID_RESET, 0, none));
  Save(t, "refresh", Request(REQID_REFRESHFROMLDAP, 0, none));
  Save(t, "short_insert", Request(REQID_INSERT, 0, key));
  // The codes no client sends, and one that does not exist.
  Save(t, "refused", Request(REQID_OPEN, 0, none) + Request(REQID_GET, 0, key) + Request(REQID_SHUTDOWN, 0, none) +
                         Request(79, 0, none));
}

namespace {

// A frame as it travels: the record's length, then the record.
Seed Framed(const Seed& record) {
  Seed length(4);
  StoreBe32(length.data(), static_cast<uint32_t>(record.size()));
  return length + record;
}

// The first `length` bytes: a frame broken off.
Seed BrokenOff(Seed frame, size_t length) {
  frame.resize(length);
  return frame;
}

Seed OpenReply(int16_t code, int32_t status) {
  Seed bytes(kOpenRplySize);
  if (WriteOpenReply(bytes, OPEN_RPLY{code, status, 1}) != bytes.size()) std::abort();
  return bytes;
}

}  // namespace

// The server's and the client's reading of frames: the first byte picks the
// pieces the server reads (1: byte by byte) or the client's reply capacity
// (0 the 12-byte reply, 1 the key reply, 2 the record reply).
void WriteFramingSeeds() {
  const KEY key = UserKey("ALICE");
  const Seed open = Framed(Request(REQID_OPEN, 0, KEY{}));
  const std::string server = "keyhost_framing";
  Save(server, "one_request", Tagged(0, open));
  Save(server, "byte_by_byte", Tagged(61, open + Framed(UpdateRequest(REQID_INSERT, 1))));
  Save(server, "kept_connection", Tagged(7, open + Framed(Request(REQID_RETRIEVE, 1, key)) +
                                                Framed(UpdateRequest(REQID_UPDATE, 1)) +
                                                Framed(Request(REQID_CLOSE, 1, KEY{}))));
  Save(server, "empty_frame", Tagged(3, Framed({}) + open));
  Save(server, "broken_off", Tagged(5, open + BrokenOff(Framed(UpdateRequest(REQID_INSERT, 1)), 100)));
  Save(server, "too_long", Tagged(2, open + Framed(Seed(kMaxRequestSize + 1))));

  const std::string client = "client_framing";
  Save(client, "open_reply", Tagged(0, Framed(OpenReply(REQID_OPEN, 0))));
  Save(client, "refusal", Tagged(2, Framed(OpenReply(REQID_RETRIEVE, kUserNotFound))));
  Seed record(kDbRplySize);
  if (WriteRecordReply(record, DB_RPLY{OPEN_RPLY{REQID_RETRIEVE, 0, 1}, SampleStoredRecord(kStoredRecSize)}) !=
      record.size()) {
    std::abort();
  }
  Save(client, "record_reply", Tagged(2, Framed(record)));
  Save(client, "record_too_long_for_key_reply", Tagged(1, Framed(record)));
  Save(client, "broken_off", Tagged(2, BrokenOff(Framed(record), 1000)));
  Save(client, "length_only", Tagged(0, Seed{0, 0, 0, 12}));
}

// A complete journal as a crash leaves it: the writer is stopped by its file
// size limit after the journal reached the disk, before the database did.
void WriteJournalSeeds() {
  testing::TempDir dir;
  const std::string db = dir.File("db");
  const std::string journalPath = dir.File("db.journal");
  dir.Write("db", std::string(4000, 'o'));
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_DFL);
    WriteJournal journal;
    int fd = open(db.c_str(), O_RDWR | O_CLOEXEC);
    if (journal.Open(journalPath) != 0) _exit(3);
    rlimit limit{5000, 5000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Seed inPlace(100, 'n');
    const Seed appended(3000, 'a');
    const WriteJournal::Change changes[] = {{50, inPlace}, {4000, appended}};
    journal.Apply(fd, changes);
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const Seed journal = FileContent(journalPath);
  if (!WIFSIGNALED(status) || journal.empty()) std::abort();
  Save("keystore_journal", "complete", journal);
  Save("keystore_journal", "torn", Seed(journal.begin(), journal.begin() + 60));
}

void WriteDatabaseFileSeeds() {
  const std::string t = "database_file";
  Save(t, "empty", DatabaseFile(kStoredRecSize, {}, {}, {}));
  const Seed users = CurrentUsersFile();
  Save(t, "users", users);
  // Written from outside the server: a header that no longer counts the
  // slots, and a slot cut short by a full disk.
  Save(t, "stale_count", WithHeader(users, HEADER{HeaderOf(users).keySize, HeaderOf(users).recSize, 1, 2}));
  Save(t, "torn_slot", users + Seed(users.begin() + kHeaderSize, users.begin() + kHeaderSize + kSlotSize / 2));
  Save(t, "format_2048", OldUsersFile());
  Save(t, "other_record_size", WithHeader(users, HEADER{HeaderOf(users).keySize, 1234, 0, 0}));
}

void WriteConvertSeeds() {
  const std::string t = "convert_database";
  const Seed users = OldUsersFile();
  Save(t, "users", users);
  Save(t, "torn_slot", users + Seed(users.begin() + kHeaderSize, users.begin() + kHeaderSize + 100));
  Save(t, "current_format", CurrentUsersFile());
  DatabaseKey key{};
  const StoredUser master = MasterRecord(key, kStoredRecSize2048);
  DatabaseKey other{};
  MasterRecord(other, kStoredRecSize2048);
  // A user sealed under another key, which the conversion cannot open.
  Save(t, "foreign_key_user",
       DatabaseFile(kStoredRecSize2048, {master, OldUser("A", kLocalUser, key), OldUser("B", kLocalUser, other)}, {},
                    {}));
}

}  // namespace guard::seeds
