// The embedded queue manager's speed on the wall clock (it waits on the
// disk): persistent put and get on one queue manager, and messages moved
// through a sender/receiver channel without exits; each alternating with the
// raw SQLite work it rests on (an insert, durable for a persistent message,
// and a delete of a row of the same size), as a ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_mq.h"
#include "bench/crypto_pair.h"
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

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One insert and one delete of a row per operation, straight on SQLite with
// the journal and syncing the store uses: a persistent message's insert
// reaches the disk before it returns, removals and non-persistent inserts
// are safe against a killed process only.
class RawSqlite {
 public:
  RawSqlite(const std::string& dir, bool durable_insert) : durable_(durable_insert) {
    sqlite3_open((dir + (durable_insert ? "/raw-durable.db" : "/raw.db")).c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS m(id INTEGER PRIMARY KEY AUTOINCREMENT, body BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO m(body) VALUES(?1)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM m WHERE id = (SELECT min(id) FROM m)", -1, &remove_, nullptr);
  }
  ~RawSqlite() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
  }
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  // `count` inserts and deletes; 0, or 1 when SQLite failed.
  int operator()(int count = 1) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
      if (durable_) sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      sqlite3_bind_blob(insert_, 1, body_.data(), static_cast<int>(body_.size()), SQLITE_STATIC);
      ok = ok && sqlite3_step(insert_) == SQLITE_DONE;
      sqlite3_reset(insert_);
      if (durable_) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      ok = ok && sqlite3_step(remove_) == SQLITE_DONE;
      sqlite3_reset(remove_);
    }
    return ok ? 0 : 1;
  }

 private:
  bool durable_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  std::vector<uint8_t> body_ = std::vector<uint8_t>(kBodySize, 'r');
};

// A persistent put and get beside a durable insert and a delete.
void BM_PersistentPutGet(benchmark::State& state) {
  Root root;
  CreateQueueManager("BENCH", {"Q"});
  Connection c("BENCH");
  MQHOBJ q = c.Open("Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  std::vector<char> body(kBodySize, 'm');
  std::vector<char> buffer(kBodySize);
  RawSqlite raw(root.path(), true);
  guard::bench::TimePair(
      state,
      [&] {
        MQMD md = {MQMD_DEFAULT};
        md.Persistence = MQPER_PERSISTENT;
        MQPMO pmo = {MQPMO_DEFAULT};
        MQLONG cc, reason, length;
        MQPUT(c.hconn, q, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &reason);
        MQMD got = {MQMD_DEFAULT};
        MQGMO gmo = {MQGMO_DEFAULT};
        MQGET(c.hconn, q, &got, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc, &reason);
        return reason == MQRC_NONE ? 0 : 1;
      },
      [&] { return raw(); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PersistentPutGet)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChannelMessagesWithoutExits(benchmark::State& state) {
  Root root;
  const int batch = static_cast<int>(state.range(0));
  guard::bench::CreateChannelPair();
  RawSqlite raw(root.path(), false);
  double moved = 0, seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    guard::bench::PutBatch(batch, kBodySize);
    state.ResumeTiming();
    const double before = seconds;
    guard::mq::ChannelResult result = guard::bench::RunChannel(seconds);
    state.SetIterationTime(seconds - before);
    if (!result.ok) state.SkipWithError(result.detail.c_str());
    moved += result.messages;
    const auto start = std::chrono::steady_clock::now();
    if (raw(batch) != 0) state.SkipWithError("the raw SQLite work failed");
    raw_seconds += Since(start);
  }
  // Rates per message: the time of one message on each side, as if each
  // iteration were one.
  const double iterations = static_cast<double>(state.iterations());
  guard::bench::ReportRates(state, moved > 0 ? seconds / moved * iterations : 0, raw_seconds / batch);
  state.SetItemsProcessed(static_cast<int64_t>(moved));
}
BENCHMARK(BM_ChannelMessagesWithoutExits)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
