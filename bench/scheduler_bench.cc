// Scheduler throughput and hand-over latency on a fresh SQLite file.
//
// Throughput: `jobs` jobs pre-enqueued, the scheduler (polling mode) with a pool that answers
// success at once (no Python): claim batch 1 and 32, beside raw SQLite doing one claim
// UPDATE ... RETURNING and one completion transaction per job, in the same run.
// Latency: enqueue to hand-over (p50, p99) in push mode beside polling mode, one job at a time
// at random gaps.
//
// Usage: korvel_bench_scheduler [jobs] [latency samples] [directory]
//        (defaults: 20000, 200, the system temp dir)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "core/clock/clock.h"
#include "core/scheduler/completion.h"
#include "core/scheduler/loop.h"
#include "core/storage/storage.h"

namespace {

using namespace korvel;
using bench::fail;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Opens a new SQLite storage under `dir` and loads `prefill` jobs in batches of at most 1,000:
// 2,500 jobs go in as 1,000, 1,000 and 500. A `prefill` of 0 skips the loop and leaves the file
// without jobs.
storage::Storage fresh(const fs::path& dir, const std::string& name, int prefill) {
  auto s = storage::open_sqlite((dir / name).string(), true);
  if (!s.ok()) fail("open " + name, s.error());
  for (int start = 0; start < prefill; start += 1000) {
    // The batch is copies of one request, so its jobs share one `scheduled_at` and are already due
    // when a run starts.
    std::vector<NewJob> batch(static_cast<size_t>(std::min(1000, prefill - start)), bench::request(7));
    if (auto r = storage::enqueue_batch(*s, std::move(batch)); !r.ok()) fail("enqueue_batch", r.error());
  }
  return std::move(s).value();
}

void report(const std::string& what, int n, double secs) {
  std::printf("%-52s %7d jobs %8.3f s %10.0f jobs/s\n", what.c_str(), n, secs, n / secs);
}

// A pool that answers success at once: it takes every job queued, completes them in one batch, and
// calls `on_job` with each job's id first.
std::function<void()> instant_pool(std::shared_ptr<scheduler::SchedulerState> state, scheduler::JobReceiver& rx,
                                   std::function<void(const std::string&)> on_job) {
  // `rx` is captured by reference, so the receiver must outlive the returned function; `state` is
  // kept alive by the shared pointer.
  return [state, &rx, on_job] {
    while (auto job = rx.recv()) {
      std::vector<scheduler::JobResult> results;
      // The job from `recv` opens the batch and `try_recv` adds what is already queued, so the
      // batch size follows how far the pool lags behind the scheduler.
      for (std::optional<Job> j = std::move(job); j; j = rx.try_recv()) {
        // Called before the completion is written, so the times `latencies` records leave out the
        // completion's database work.
        if (on_job) on_job(j->id);
        results.push_back(scheduler::JobSuccess{j->id, j->task_name, std::nullopt, 1});
      }
      for (auto& outcome : scheduler::complete_batch(*state, results)) {
        if (!outcome.ok()) fail("complete_batch", outcome.error());
      }
    }
  };
}

// The scheduler gets its own clone of the backend, which lets the caller go on enqueueing through
// `s`. The claim owner is set here, before the loop starts.
std::shared_ptr<scheduler::SchedulerState> make_state(const storage::Storage& s, uint64_t batch) {
  scheduler::SchedulerConfig config;
  config.batch_size = batch;
  config.max_in_flight = 64;
  auto state = scheduler::scheduler_new(storage::clone_backend(s), {"default"}, config, std::nullopt);
  state->claim_owner = "bench-worker";
  return state;
}

// Seconds the scheduler takes to work through `n` prefilled jobs. Opening and filling the database
// happen before the clock starts. The loop runs on the calling thread, and the callback of the nth
// job is what tells it to stop, so `n` must be at least 1.
double scheduler_run(const fs::path& dir, int n, uint64_t batch) {
  // The batch size is part of the file name, so the runs for 1 and 32 each get their own database.
  storage::Storage s = fresh(dir, "sched-" + std::to_string(batch) + ".db", n);
  auto state = make_state(s, batch);
  auto [tx, rx] = scheduler::make_job_channel(32);
  std::atomic<int> done{0};
  auto pool = instant_pool(state, rx, [&](const std::string&) {
    // `fetch_add` returns the count before this job, so with n = 20000 the job that reads 19999
    // sends the stop signal.
    if (done.fetch_add(1) + 1 == n) state->shutdown_notify.notify_one();
  });
  const auto t0 = Clock::now();
  scheduler::scheduler_thread_task(false, state, std::move(tx), pool, scheduler::default_loop_steps());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The baseline: the same prefilled table worked through on one pooled connection, with two
// transactions per job, the claim committing by itself and the completion inside an explicit BEGIN
// and COMMIT.
double raw_run(const fs::path& dir, int n) {
  storage::Storage s = fresh(dir, "raw.db", n);
  auto conn = std::get<storage::SqliteBackend>(s.backend).pool->get();
  if (!conn.ok()) fail("checkout", conn.error());
  sql::SqliteConnection& c = **conn;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const int64_t now = clock::now_ms();
    // `?1` serves both as the start time and as the due limit, so two bound values fill the three
    // places. Due jobs go by highest priority, then earliest schedule, then id.
    auto claim = c.prepare_cached(
        "UPDATE jobs SET status = 1, started_at = ?1 WHERE id = (SELECT id FROM jobs WHERE queue = ?2 AND "
        "status = 0 AND scheduled_at <= ?1 ORDER BY priority DESC, scheduled_at, id LIMIT 1) RETURNING id");
    if (!claim.ok()) fail("prepare claim", claim.error());
    const sql::BindValue claim_args[] = {sql::BindValue::i64(now), sql::BindValue::text("default")};
    if (auto b = claim->bind_all(claim_args); !b.ok()) fail("bind", b.error());
    auto row = claim->step();
    // The table was filled with exactly `n` jobs and each pass claims one, so a step without a row
    // is treated as a failure, not as the end of the work.
    if (!row.ok() || !*row) fail("claim", row.ok() ? CoreError::other("no job left") : row.error());
    // The id is copied out before the reset, which ends access to the row. The reset also finishes
    // the claim's own transaction, keeping it apart from the completion that follows.
    const std::string id = claim->read_text(0);
    claim->reset();
    if (auto b = c.execute("BEGIN IMMEDIATE"); !b.ok()) fail("begin", b.error());
    auto complete = c.prepare_cached("UPDATE jobs SET status = 2, completed_at = ?1 WHERE id = ?2");
    if (!complete.ok()) fail("prepare complete", complete.error());
    const sql::BindValue complete_args[] = {sql::BindValue::i64(clock::now_ms()), sql::BindValue::text(id)};
    if (auto b = complete->bind_all(complete_args); !b.ok()) fail("bind", b.error());
    if (auto r = complete->run(); !r.ok()) fail("complete", r.error());
    if (auto e = c.execute("COMMIT"); !e.ok()) fail("commit", e.error());
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Enqueue-to-hand-over latencies in microseconds, sorted.
std::vector<double> latencies(const fs::path& dir, bool push, int samples) {
  // Both modes start without jobs, so each sample measures one job arriving at an idle scheduler.
  storage::Storage s = fresh(dir, push ? "push.db" : "poll.db", 0);
  auto state = make_state(s, 1);
  auto [tx, rx] = scheduler::make_job_channel(32);
  std::mutex mu;  // guards received
  std::condition_variable cv;
  std::unordered_map<std::string, Clock::time_point> received;
  auto pool = instant_pool(state, rx, [&](const std::string& id) {
    std::lock_guard lk(mu);
    received.emplace(id, Clock::now());
    cv.notify_all();
  });
  // The lambda is mutable so that the sender can be moved on into the loop. It holds the other
  // locals by reference, so the thread must be joined before this function returns.
  std::thread worker([&, sender = std::move(tx)]() mutable {
    scheduler::scheduler_thread_task(push, state, std::move(sender), pool, scheduler::default_loop_steps());
  });
  // The fixed seed gives push and polling mode the same sequence of gaps.
  std::mt19937 rng(42);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng)));
    // Taken before the enqueue, so the latency includes the time the insert itself takes.
    const auto t0 = Clock::now();
    auto jobs = storage::enqueue(s, {bench::request(7)});
    if (!jobs.ok()) fail("enqueue", jobs.error());
    const std::string id = jobs->front().id;
    std::unique_lock lk(mu);
    // The job may be handed over before `enqueue` has even returned its id. The predicate checks
    // the map first, so a notification sent before this wait is not lost.
    cv.wait(lk, [&] { return received.contains(id); });
    out.push_back(std::chrono::duration<double, std::micro>(received[id] - t0).count());
  }
  state->shutdown_notify.notify_one();
  worker.join();
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the element at index p * size, rounded down and capped at the last: with 200 samples, p50
// reads index 100 and p99 index 198. The input must be sorted and not empty.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  // The process id keeps the files of benchmarks running side by side apart.
  const fs::path dir = base / ("korvel-sched-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  report("scheduler, claim batch 1 (polling mode)", n, scheduler_run(dir, n, 1));
  report("scheduler, claim batch 32 (polling mode)", n, scheduler_run(dir, n, 32));
  report("raw SQLite, claim UPDATE + completion txn per job", n, raw_run(dir, n));
  for (bool push : {true, false}) {
    auto l = latencies(dir, push, samples);
    std::printf("%-52s p50 %9.0f us   p99 %9.0f us   (%d jobs)\n",
                push ? "enqueue to hand-over, push mode" : "enqueue to hand-over, polling mode", percentile(l, 0.5),
                percentile(l, 0.99), samples);
  }

  // With an error code passed in, a failed cleanup does not throw, and the results already printed
  // stand.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
