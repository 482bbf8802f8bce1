// Plans of the PostgreSQL claims after the table filled since its statistics were taken (or since
// it was created), with autovacuum off for it so that only the storage layer's own refresh can
// give the planner statistics. Without them the planner takes a queue's pending jobs for a single
// row: it sorts all of them, or joins all of them by id, to claim the first, so every claim reads
// the whole queue (the plan a connection then keeps for its claims). With them it knows how many
// jobs the queue holds, and once they are many it reads the claim index in order.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/pg_claims.h"
#include "core/storage/control.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

// How the jobs came in: the moments a refresh is due.
struct Case {
  const char* name;
  bool analyzed_empty;      // the table's statistics were taken while it was empty
  size_t batch;             // jobs per enqueue_batch call
  size_t batches;
  bool worker_registers;    // a worker starts after the jobs came in
};

const Case kCases[] = {
    {"LargeBatchOnATableNeverAnalyzed", false, 2000, 1, false},
    {"LargeBatchOnATableAnalyzedEmpty", true, 2000, 1, false},
    {"SmallBatchesThenAWorkerStarts", false, 400, 5, true},
};

// A claim statement prepared under a name, with the literal arguments EXECUTE gives it.
struct Prepared {
  const char* name;
  sql::Statement stmt;
  std::string args;
};

class PgClaimPlans : public ::testing::TestWithParam<Case>, public StorageFixture {
 public:
  void SetUp() override { open_backend(Backend::Postgres); }

  // The plan of EXECUTE `p`, one line per row, planned generic or custom as `mode` says.
  std::vector<std::string> plan(sql::PgConnection& conn, const Prepared& p, const std::string& mode) {
    EXPECT_TRUE(conn.execute("SET plan_cache_mode = " + mode).ok());
    auto got = conn.query_texts("EXPLAIN EXECUTE " + std::string(p.name) + p.args);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : std::vector<std::string>{};
  }
};

// The rows the planner expects from each read of a queue's jobs in `lines` (a scan of the claim
// index or of the whole table): with statistics at least the share `scheduled_at <= $3` leaves of
// the queue (a third when the time is a parameter), without them a handful.
std::vector<int64_t> queue_read_estimates(const std::vector<std::string>& lines) {
  static const std::regex read(R"((using idx_jobs_dequeue|Seq Scan on jobs ).*rows=(\d+))");
  std::vector<int64_t> out;
  std::smatch m;
  for (const std::string& line : lines) {
    if (std::regex_search(line, m, read)) out.push_back(std::stoll(m[2].str()));
  }
  return out;
}

TEST_P(PgClaimPlans, ClaimsArePlannedKnowingHowManyJobsTheQueueHolds) {
  const Case& c = GetParam();
  exec("ALTER TABLE jobs SET (autovacuum_enabled = off)");
  if (c.analyzed_empty) exec("ANALYZE jobs");
  for (size_t b = 0; b < c.batches; ++b) {
    std::vector<NewJob> requests(c.batch, request());
    auto made = storage::enqueue_batch(storage(), std::move(requests));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
  }
  if (c.worker_registers) {
    WorkerRegistration reg;
    reg.worker_id = "w";
    reg.queues = "default";
    reg.threads = 1;
    ASSERT_TRUE(storage::register_worker(storage(), reg).ok());
  }

  const size_t jobs = c.batch * c.batches;
  const int64_t now = clock::now_ms() + 1000;
  auto batch_read = sql::select_jobs_claim_candidates(sql::Dialect::Postgres, "default", JobStatus::Pending, now,
                                                      std::nullopt, false, 256);
  auto one_job = sql::claim_one_job_with_execution("default", now, std::nullopt, false, "w", 7);
  auto several = sql::claim_jobs_with_execution("default", now, std::nullopt, false, "w", 7, 4);
  ASSERT_TRUE(batch_read.ok() && one_job.ok() && several.ok());
  const std::string at = std::to_string(now);
  const std::vector<Prepared> claims = {
      {"batch_candidates", *batch_read, "('default', 0, " + at + ", 256)"},
      {"one_job_claim", *one_job, "('default', 0, " + at + ", 1, 1, 'w', 7)"},
      {"several_jobs_claim", *several, "('default', 0, " + at + ", 4, 1, 'w', 7)"},
  };
  auto conn = pool().checkout();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  sql::PgConnection& pg = *(*conn)->postgres();
  for (const Prepared& p : claims) {
    ASSERT_TRUE(pg.execute("PREPARE " + std::string(p.name) + " AS " + std::string(p.stmt.text())).ok());
    for (const std::string mode : {"force_generic_plan", "force_custom_plan"}) {
      SCOPED_TRACE(std::string(p.name) + ", " + mode);
      const std::vector<std::string> lines = plan(pg, p, mode);
      const std::vector<int64_t> estimates = queue_read_estimates(lines);
      EXPECT_FALSE(estimates.empty()) << ::testing::PrintToString(lines);
      for (int64_t rows : estimates) {
        EXPECT_GE(rows, static_cast<int64_t>(jobs / 4)) << ::testing::PrintToString(lines);
      }
    }
  }
  ASSERT_TRUE(pg.execute("RESET plan_cache_mode; DEALLOCATE batch_candidates; DEALLOCATE one_job_claim; "
                          "DEALLOCATE several_jobs_claim").ok());
}

INSTANTIATE_TEST_SUITE_P(Moments, PgClaimPlans, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::testing
