// Export messages arrive from other systems: on the command queue, where the
// reader registers what they carry, and as files the administrator imports.
// The first input byte picks the path (bit 0 set: the import, "APPL", which
// is confirmed; else the reader, "NODE"), the rest is the message. The system
// behind it has a local administrator and user (FUZZ800), another system's
// administrator (FUZZ1024) and a foreign user (FUZZ768), with the fixed keys
// of fuzz/analyze_msg_keys.h, and is put back after every input. Checked:
// no message changes a local user, none but the unsigned import changes
// another system's administrator, and whatever registration reports done is
// stored: each user of the payload, as a foreign user with its public key.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin/database_key.h"
#include "area/data_area.h"
#include "core/status.h"
#include "fuzz/analyze_msg_keys.h"
#include "fuzz/private_directory.h"
#include "keyhost/dispatcher.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/export_string.h"
#include "keystore/foreign_admins.h"
#include "keystore/protocol.h"
#include "keystore/record_cache.h"
#include "keystore/transport.h"
#include "protect/analyze.h"

namespace {

using guard::UREC;
using guard::fuzzing::FixedUser;

constexpr const char* kLocalAdministrator = "ADMIN";
constexpr const char* kOtherAdministrator = "FUZZ1024";

const FixedUser& FixedUserNamed(const char* id) {
  for (const FixedUser& user : guard::fuzzing::kUsers) {
    if (std::strcmp(user.id, id) == 0) return user;
  }
  std::abort();
}

std::unique_ptr<UREC> UserWithKeyOf(const char* id, const FixedUser& keys, uint8_t type) {
  auto user = std::make_unique<UREC>();
  std::strcpy(user->user_id, id);
  user->uType = type;
  user->publ_klen = static_cast<int16_t>(keys.public_len);
  std::memcpy(user->publ_key, keys.public_key, keys.public_len);
  user->rsaModulusSize = static_cast<int16_t>(keys.bits);
  return user;
}

guard::KEY KeyOf(std::string_view id) {
  guard::KEY key{};
  if (!guard::MakeUserKey(id, key)) std::abort();
  return key;
}

// A session of the client API, as registration opens one.
class Session {
 public:
  Session() {
    if (guard::OpenPLRSDB(handle_) != guard::kOk) std::abort();
  }
  ~Session() { guard::ClosePLRSDB(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  guard::CLN_HND handle() const { return handle_; }

 private:
  guard::CLN_HND handle_ = 0;
};

struct System {
  uint8_t databaseKey[guard::kDatabaseKeySize] = {};
  std::string databasePath;
  std::vector<uint8_t> database;
  std::vector<uint8_t> administrators;
  // The stored records that no export message may change.
  std::map<std::string, guard::CLN_REC> kept;
};

void Store(const System& system, const UREC& user, const Session& session) {
  auto rec = std::make_unique<guard::CLN_REC>();
  if (guard::SealUserRecord(user, system.databaseKey, *rec) != guard::kOk ||
      guard::InsertRec(*rec, KeyOf(guard::UserIdOf(user)), session.handle()) != guard::kOk) {
    std::abort();
  }
}

void Register(const System& system, const UREC& user, const Session& session) {
  if (guard::RegisterForeignUser(user, system.databaseKey, session.handle()) != guard::kOk) std::abort();
}

guard::CLN_REC StoredRecord(const std::string& id) {
  Session session;
  guard::CLN_REC rec{};
  if (guard::RetrieveRec(rec, KeyOf(id), session.handle()) != guard::kOk) std::abort();
  return rec;
}

// The import asks before it registers a signed message: standard input is
// a file that answers yes, read from its start for every input.
void AnswerYes() {
  const std::string answers = guard::fuzz::PrivatePath("answers");
  guard::fuzz::WriteFile(answers, guard::AsBytes("y\n"));
  const int fd = open(answers.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) std::abort();
  close(fd);
}

// Set when a request that writes the database went to the server.
bool g_databaseWritten = false;

int ServeNotingWrites(guard::Bytes request, guard::MutableBytes reply, size_t& replyLen) {
  const int16_t code = guard::RequestCodeOf(request);
  g_databaseWritten |= code == guard::REQID_INSERT || code == guard::REQID_UPDATE || code == guard::REQID_DELETE;
  return guard::keyhost::DispatchInProcess(request, reply, replyLen);
}

System Prepare() {
  guard::fuzz::UsePrivateDataDirectory();
  AnswerYes();
  PPLRDAT area = nullptr;
  if (SetStaticArea(&area, 0) != guard::kOk) std::abort();
  guard::SetKeyHostRequestHandler(&ServeNotingWrites);
  System system;
  if (guard::DefaultDatabasePath(system.databasePath) != guard::kOk ||
      guard::StorageEngine::CreateDBFile(system.databasePath) != guard::kOk ||
      guard::dbHnd().OpenDBFile(system.databasePath) != guard::kOk ||
      guard::admin::CreateEncryptKey(system.databaseKey, nullptr) != guard::kOk) {
    std::abort();
  }
  {
    Session session;
    Store(system, *UserWithKeyOf(kLocalAdministrator, FixedUserNamed("FUZZ1024"), guard::kAdministrator), session);
    Store(system, *UserWithKeyOf("FUZZ800", FixedUserNamed("FUZZ800"), guard::kLocalUser), session);
    Register(system, *UserWithKeyOf(kOtherAdministrator, FixedUserNamed(kOtherAdministrator), guard::kForeignUser),
             session);
    Register(system, *UserWithKeyOf("FUZZ768", FixedUserNamed("FUZZ768"), guard::kForeignUser), session);
  }
  if (guard::AddForeignAdmin(kOtherAdministrator) != guard::kOk) std::abort();
  for (const char* id : {kLocalAdministrator, "FUZZ800", kOtherAdministrator}) system.kept[id] = StoredRecord(id);
  system.database = guard::fuzz::ReadFile(system.databasePath);
  g_databaseWritten = false;
  system.administrators = guard::fuzz::ReadFile(guard::fuzz::PrivatePath(guard::kForeignAdminsFile));
  return system;
}

// Puts back what the input may have changed: the database when it was
// written, the administrators' list after an import.
void RestoreSystem(const System& system, bool imported) {
  if (imported) guard::fuzz::WriteFile(guard::fuzz::PrivatePath(guard::kForeignAdminsFile), system.administrators);
  if (!g_databaseWritten) return;
  guard::dbHnd().CloseDBFile();
  guard::fuzz::WriteFile(system.databasePath, system.database);
  if (guard::dbHnd().OpenDBFile(system.databasePath) != guard::kOk) std::abort();
  guard::DropRecordCache();
  g_databaseWritten = false;
}

bool SameRecord(const guard::CLN_REC& a, const guard::CLN_REC& b) {
  return a.recLen == b.recLen && std::memcmp(a.recBuf, b.recBuf, sizeof a.recBuf) == 0;
}

void CheckKept(const System& system, bool administratorMayChange) {
  for (const auto& [id, rec] : system.kept) {
    if (id == kOtherAdministrator && administratorMayChange) continue;
    if (!SameRecord(StoredRecord(id), rec)) std::abort();
  }
}

// The users of the message's payload, each as the last string naming it.
std::map<std::string, std::unique_ptr<UREC>> PayloadUsers(int32_t appID, guard::Bytes msg) {
  std::vector<uint8_t> payload(msg.size());
  long length = static_cast<long>(payload.size());
  long reuse = 0;
  if (AnalyzeMsg(appID, nullptr, nullptr, msg.data(), static_cast<long>(msg.size()), payload.data(), &length, nullptr,
                 &reuse, nullptr, 0, nullptr, nullptr) != guard::kOk) {
    std::abort();
  }
  std::map<std::string, std::unique_ptr<UREC>> users;
  for (guard::Bytes rest = guard::Bytes(payload).first(static_cast<size_t>(length)); !rest.empty();) {
    auto user = std::make_unique<UREC>();
    size_t used = 0;
    if (guard::ConvStrToUrec(*user, rest, used) != guard::kOk) std::abort();
    rest = rest.subspan(used);
    users[std::string(guard::UserIdOf(*user))] = std::move(user);
  }
  return users;
}

void CheckRegistered(const System& system, int32_t appID, guard::Bytes msg) {
  Session session;
  for (const auto& [id, sent] : PayloadUsers(appID, msg)) {
    auto stored = std::make_unique<UREC>();
    if (guard::UniqueUserID(KeyOf(id), *stored, system.databaseKey, session.handle()) != guard::kOk ||
        stored->uType != guard::kForeignUser || stored->publ_klen != sent->publ_klen ||
        std::memcmp(stored->publ_key, sent->publ_key, sizeof stored->publ_key) != 0) {
      std::abort();
    }
  }
}

bool IsUnsigned(int32_t appID, guard::Bytes msg) {
  TRAILER trailer;
  return GetTrailer(appID, msg.data(), static_cast<long>(msg.size()), &trailer) == guard::kOk &&
         trailer.type == guard::kTypeNoAction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const System system = Prepare();
  if (size == 0) return 0;
  guard::fuzz::EmptyLog();
  const bool importing = (data[0] & 1) != 0;
  const int32_t appID = importing ? guard::kAnchorAppl : guard::kAnchorNode;
  const guard::Bytes msg(data + 1, size - 1);
  if (importing && lseek(STDIN_FILENO, 0, SEEK_SET) != 0) std::abort();
  const int rc = guard::RegisterFromMsg(appID, msg.data(), static_cast<long>(msg.size()),
                                        importing ? guard::Registration::kImportAction : guard::Registration::kReceived);
  CheckKept(system, importing && IsUnsigned(appID, msg));
  if (rc == guard::kOk) CheckRegistered(system, appID, msg);
  RestoreSystem(system, importing);
  return 0;
}
