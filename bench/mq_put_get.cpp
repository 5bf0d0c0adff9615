// The embedded queue manager's speed: persistent put and get on one queue
// manager, and messages moved through a sender/receiver channel without
// exits; each beside the raw SQLite work it rests on (a durable insert and
// delete of a row of the same size), as a ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_mq.h"
#include "platform/mq/channel_agent.h"
#include "platform/mq/mqi.h"
#include "platform/mq/names.h"
#include "platform/mq/store.h"

namespace {

using guard::bench::Connection;
using guard::bench::CreateQueueManager;
using guard::bench::Root;
using guard::mq::SetField;

constexpr size_t kBodySize = 1024;

// One insert and one delete of a row per operation, straight on SQLite with
// the journal and syncing the store uses: a persistent message's insert
// reaches the disk before it returns, removals and non-persistent inserts
// are safe against a killed process only.
double RawSqliteOpsPerSecond(const std::string& dir, int ops, bool durable_insert) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + (durable_insert ? "/raw-durable.db" : "/raw.db")).c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE IF NOT EXISTS m(id INTEGER PRIMARY KEY AUTOINCREMENT, body BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(body) VALUES(?1)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM m WHERE id = (SELECT min(id) FROM m)", -1, &remove, nullptr);
  std::vector<uint8_t> body(kBodySize, 'r');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) {
    if (durable_insert) sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (durable_insert) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_step(remove);
    sqlite3_reset(remove);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  return ops / seconds;
}

double RawReference(const std::string& dir, bool durable_insert) {
  return RawSqliteOpsPerSecond(dir, 500, durable_insert);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The operation's rate beside the raw SQLite rate, and their ratio.
void Report(benchmark::State& state, const char* name, double operations, double seconds, const std::string& dir,
            bool durable_insert) {
  double rate = seconds > 0 ? operations / seconds : 0;
  double raw = RawReference(dir, durable_insert);
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  state.counters[name] = rate;
  state.counters["sqlite_insert_delete_per_s"] = raw;
  state.counters["ratio_to_sqlite"] = raw > 0 ? rate / raw : 0;
}

void BM_RawSqliteInsertDelete(benchmark::State& state) {
  Root root;
  for (auto _ : state) benchmark::DoNotOptimize(RawSqliteOpsPerSecond(root.path(), 50, state.range(0) != 0));
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_RawSqliteInsertDelete)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_PersistentPutGet(benchmark::State& state) {
  Root root;
  CreateQueueManager("BENCH", {"Q"});
  Connection c("BENCH");
  MQHOBJ q = c.Open("Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  std::vector<char> body(kBodySize, 'm');
  std::vector<char> buffer(kBodySize);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    MQMD md = {MQMD_DEFAULT};
    md.Persistence = MQPER_PERSISTENT;
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc, reason, length;
    MQPUT(c.hconn, q, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &reason);
    MQMD got = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    MQGET(c.hconn, q, &got, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc, &reason);
    if (reason != MQRC_NONE) state.SkipWithError("put or get failed");
  }
  Report(state, "put_get_per_s", static_cast<double>(state.iterations()), Since(start), root.path(), true);
}
BENCHMARK(BM_PersistentPutGet)->Unit(benchmark::kMicrosecond);

void BM_ChannelMessagesWithoutExits(benchmark::State& state) {
  Root root;
  const int batch = static_cast<int>(state.range(0));
  guard::bench::CreateChannelPair();
  size_t moved = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    guard::bench::PutBatch(batch, kBodySize);
    state.ResumeTiming();
    guard::mq::ChannelResult result = guard::bench::RunChannel(seconds);
    if (!result.ok) state.SkipWithError(result.detail.c_str());
    moved += result.messages;
  }
  Report(state, "messages_per_s", static_cast<double>(moved), seconds, root.path(), false);
}
BENCHMARK(BM_ChannelMessagesWithoutExits)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
