// PostgreSQL throughput through the storage facade, each figure on a fresh schema of one server:
// `enqueue` one job at a time, `enqueue_batch` in batches of 1,000, and processing (claims of up to
// 32 jobs under FOR UPDATE SKIP LOCKED, each batch completed in one call) of no-op jobs. The psycopg
// baselines of the same work are bench/pg_bench_baseline.py; run both against the same server.
// The processed jobs' table is analyzed after the bulk load, as autovacuum would have done on a
// live server (bench/pg_worker_bench.py says why); pass --cold after the counts to skip it.
//
// Usage: korvel_bench_pg <database url> [enqueue jobs] [processed jobs] [--cold]   (defaults: 10000, 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "core/clock/clock.h"
#include "core/storage/handle.h"
#include "core/storage/storage.h"

namespace {

using namespace korvel;
using bench::fail;
using bench::request;
using bench::timed;

storage::Storage fresh(const std::string& url, const std::string& name) {
  const std::string schema = "bench_" + name + "_" + std::to_string(::getpid());
  auto s = storage::open_postgres(url, schema, 4, true);
  if (!s.ok()) fail("open " + schema, s.error());
  return std::move(s).value();
}

void report(const char* what, int n, double seconds) {
  std::printf("%-34s %8d jobs %8.3f s %10.0f jobs/s\n", what, n, seconds, n / seconds);
}

void enqueue_batches(const storage::Storage& s, int n) {
  for (int start = 0; start < n; start += 1000) {
    std::vector<NewJob> batch;
    for (int i = start; i < std::min(n, start + 1000); ++i) batch.push_back(request(i));
    auto r = storage::enqueue_batch(s, std::move(batch));
    if (!r.ok()) fail("enqueue_batch", r.error());
  }
}

// ANALYZE of the storage's jobs table.
void analyze(const storage::Storage& s) {
  auto conn = std::get<storage::PostgresBackend>(s.backend).sql().checkout();
  if (!conn.ok()) fail("checkout", conn.error());
  Status done = (*conn)->execute_text("ANALYZE jobs");
  if (!done.ok()) fail("analyze", done.error());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <database url> [enqueue jobs] [processed jobs]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int enqueues = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int processed = argc > 3 ? std::atoi(argv[3]) : 20000;
  const bool cold = std::string_view(argv[argc - 1]) == "--cold";

  storage::Storage singles = fresh(url, "single");
  report("enqueue, one per call", enqueues, timed([&] {
           for (int i = 0; i < enqueues; ++i) {
             auto r = storage::enqueue(singles, {request(i)});
             if (!r.ok()) fail("enqueue", r.error());
           }
         }));

  storage::Storage batches = fresh(url, "batch");
  report("enqueue_batch, 1000 per call", enqueues, timed([&] { enqueue_batches(batches, enqueues); }));

  storage::Storage work = fresh(url, "work");
  enqueue_batches(work, processed);
  if (!cold) analyze(work);
  int done = 0;
  report(cold ? "claim 32 + complete (cold)" : "claim 32 + complete, no-op jobs", processed, timed([&] {
           while (done < processed) {
             auto got = storage::claim_job(work, {"default"}, clock::now_ms(), std::nullopt, 32, {});
             if (!got.ok()) fail("claim_job", got.error());
             if (got->claimed.empty()) break;
             std::vector<CompletedJob> completions;
             for (const Job& j : got->claimed) completions.push_back(CompletedJob{j.id, j.task_name, std::nullopt, 0});
             auto c = storage::complete_job(work, completions, std::nullopt);
             if (!c.ok()) fail("complete_job", c.error());
             done += static_cast<int>(got->claimed.size());
           }
         }));
  return 0;
}
