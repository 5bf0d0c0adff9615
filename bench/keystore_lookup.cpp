// Public-key lookups against a key server in a private data directory, at
// 10 to 100 000 users: over the socket from a thread without data area (so
// without record cache), the server's CPU time per lookup beside an echo
// server's per round trip of the same sizes (a lookup's request and reply,
// on one kept connection), each server driven alone in blocks of about a
// second, taking turns; the first
// lookup of a thread with a data area (connection and database key
// included), beside the record decryption it performs; a user's first
// lookup on an application thread through PLR_GetKey, with its client CPU
// time, beside the same decryption; many clients at
// once; one client while 200 other connections are open, idle or stalled in
// mid-frame; and from a warm record cache, as a rate alone, and at 100 000
// users against 10, two threads taking turns.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "area/data_area.h"
#include "guard_api.h"
#include "bench/crypto_pair.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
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
    // On the disk before anything is timed: the write-back of some 280 MB
    // would otherwise fall into the timings that follow.
    if (const int fd = open((dir_ / "PLRS.USR").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      fsync(fd);
      close(fd);
    }
    StartServer();
  }

  // Stopped by its pid: at exit the client's per-thread state may be gone.
  ~Database() {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }

  void Use() const { setenv("PLRSDIR", dir_.c_str(), 1); }
  long users() const { return users_; }
  pid_t server() const { return server_; }
  std::string socket() const { return (dir_ / "plr.keyhost").string(); }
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

