// Public-key lookups over the socket (a thread without record cache) and
// from the per-thread record cache, at 100, 10 000 and 100 000 users, beside
// the record decryption that every lookup performs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/crypto_pair.h"
#include "core/data_area.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "keystore/record_cache.h"
#include "keystore/records.h"
#include "protect/keymaterial.h"
#include "protect/recordcipher.h"

namespace {

using guard::CLN_REC;
using guard::KEY;
using guard::SRV_REC;
using guard::UREC;

std::string UserId(long i) {
  char id[24];
  std::snprintf(id, sizeof id, "U%06ld", i);
  return id;
}

// A database of `users` users written straight into a file, with a master
// record that holds a fresh database key.
class Database {
 public:
  explicit Database(long users) : users_(users) {
    dir_ = std::filesystem::temp_directory_path() / ("keystore_bench." + std::to_string(getpid()) + "." +
                                                     std::to_string(users));
    std::filesystem::create_directories(dir_);
    uint8_t matrix[guard::kMatrixSize];
    GenerateDESKeyWithRandom(key_, sizeof key_, matrix, sizeof matrix);
    std::ofstream file(dir_ / "PLRS.USR", std::ios::binary);
    uint8_t header[guard::kHeaderSize];
    guard::ByteWriter w(header, sizeof header);
    guard::WriteHeader(w, guard::HEADER{48, 2716, static_cast<int32_t>(users + 1), static_cast<int32_t>(users + 1)});
    file.write(reinterpret_cast<char*>(header), sizeof header);
    WriteSlot(file, guard::MasterKey(), MasterRecord(matrix), 0);
    for (long i = 0; i < users; ++i) {
      KEY key;
      guard::MakeUserKey(UserId(i), key);
      stored_.push_back(Sealed(UserId(i)));
      WriteSlot(file, key, stored_.back(), static_cast<int32_t>(i + 1));
    }
    file.close();
    StartServer();
  }

  ~Database() {
    setenv("PLRSDIR", dir_.c_str(), 1);
    guard::CLN_HND h = 0;
    guard::ShutDownPLRSDB(h);
    waitpid(server_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }

  void Use() const { setenv("PLRSDIR", dir_.c_str(), 1); }
  long users() const { return users_; }
  const uint8_t* key() const { return key_; }
  const CLN_REC& stored(long i) const { return stored_[static_cast<size_t>(i)]; }

 private:
  CLN_REC MasterRecord(const uint8_t matrix[guard::kMatrixSize]) {
    CLN_REC rec{};
    rec.recLen = static_cast<int16_t>(guard::kUserRecordSize);
    std::memcpy(rec.recBuf + guard::kMatrixOffset, matrix, guard::kMatrixSize);
    for (unsigned row = 0, position = 1; row < 16; ++row) {
      position = (position + matrix[16]) % 16;
      rec.recBuf[guard::kRowsOffset + row * 16 + matrix[position] % 16] = key_[position];
    }
    return rec;
  }

  CLN_REC Sealed(const std::string& id) {
    UREC user{};
    std::strcpy(user.user_id, id.c_str());
    user.publ_klen = 140;
    user.uType = guard::kForeignUser;
    uint8_t plain[guard::kUserRecordSize];
    guard::ByteWriter w(plain, sizeof plain);
    guard::WriteUser(w, user);
    CLN_REC rec{};
    long length = sizeof rec.recBuf;
    Encrypt(plain, sizeof plain, key_, rec.recBuf, &length, 128);
    rec.recLen = static_cast<int16_t>(length);
    return rec;
  }

  static void WriteSlot(std::ofstream& file, const KEY& key, const CLN_REC& rec, int32_t recNo) {
    SRV_REC slot{};
    slot.sKey = guard::SRV_KEY{guard::kSlotLive, recNo, key};
    slot.sRec = rec;
    uint8_t bytes[guard::kSlotSize];
    guard::ByteWriter w(bytes, sizeof bytes);
    guard::WriteSlot(w, slot);
    file.write(reinterpret_cast<char*>(bytes), sizeof bytes);
  }

  void StartServer() {
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "keyhost" / "keyhost").string();
    server_ = fork();
    if (server_ == 0) {
      // Its banner would mix with the benchmark's table.
      freopen("/dev/null", "w", stdout);
      setenv("PLRSDIR", dir_.c_str(), 1);
      execl(program.c_str(), "keyhost", static_cast<char*>(nullptr));
      _exit(127);
    }
    while (!std::filesystem::exists(dir_ / "plr.keyhost")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Use();
    guard::CLN_HND h;
    guard::OpenPLRSDB(h);  // waits until the server listens
    guard::ClosePLRSDB(h);
  }

  long users_;
  std::filesystem::path dir_;
  uint8_t key_[16];
  std::vector<CLN_REC> stored_;
  pid_t server_ = -1;
};

Database& DatabaseOf(long users) {
  static std::map<long, std::unique_ptr<Database>> databases;
  auto& db = databases[users];
  if (!db) db = std::make_unique<Database>(users);
  db->Use();
  return *db;
}

int Lookup(const std::string& id) {
  PPUBLICKEYS keys = nullptr;
  int status = GetPublicKey(id.c_str(), &keys);
  std::free(keys);
  return status;
}

// One record decryption under the database key: the library call inside every
// lookup.
int DecryptOne(const Database& db, long i) {
  uint8_t plain[guard::kStoredRecSize + 16];
  long length = sizeof plain;
  const CLN_REC& rec = db.stored(i);
  return Decrypt(rec.recBuf, rec.recLen, db.key(), plain, &length, 128);
}

void SocketLookup(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  std::mt19937 rng(1);
  // A thread of its own: it has no data area, so nothing is cached.
  std::thread([&] {
    long i = 0;
    guard::bench::TimePair(
        state, [&] { return Lookup(UserId(i = static_cast<long>(rng() % db.users()))); },
        [&] { return DecryptOne(db, i); });
  }).join();
}

void CacheLookup(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  PPLRDAT area = nullptr;
  SetStaticArea(&area, 0);
  uint8_t key[16];
  GetRandomKeyIV(key);  // caches the master record
  for (long i = 0; i < db.users(); ++i) guard::SetUserInCache(UserId(i), db.stored(i));
  std::mt19937 rng(2);
  long i = 0;
  guard::bench::TimePair(
      state, [&] { return Lookup(UserId(i = static_cast<long>(rng() % db.users()))); },
      [&] { return DecryptOne(db, i); });
  DeleteThreadStorage();
}

BENCHMARK(SocketLookup)->Arg(100)->Arg(10000)->Arg(100000)->UseManualTime();
BENCHMARK(CacheLookup)->Arg(100)->Arg(10000)->Arg(100000)->UseManualTime();

}  // namespace
