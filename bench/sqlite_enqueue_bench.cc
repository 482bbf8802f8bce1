// Enqueue throughput on a fresh SQLite file: the storage facade one job at a time and in batches
// of 1,000, beside raw inserts of the same rows on one pooled connection (one transaction per job;
// one per batch), all in the same run.
//
// Usage: korvel_bench_sqlite_enqueue [jobs] [directory]   (defaults: 20000, the system temp dir)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "core/clock/clock.h"
#include "core/records/new_job.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/storage.h"
#include "core/sql/connection.h"

namespace {

using namespace korvel;
using bench::fail;
using bench::request;
using bench::timed;
namespace fs = std::filesystem;

constexpr size_t kBatch = 1000;

storage::Storage fresh(const fs::path& dir, const std::string& name) {
  auto s = storage::open_sqlite((dir / name).string(), true);
  if (!s.ok()) fail("open " + name, s.error());
  return std::move(s).value();
}

// Raw inserts of `n` prebuilt rows, `per_txn` rows per transaction, on one connection of the pool.
double raw_inserts(storage::Storage& s, int n, size_t per_txn) {
  std::vector<Job> jobs;
  jobs.reserve(n);
  for (int i = 0; i < n; ++i) jobs.push_back(records::new_job(request(i)));
  auto conn = std::get<storage::SqliteBackend>(s.backend).pool->get();
  if (!conn.ok()) fail("checkout", conn.error());
  return timed([&] {
    for (size_t start = 0; start < jobs.size(); start += per_txn) {
      if (Status b = (*conn)->execute("BEGIN IMMEDIATE"); !b.ok()) fail("begin", b.error());
      for (size_t i = start; i < std::min(jobs.size(), start + per_txn); ++i) {
        auto r = sql::Connection(**conn).execute(sql::insert_into_jobs(sql::Dialect::Sqlite, sql::job_insert_row(jobs[i])));
        if (!r.ok()) fail("insert", r.error());
      }
      if (Status c = (*conn)->execute("COMMIT"); !c.ok()) fail("commit", c.error());
    }
  });
}

void report(const char* what, int n, double secs) {
  std::printf("%-44s %8d jobs %9.3f s %12.0f jobs/s\n", what, n, secs, n / secs);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = base / ("korvel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  {
    storage::Storage s = fresh(dir, "single.db");
    const double secs = timed([&] {
      for (int i = 0; i < n; ++i) {
        auto r = storage::enqueue(s, {request(i)});
        if (!r.ok()) fail("enqueue", r.error());
      }
    });
    report("facade storage::enqueue, one by one", n, secs);
  }
  {
    storage::Storage s = fresh(dir, "raw_single.db");
    report("raw INSERT, one transaction per job", n, raw_inserts(s, n, 1));
  }
  {
    storage::Storage s = fresh(dir, "batch.db");
    const double secs = timed([&] {
      for (int start = 0; start < n; start += static_cast<int>(kBatch)) {
        std::vector<NewJob> batch;
        for (int i = start; i < std::min(n, start + static_cast<int>(kBatch)); ++i) batch.push_back(request(i));
        auto r = storage::enqueue_batch(s, std::move(batch));
        if (!r.ok()) fail("enqueue_batch", r.error());
      }
    });
    report("facade storage::enqueue_batch, 1000 a batch", n, secs);
  }
  {
    storage::Storage s = fresh(dir, "raw_batch.db");
    report("raw INSERT, one transaction per 1000 jobs", n, raw_inserts(s, n, kBatch));
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