// A server that answers each framed request with a frame of a lookup
// reply's size, and nothing else: the floor of a round trip's cost.
class EchoServer {
 public:
  explicit EchoServer(const std::filesystem::path& dir) : path_((dir / "echo.sock").string()) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    unlink(path_.c_str());  // an earlier run's
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 8);
    pid_ = fork();
    if (pid_ == 0) Serve(listener);
    close(listener);
    client_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~EchoServer() {
    close(client_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    unlink(path_.c_str());
  }
  pid_t pid() const { return pid_; }

  // One round trip of a lookup's sizes; 0 when the whole reply came back.
  int RoundTrip() {
    uint8_t request[4 + guard::kDbReqSize] = {0, 0, 0, guard::kDbReqSize};
    uint8_t reply[4 + guard::kDbRplySize];
    return send(client_, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
                   ReadAll(client_, reply, sizeof reply)
               ? 0
               : 1;
  }

 private:
  static bool ReadAll(int sock, uint8_t* buffer, size_t length) {
    for (size_t done = 0; done < length;) {
      const ssize_t n = recv(sock, buffer + done, length - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  [[noreturn]] static void Serve(int listener) {
    for (;;) {
      const int sock = accept(listener, nullptr, nullptr);
      if (sock < 0) _exit(0);
      uint8_t request[4 + guard::kDbReqSize];
      uint8_t reply[4 + guard::kDbRplySize] = {0, 0, guard::kDbRplySize >> 8, guard::kDbRplySize & 0xFF};
      while (ReadAll(sock, request, sizeof request) &&
             send(sock, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply)) {
      }
      close(sock);
    }
  }

  std::string path_;
  pid_t pid_ = -1;
  int client_ = -1;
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

// The CPU time the server has used so far, from the scheduler's account.
double ServerCpuSeconds(pid_t server) {
  std::ifstream stat("/proc/" + std::to_string(server) + "/schedstat");
  double nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds / 1e9;
}

// Lookups per second of server CPU, and the CPU time of one.
void ReportServerCpu(benchmark::State& state, double lookups, double cpu_seconds) {
  state.counters["server_cpu_us"] = lookups > 0 ? cpu_seconds * 1e6 / lookups : 0;
  state.counters["per_server_cpu_s"] = cpu_seconds > 0 ? lookups / cpu_seconds : 0;
}

// How long one side is driven at its turn, and before the turns begin, so
// that both servers, the connections and the caches are warm.
constexpr std::chrono::duration<double> kBlock = std::chrono::seconds(1);
constexpr std::chrono::duration<double> kWarmUp = std::chrono::milliseconds(300);

// Runs `operation` again and again for about `block`; how many ran, or -1
// when one failed.
template <typename Operation>
long DriveBlock(Operation& operation, std::chrono::duration<double> block) {
  const auto end = std::chrono::steady_clock::now() + block;
  long done = 0;
  do {
    for (int n = 0; n < 64; ++n, ++done) {
      if (operation() != 0) return -1;
    }
  } while (std::chrono::steady_clock::now() < end);
  return done;
}

// The median of a case's figures of each turn as `name`, and their range
// as `name`_min and `name`_max.
void ReportSpread(benchmark::State& state, const std::string& name, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  state.counters[name] = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  state.counters[name + "_min"] = values.front();
  state.counters[name + "_max"] = values.back();
}

// The echo server answers a round trip with nothing but the system calls it
// takes, so its CPU time per round trip is the floor of any server's. The
// key server's CPU per uncached lookup is held to 1.5 times it: a ratio of
// two thirds.
constexpr double kEchoRatioGoal = 2.0 / 3.0;

// Each iteration is one turn of each server, the one that goes first
// changing from turn to turn; the ratio is of the echo server's CPU time
// per round trip to the key server's per lookup (1.0: a key server that
// does nothing but answer), its median and range over the turns.
void ServerAgainstEcho(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  EchoServer echo(std::filesystem::path(db.socket()).parent_path());
  std::mt19937 rng(1);
  std::vector<double> server_us, echo_us, ratios;
  const auto cpuPerOperation = [&](auto& operation, pid_t server, double& us) {
    const double before = ServerCpuSeconds(server);
    const long done = DriveBlock(operation, kBlock);
    us = done > 0 ? (ServerCpuSeconds(server) - before) * 1e6 / static_cast<double>(done) : 0;
    return done > 0;
  };
  // A thread of its own: it has no data area, so nothing is cached.
  std::thread([&] {
    auto lookup = [&] { return Lookup(UserId(static_cast<long>(rng() % db.users()))); };
    auto roundTrip = [&] { return echo.RoundTrip(); };
    if (DriveBlock(lookup, kWarmUp) < 0 || DriveBlock(roundTrip, kWarmUp) < 0) state.SkipWithError("warming failed");
    bool serverFirst = true;
    for (auto _ : state) {
      if (state.error_occurred()) break;
      double server = 0, echoed = 0;
      const auto start = std::chrono::steady_clock::now();
      bool ok = serverFirst ? cpuPerOperation(lookup, db.server(), server) : true;
      ok = ok && cpuPerOperation(roundTrip, echo.pid(), echoed);
      if (!serverFirst) ok = ok && cpuPerOperation(lookup, db.server(), server);
      serverFirst = !serverFirst;
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!ok || server <= 0) {
        state.SkipWithError("a lookup or a round trip failed");
        break;
      }
      server_us.push_back(server);
      echo_us.push_back(echoed);
      ratios.push_back(echoed / server);
    }
  }).join();
  ReportSpread(state, "server_cpu_us", server_us);
  ReportSpread(state, "echo_cpu_us", echo_us);
  ReportSpread(state, "ratio", ratios);
  if (state.counters.count("server_cpu_us") != 0) {
    state.counters["per_server_cpu_s"] = 1e6 / state.counters["server_cpu_us"];
    state.counters["echo_per_server_cpu_s"] = 1e6 / state.counters["echo_cpu_us"];
  }
  state.counters["goal"] = kEchoRatioGoal;
}

// Each iteration a new thread makes its data area and looks one user up:
// the connection, the database key and the record, from nothing.
void FirstLookupWithDataArea(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  long i = 0;
  guard::bench::TimePair(
      state,
      [&] {
        int status = 0;
        std::thread([&] {
          PPLRDAT area = nullptr;
          SetStaticArea(&area, 0);
          status = Lookup(UserId(i = (i + 1) % db.users()));
          DeleteThreadStorage();
        }).join();
        return status;
      },
      [&] { return DecryptOne(db, i); });
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// On an application thread whose connection and database key are already
// there, PLR_GetKey of users it has not looked up before: each lookup
// fetches the user's record from the server and keeps it in the thread's
// record cache. The client's CPU time per lookup is held to 25 us. Beside
// it, the floor of any first lookup: one round trip of a lookup's sizes to
// the echo server, with the client's CPU time of the same thread.
void FirstLookupThroughApi(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  EchoServer echo(std::filesystem::path(db.socket()).parent_path());
  double cpu = 0, echo_cpu = 0;
  std::thread([&] {
    PLR_APICONTEXT context{};
    if (PLR_CreateAPIContext(&context) != 0) {
      state.SkipWithError("no API context");
      return;
    }
    unsigned char key[PLR_PUBLIC_KEY_CAPACITY];
    const auto getKey = [&](long i) {
      int length = sizeof key;
      return PLR_GetKey(UserId(i).c_str(), key, &length);
    };
    const long last = db.users() - 1;
    getKey(last);  // the connection and the database key
    long next = 0;
    const auto timedCpu = [](double& total, auto&& call) {
      const double before = ThreadCpuSeconds();
      const int status = call();
      total += ThreadCpuSeconds() - before;
      return status;
    };
    guard::bench::TimePair(
        state,
        [&] {
          if (next == last) state.SkipWithError("every user was looked up");
          return timedCpu(cpu, [&] { return getKey(next++); });
        },
        [&] { return timedCpu(echo_cpu, [&] { return echo.RoundTrip(); }); });
    PLR_DestroyAPIContext(&context);
  }).join();
  const auto lookups = static_cast<double>(state.iterations());
  state.counters["client_cpu_us"] = lookups > 0 ? cpu * 1e6 / lookups : 0;
  state.counters["echo_client_cpu_us"] = lookups > 0 ? echo_cpu * 1e6 / lookups : 0;
  // The floor's share of a first lookup's client CPU (1.0: nothing but the
  // round trip).
  state.counters["client_cpu_ratio"] = cpu > 0 ? echo_cpu / cpu : 0;
  state.counters["limit_client_cpu_us"] = 25;
}

// range(1) client threads without data area, each looking up 500 users per
// iteration, all at once.
void ManyClients(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  const auto clients = static_cast<int>(state.range(1));
  constexpr int kPerClient = 500;
  double lookups = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu_before = ServerCpuSeconds(db.server());
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 rng(static_cast<unsigned>(c));
        for (int n = 0; n < kPerClient; ++n) {
          if (Lookup(UserId(static_cast<long>(rng() % db.users()))) != 0) ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += ServerCpuSeconds(db.server()) - cpu_before;
    lookups += clients * kPerClient;
    if (failures != 0) state.SkipWithError("a lookup failed");
  }
  state.counters["per_s"] = benchmark::Counter(lookups, benchmark::Counter::kIsRate);
  ReportServerCpu(state, lookups, cpu);
  // Many clients at once: the server's CPU per lookup held to what one
  // client got before, twice over.
  state.counters["goal_per_server_cpu_s"] = 30000;
}

// A raw connection to the server that either rests or has sent half of a
// frame's length and stalls.
int OpenConnection(const std::string& path, bool stalled) {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return -1;
  }
  const uint8_t half[2] = {0, 0};
  if (stalled && send(sock, half, sizeof half, MSG_NOSIGNAL) != 2) {
    close(sock);
    return -1;
  }
  return sock;
}

// One client's lookups while 100 idle and 100 stalled connections are open
// (the server ends the stalled ones after its frame deadline of 5 s, so the
// measurement stays well inside that). The slowest lookup is held to 10 ms;
// the 99th percentile shows whether the slowest is a lone outlier.
void LookupBesideOpenConnections(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  std::mt19937 rng(3);
  std::vector<double> times;
  std::thread([&] {
    Lookup(UserId(0));  // the thread's connection and database key
    std::vector<int> others;
    for (int n = 0; n < 200; ++n) others.push_back(OpenConnection(db.socket(), n % 2 == 1));
    if (std::count(others.begin(), others.end(), -1) != 0) state.SkipWithError("a connection was refused");
    long i = 0;
    guard::bench::TimePair(
        state,
        [&] {
          const auto start = std::chrono::steady_clock::now();
          const int status = Lookup(UserId(i = static_cast<long>(rng() % db.users())));
          times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          return status;
        },
        [&] { return DecryptOne(db, i); });
    for (int sock : others) close(sock);
  }).join();
  std::sort(times.begin(), times.end());
  state.counters["slowest_ms"] = times.empty() ? 0 : times.back() * 1e3;
  state.counters["p99_ms"] = times.empty() ? 0 : times[times.size() * 99 / 100] * 1e3;
  state.counters["limit_slowest_ms"] = 10;
}

// Lookups from a record cache that every user's first lookup filled before
// the timing starts, as a rate alone: no raw operation does what a
// cached lookup does. Held to 200 000 per second.
void CacheLookup(benchmark::State& state) {
  Database& db = DatabaseOf(state.range(0));
  PPLRDAT area = nullptr;
  SetStaticArea(&area, 0);
  for (long i = 0; i < db.users(); ++i) {
    if (Lookup(UserId(i)) != 0) state.SkipWithError("a cached user was not found");
  }
  std::mt19937 rng(2);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto one = std::chrono::steady_clock::now();
    if (Lookup(UserId(static_cast<long>(rng() % db.users()))) != 0) state.SkipWithError("a cached lookup failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - one).count());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_s"] = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  state.counters["goal_per_s"] = 200000;
  DeleteThreadStorage();
}

// A thread that runs the jobs it is given one at a time while the caller
// waits: what it keeps (its data area and record cache) lasts from job to
// job.
class Worker {
 public:
  Worker() : thread_([this] { Serve(); }) {}
  ~Worker() {
    Run({});  // no job: the thread ends
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(job);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (bool more = true; more;) {
      changed_.wait(lock, [this] { return pending_; });
      more = static_cast<bool>(job_);
      if (more) job_();
      pending_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread thread_;
};

// Cached lookups at 100 000 users against 10: two threads, each with a data
// area whose record cache the first lookup of every user of its database
// filled, take turns of about a second; each turn gives the quotient of
// the two rates, its median and range over the turns held to 1.5.
void CacheLookupSlowdown(benchmark::State& state) {
  struct Side {
    Database* db = nullptr;
    Worker worker;
    double rate = 0;
  };
  Side few, many;
  for (auto [side, users] : {std::pair{&few, 10L}, std::pair{&many, 100000L}}) {
    Side& s = *side;
    s.db = &DatabaseOf(users);
    s.worker.Run([&] {
      PPLRDAT area = nullptr;
      SetStaticArea(&area, 0);
      for (long i = 0; i < s.db->users(); ++i) {
        if (Lookup(UserId(i)) != 0) state.SkipWithError("a cached user was not found");
      }
    });
  }
  const auto turn = [&](Side& s) {
    s.worker.Run([&] {
      std::mt19937 rng(2);
      auto cached = [&] { return Lookup(UserId(static_cast<long>(rng() % s.db->users()))); };
      const auto start = std::chrono::steady_clock::now();
      const long done = DriveBlock(cached, kBlock);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      s.rate = done > 0 ? static_cast<double>(done) / seconds : 0;
    });
    return s.rate > 0;
  };
  std::vector<double> slowdowns, fewRates, manyRates;
  bool fewFirst = true;
  if (!turn(few) || !turn(many)) state.SkipWithError("a cached lookup failed");  // warm
  for (auto _ : state) {
    if (state.error_occurred()) break;
    const auto start = std::chrono::steady_clock::now();
    bool ok = fewFirst ? turn(few) : true;
    ok = ok && turn(many);
    if (!fewFirst) ok = ok && turn(few);
    fewFirst = !fewFirst;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("a cached lookup failed");
      break;
    }
    fewRates.push_back(few.rate);
    manyRates.push_back(many.rate);
    slowdowns.push_back(few.rate / many.rate);
  }
  for (Side* s : {&few, &many}) s->worker.Run([] { DeleteThreadStorage(); });
  ReportSpread(state, "per_s", manyRates);
  ReportSpread(state, "few_per_s", fewRates);
  ReportSpread(state, "slowdown", slowdowns);
  state.counters["limit_slowdown"] = 1.5;
}

BENCHMARK(ServerAgainstEcho)->ArgName("users")->Arg(10)->Arg(100000)->Iterations(5)->UseManualTime();
BENCHMARK(FirstLookupWithDataArea)->ArgName("users")->Arg(10)->UseManualTime();
BENCHMARK(FirstLookupThroughApi)->ArgName("users")->Arg(100000)->Iterations(40000)->UseManualTime();
BENCHMARK(ManyClients)->ArgNames({"users", "clients"})->Args({10000, 8})->Args({10000, 64})->Iterations(3)->UseManualTime();
BENCHMARK(LookupBesideOpenConnections)->ArgName("users")->Arg(10000)->Iterations(2000)->UseManualTime();
BENCHMARK(CacheLookup)->ArgName("users")->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(CacheLookupSlowdown)->Iterations(5)->UseManualTime();

}  // namespace
