// Old data leaving the storage, on every backend: retention cutoffs and preview, the batched purges, the
// namespace trim of archived jobs, and the bulk archive move of finished jobs.
#include <gtest/gtest.h>

#include <limits>

#include "core/records/job_error.h"
#include "core/records/replay_history.h"
#include "core/records/uuid.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/retention.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sql_common/purge_batch.h"
#include "core/storage/storage.h"
#include "core/retention/windows.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Seeds rows with chosen timestamps straight into the storage, runs a purge, trim, preview or
// archive move, then compares the count it returns with what is left behind. The fixture's helpers
// hide the two layouts: each writes or reads SQL tables when sql_backend() holds and Redis keys
// otherwise, so one test body serves all backends. Most seeds sit around this cutoff: 999 is due,
// while 1000 already counts as inside the window. Where backends differ on purpose, a test
// branches or asks replays_left(). The cutoff arithmetic is tested without any storage.
constexpr int64_t kCutoff = 1000;

// The writers and readers here must agree on key names and columns. A Redis key changed in
// fill_redis or put_history without the same change in history, edges or replays makes the checks
// count nothing, and those that expect 0 would still pass.
class StorageRetention : public testing::StorageBackendTest {
 protected:
  // `n` rows of a history table ("task_logs", "task_metrics", "job_errors") of job `job` stamped
  // `at`, ids "<tag>-<i>".
  void fill(const std::string& table, int n, int64_t at, const std::string& tag, const std::string& job = "job") {
    // Both paths treat a table name other than the two tested ones as job_errors, so a misspelt
    // name lands there instead of failing.
    if (!sql_backend()) return fill_redis(table, n, at, tag, job);
    // One recursive query yields the numbers 1 to n, so 1200 rows cost a single statement. The
    // first number is produced unconditionally, so n must be at least 1.
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
    // An SQL expression, not a finished id: the database appends i per row, so tag "due" gives
    // due-1, due-2 and so on. Repeated fills of one table need different tags, or their ids
    // repeat.
    const std::string id = "'" + tag + "-' || i";
    const std::string t = std::to_string(at);
    const std::string j = "'" + job + "'";
    if (table == "task_logs") {
      exec(rows + "INSERT INTO task_logs (id, job_id, task_name, message, logged_at) SELECT " + id + ", " + j +
           ", 't', 'm', " + t + " FROM n");
    } else if (table == "task_metrics") {
      exec(rows + "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) SELECT " + id +
           ", 't', " + j + ", 1, " + t + " FROM n");
    } else {
      exec(rows + "INSERT INTO job_errors (id, job_id, attempt, error, failed_at) SELECT " + id + ", " + j +
           ", 1, 'e', " + t + " FROM n");
    }
  }

  // The same rows as Redis stores them: each log line and metric a document in its two indexes,
  // each error an entry of the job's error list.
  void fill_redis(const std::string& table, int n, int64_t at, const std::string& tag, const std::string& job) {
    const std::string& k = redis_store().prefix;
    // The commands are collected for all n rows and handed over once after the loop, rather than
    // one call per row.
    redis::Pipeline p;
    for (int i = 1; i <= n; ++i) {
      const std::string id = tag + "-" + std::to_string(i);
      if (table == "task_logs") {
        std::string doc;
        LogEntry{id, job, "t", "info", "m", std::nullopt, at, std::nullopt}.write_json(doc);
        p.add(redis::Command("SET").arg(k + "log:" + id).arg(doc));
        // The timestamp is the score in both sorted sets, which lets rows be selected by age
        // without opening the documents. The document carries the same time, so the two have to
        // stay equal.
        p.add(redis::Command("ZADD").arg(k + "logs:by_job:" + job).arg(at).arg(id));
        p.add(redis::Command("ZADD").arg(k + "logs:all").arg(at).arg(id));
      } else if (table == "task_metrics") {
        // The job id of a metric lives only inside its document: the two indexes below are global
        // and per task. That is why history() has to parse documents to count the metrics of one
        // job.
        p.add(redis::Command("SET").arg(k + "metric:" + id).arg(MetricEntry{id, "t", job, 1, 0, true, at, std::nullopt}.write_json()));
        p.add(redis::Command("ZADD").arg(k + "metrics:all").arg(at).arg(id));
        p.add(redis::Command("ZADD").arg(k + "metrics:by_task:t").arg(at).arg(id));
      } else {
        // An error has no key or time index of its own. Its timestamp is found only in the list
        // entry's JSON.
        p.add(redis::Command("RPUSH").arg(k + "job_errors:" + job).arg(JobError{id, job, 1, "e", at}.write_json()));
      }
    }
    run_redis(p);
  }

  // `n` archived Complete jobs of the namespace completed at `at`, ids "<tag>-<i>".
  void fill_archived(int n, int64_t at, const std::string& ns, const std::string& tag) {
    if (!sql_backend()) {
      // Redis has no generated insert like the SQL below, so the jobs are built in memory and
      // archived in one call with the same ids, queue and completion time.
      std::vector<Job> jobs;
      for (int i = 1; i <= n; ++i) {
        Job j = make_job("q", "t", ns);
        j.id = tag + "-" + std::to_string(i);
        j.status = JobStatus::Complete;
        j.completed_at = at;
        jobs.push_back(std::move(j));
      }
      insert_archived(jobs);
      return;
    }
    // Follows the same number generator as fill(), so n must be at least 1 here too. All rows
    // share one completion time, which leaves the order among them to the code under test.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, "
         "scheduled_at, completed_at, retry_count, max_retries, timeout_ms, cancel_requested, namespace) "
         "SELECT '" + tag + "-' || i, 'q', 't', " + empty_bytes_literal() + ", 2, 0, 1, 1, " + std::to_string(at) +
         ", 0, 0, 0, 0, '" + ns + "' FROM n");
  }

  // Places a job directly in the archive without a live job before it. An empty completed_at is
  // kept as missing, which the tests use for jobs that have no age to compare.
  Job put_archived(const std::string& id, JobStatus status, std::optional<int64_t> completed_at,
                   std::optional<int64_t> result_ttl_ms = std::nullopt, std::optional<std::string> ns = std::nullopt) {
    Job j = make_job("q", "t", std::move(ns));
    j.id = id;
    j.status = status;
    j.completed_at = completed_at;
    j.result_ttl_ms = result_ttl_ms;
    insert_archived(j);
    return j;
  }

  void put_dead(const std::string& id, int64_t failed_at, std::optional<int64_t> result_ttl_ms) {
    DeadJobEntry entry;
    entry.id = id;
    // The original job id is the same for all dead entries; the tests tell them apart by their own
    // id alone.
    entry.original_job_id = "j";
    entry.queue = "q";
    entry.task_name = "t";
    entry.failed_at = failed_at;
    entry.result_ttl_ms = result_ttl_ms;
    insert_dead({entry});
  }

  // What points at an archived job: an error, a log line, a metric, a dependency edge in each
  // direction and a replay record.
  void put_history(const std::string& job_id) {
    // The time 5000 lies well after kCutoff, so no age cutoff used with these rows can take them.
    // If one disappears, it went because its job was deleted. The job id inside the tag keeps ids
    // distinct when several jobs get a history.
    for (const char* table : {"job_errors", "task_logs", "task_metrics"}) fill(table, 1, 5000, "h-" + job_id, job_id);
    if (!sql_backend()) {
      const std::string& k = redis_store().prefix;
      redis::Pipeline p;
      // Redis keeps an edge at both ends, so two edges take four set entries. edges() reads just
      // the two sets under the job's own key and therefore finds 2, the same as the two SQL rows
      // below.
      p.add(redis::Command("SADD").arg(k + "job:" + job_id + ":depends_on").arg("other"));
      p.add(redis::Command("SADD").arg(k + "job:other:dependents").arg(job_id));
      p.add(redis::Command("SADD").arg(k + "job:other:depends_on").arg(job_id));
      p.add(redis::Command("SADD").arg(k + "job:" + job_id + ":dependents").arg("other"));
      p.add(redis::Command("SET").arg(k + "replay:r-" + job_id).arg(
          ReplayHistoryEntry{"r-" + job_id, job_id, "x", 5000, std::nullopt, std::nullopt, std::nullopt, std::nullopt}
              .write_json()));
      // replays() measures this list and not the document written above, so the record needs both
      // to look the way a real one is found.
      p.add(redis::Command("RPUSH").arg(k + "replay:by_original:" + job_id).arg("r-" + job_id));
      run_redis(p);
      return;
    }
    const std::string j = "'" + job_id + "'";
    // One row has the job as the dependent and the other has it as the dependency. A delete that
    // matched only one of the two columns would leave a row for edges() to find.
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('d1-" + job_id + "', " + j +
         ", 'other')");
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('d2-" + job_id + "', 'other', " +
         j + ")");
    exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES ('r-" + job_id +
         "', " + j + ", 'x', 5000)");
  }

  // The condition is pasted into the statement as raw SQL, so callers quote their own values. It
  // works on SQL backends only; history(), edges() and replays() check the backend before they
  // come here.
  int64_t count(const std::string& table, const std::string& where = "TRUE") {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  // The rows of a history table, of one job when given.
  int64_t history(const std::string& table, const std::optional<std::string>& job = std::nullopt) {
    if (sql_backend()) return count(table, job ? "job_id = '" + *job + "'" : "TRUE");
    const std::string& k = redis_store().prefix;
    // Counts index members, not documents: the per-job index when a job is given, the global one
    // otherwise.
    if (table == "task_logs") return redis_zcard(k + (job ? "logs:by_job:" + *job : "logs:all"));
    if (table == "task_metrics") {
      if (!job) return redis_count("metrics:all");
      int64_t n = 0;
      for (const std::string& doc : redis_documents("metrics:all", "metric")) {
        // Filters by the job id read from each document, as no metric index is kept per job.
        n += MetricEntry::read_json(doc).value().job_id == *job ? 1 : 0;
      }
      return n;
    }
    int64_t n = 0;
    // Without a job the pattern ends in "*" and the lengths of all error lists are added up. With
    // a job it names one key, and a missing list simply contributes nothing.
    for (const std::string& list : testing::redis_keys(k + "job_errors:" + job.value_or("*"))) {
      n += redis_integer(redis::Command("LLEN").arg(list));
    }
    return n;
  }

  // Errors, logs and metrics of a job; its dependency edges; its replay records.
  int64_t own_history(const std::string& id) {
    // put_history writes one row of each kind, so an untouched job gives 3 here.
    return history("job_errors", id) + history("task_logs", id) + history("task_metrics", id);
  }
  int64_t edges(const std::string& id) {
    if (sql_backend()) return count("job_dependencies", "job_id = '" + id + "' OR depends_on_job_id = '" + id + "'");
    // A set that does not exist has size 0 in Redis, so deleted keys and a job without edges read
    // the same.
    const std::string k = redis_store().prefix + "job:" + id;
    return redis_integer(redis::Command("SCARD").arg(k + ":depends_on")) +
           redis_integer(redis::Command("SCARD").arg(k + ":dependents"));
  }
  int64_t replays(const std::string& id) {
    if (sql_backend()) return count("replay_history", "original_job_id = '" + id + "'");
    return redis_integer(redis::Command("LLEN").arg(redis_store().prefix + "replay:by_original:" + id));
  }
  // Runs every age-based purge at `now` with one cutoff for all windows; what each deleted.
  RetentionCounts purge_all(int64_t cutoff, int64_t now) {
    RetentionCounts purged;
    // Generic because the purges return different integer types. A failure is recorded without
    // stopping the test, and the -1 also keeps the resulting counts from matching a preview.
    auto take = [](auto n) -> int64_t {
      EXPECT_TRUE(n.ok()) << n.error().to_string();
      return n.ok() ? static_cast<int64_t>(*n) : -1;
    };
    if (!sql_backend()) {
      namespace rb = redis_backend;
      // On Redis the window and the jobs' own result TTLs are handled in one call, so it takes
      // both the cutoff and the current time. The SQL side below needs two sweeps for the same
      // result.
      purged.archived_jobs = take(rb::purge_completed_with_ttl(redis_store(), cutoff, now, std::nullopt));
      purged.dead_letter = take(rb::purge_dead_with_ttl(redis_store(), cutoff, now));
      purged.task_logs = take(rb::purge_task_logs(redis_store(), cutoff));
      purged.task_metrics = take(rb::purge_metrics(redis_store(), cutoff));
      purged.job_errors = take(rb::purge_job_errors(redis_store(), cutoff));
      return purged;
    }
    // Binds one SQL batch function to the pool and a time, and lets the shared loop call it with a
    // limit until it is done.
    auto sweep = [&](auto batch, int64_t at) {
      return take(sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) { return batch(pool(), at, limit); }));
    };
    namespace batch = sql_common::purge_batch;
    // The window sweep compares with the cutoff, the TTL sweep with the current time. Adding them
    // counts no row twice, because whatever the first sweep deletes is gone before the second one
    // looks.
    purged.archived_jobs = sweep(batch::archived_by_window, cutoff) + sweep(batch::archived_by_result_ttl, now);
    purged.dead_letter = sweep(batch::dead_by_window, cutoff) + sweep(batch::dead_by_result_ttl, now);
    purged.task_logs = sweep(batch::task_logs, cutoff);
    purged.task_metrics = sweep(batch::task_metrics, cutoff);
    purged.job_errors = sweep(batch::job_errors, cutoff);
    return purged;
  }

  // Replay records of a deleted archived job stay on Redis: no Redis purge removes them.
  int64_t replays_left() const { return sql_backend() ? 0 : 1; }
};

// Covers the three kinds of setting: an unset window gives no cutoff at all, a window of 0 gives
// now itself, and a positive one is subtracted, as in 1000 - 5 = 995.
TEST(RetentionCutoffs, NowMinusEachWindowInForce) {
  RetentionConfig w;
  w.archived_jobs_ttl_ms = 100;
  w.task_logs_ttl_ms = 0;
  w.task_metrics_ttl_ms = 5;
  // The largest window still fits: 1000 minus the maximum is a negative number above the minimum,
  // so this cutoff is exact and not clamped.
  w.job_errors_ttl_ms = std::numeric_limits<int64_t>::max();
  RetentionCutoffs c = retention::retention_cutoffs(w, 1000);
  EXPECT_EQ(c.archived_jobs, 900);
  EXPECT_EQ(c.dead_letter, std::nullopt);
  EXPECT_EQ(c.task_logs, 1000);
  EXPECT_EQ(c.task_metrics, 995);
  EXPECT_EQ(c.job_errors, 1000 - std::numeric_limits<int64_t>::max());

  // Now is 5 above the smallest value. Subtracting 100 would overflow and is clamped to the
  // minimum, while subtracting 5 reaches the minimum exactly, so the two checks get the same
  // answer by different routes.
  RetentionCutoffs low = retention::retention_cutoffs(w, std::numeric_limits<int64_t>::min() + 5);
  EXPECT_EQ(low.archived_jobs, std::numeric_limits<int64_t>::min()) << "saturates";
  EXPECT_EQ(low.task_metrics, std::numeric_limits<int64_t>::min());
}

TEST_P(StorageRetention, HistorySweepsRunBatchesOfAtMost500AndSpareRowsInsideTheWindow) {
  using Batch = Result<int64_t> (*)(const sql::SqlPool&, int64_t, int64_t);
  using Sweep = Result<int64_t> (*)(const Storage&, int64_t);
  // Pairs the SQL batch function with the backend-neutral purge of the same table, so the loop
  // below can drive one and then the other.
  struct Case {
    const char* table;
    Batch batch;
    Sweep sweep;
  };
  for (const Case& c : {Case{"task_logs", sql_common::purge_batch::task_logs, purge_task_logs},
                        Case{"task_metrics", sql_common::purge_batch::task_metrics, purge_metrics},
                        Case{"job_errors", sql_common::purge_batch::job_errors, purge_job_errors}}) {
    SCOPED_TRACE(c.table);
    fill(c.table, 1200, kCutoff - 1, "due");
    fill(c.table, 3, kCutoff, "edge");
    fill(c.table, 2, kCutoff + 5000, "new");

    // How many of the first 1200 rows the later sweep still has to delete. It stays 1200 on Redis
    // and drops to 0 on SQL once the batches have removed them.
    int64_t due = 1200;
    if (sql_backend()) {  // the SQL batch function itself; Redis pages inside its purge
      std::vector<int64_t> batches;
      auto total = sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) {
        auto n = c.batch(pool(), kCutoff, limit);
        // Records the size of each successful batch; the total alone could not show how the work
        // was split.
        if (n.ok()) batches.push_back(*n);
        return n;
      });
      ASSERT_TRUE(total.ok()) << total.error().to_string();
      EXPECT_EQ(*total, 1200);
      // The loop ends on the short batch: 200 is below the limit, so nothing more can be due. A
      // loop that ran until an empty batch would have added a 0 here.
      EXPECT_EQ(batches, (std::vector<int64_t>{500, 500, 200}));
      EXPECT_EQ(history(c.table), 5) << "rows at or after the cutoff stay";
      due = 0;
    }

    // Gives the public purge work on SQL too, where the batches above left nothing due. It then
    // deletes 700 rows there and 1200 + 700 = 1900 on Redis.
    fill(c.table, 700, 1, "more");
    auto swept = c.sweep(storage(), kCutoff);
    ASSERT_TRUE(swept.ok()) << swept.error().to_string();
    EXPECT_EQ(*swept, due + 700);
    EXPECT_EQ(history(c.table), 5) << "rows at or after the cutoff stay";
  }
}

TEST_P(StorageRetention, PurgeCompletedTakesCompleteJobsWithTheirHistory) {
  // Only c-old meets both conditions. The others each miss one: c-edge is exactly at the cutoff,
  // d-old and x-old are old enough but have another status.
  put_archived("c-old", JobStatus::Complete, kCutoff - 1);
  put_archived("c-edge", JobStatus::Complete, kCutoff);
  put_archived("d-old", JobStatus::Dead, kCutoff - 1);
  put_archived("x-old", JobStatus::Cancelled, kCutoff - 1);
  for (const char* id : {"c-old", "c-edge", "d-old"}) put_history(id);

  auto n = purge_completed(storage(), kCutoff);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(archived("c-old").has_value());
  EXPECT_EQ(history("job_errors", "c-old"), 0);
  EXPECT_EQ(edges("c-old"), 0);
  // On Redis the job's log lines, metrics and replay records stay: they age out through their own
  // steps there.
  const int64_t left = sql_backend() ? 0 : 1;
  EXPECT_EQ(history("task_logs", "c-old"), left);
  EXPECT_EQ(history("task_metrics", "c-old"), left);
  EXPECT_EQ(replays("c-old"), replays_left());
  // The spared jobs must keep everything attached to them, which shows that the history delete is
  // tied to the purged ids and not to the age or table as a whole.
  for (const char* id : {"c-edge", "d-old"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(archived(id).has_value());
    EXPECT_EQ(own_history(id), 3);
    EXPECT_EQ(edges(id), 2);
    EXPECT_EQ(replays(id), 1);
  }
}

TEST_P(StorageRetention, RetentionPassesKeepAnArchivedJobsOwnHistory) {
  // A Dead job on purpose: purge_completed would pass it over, whereas this retention purge takes
  // it by age whatever its status. It also leaves the job's errors in place, which purge_completed
  // deletes.
  put_archived("w", JobStatus::Dead, kCutoff - 1);
  put_history("w");
  auto n = purge_completed_with_ttl(storage(), kCutoff);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(edges("w"), 0);
  EXPECT_EQ(replays("w"), replays_left());
  EXPECT_EQ(own_history("w"), 3) << "errors, logs and metrics age out through their own steps";
}

TEST_P(StorageRetention, TrimKeepsTheNewestArchivedJobsOfTheNamespace) {
  put_archived("t-null", JobStatus::Complete, std::nullopt, std::nullopt, "t");
  for (int i = 1; i <= 11; ++i) {
    // The zero padding keeps id order equal to time order, with t-01 at 100 and t-11 at 1100.
    // Together with t-null the namespace holds 12 jobs.
    put_archived("t-" + std::string(i < 10 ? "0" : "") + std::to_string(i), JobStatus::Complete, 100 * i,
                 std::nullopt, "t");
  }
  // These are older than any dated job of namespace "t", so a trim that ignored the namespace
  // would remove them first.
  for (int i = 0; i < 3; ++i) put_archived("plain-" + std::to_string(i), JobStatus::Complete, 1);
  // A job without a completion time goes after all others, on every backend.
  const std::string second_oldest = "t-02";
  put_history(second_oldest);

  // Twelve jobs with ten to keep means two go, the oldest dated ones: t-01 and t-02.
  auto cut = trim_archived_over(storage(), std::string("t"), 10);
  ASSERT_TRUE(cut.ok()) << cut.error().to_string();
  EXPECT_EQ(*cut, 2);
  EXPECT_FALSE(archived("t-01").has_value());
  EXPECT_FALSE(archived(second_oldest).has_value());
  EXPECT_TRUE(archived("t-null").has_value()) << "removed last";
  EXPECT_EQ(archived_count_in("t"), 10);
  EXPECT_EQ(edges(second_oldest), 0);
  EXPECT_EQ(replays(second_oldest), replays_left());
  EXPECT_EQ(own_history(second_oldest), 3);

  auto none = trim_archived_over(storage(), std::string("t"), 10);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  // Ten jobs are left, so nine go: t-03 to t-11. The one kept is the job without a completion
  // time.
  auto all_but_one = trim_archived_over(storage(), std::string("t"), 1);
  ASSERT_TRUE(all_but_one.ok());
  EXPECT_EQ(*all_but_one, 9);
  EXPECT_EQ(archived_count_in("t"), 1);
  EXPECT_TRUE(archived("t-null").has_value()) << "the newest dated job goes before it";
  // A negative limit behaves like 0 and empties the namespace instead of failing or keeping
  // everything.
  auto all = trim_archived_over(storage(), std::string("t"), -3);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(archived_count_in(std::nullopt), 3) << "the default namespace is its own scope";

  // No namespace means the default one and not all of them: of its three jobs, two are removed.
  auto plain = trim_archived_over(storage(), std::nullopt, 1);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, 2);

  // The excess of 1134 jobs is well over a single batch of 500, and all completion times are
  // equal, so the trim must still hit the exact number when age cannot order the jobs.
  fill_archived(1234, 7, "big", "big");
  auto big = trim_archived_over(storage(), std::string("big"), 100);
  ASSERT_TRUE(big.ok()) << big.error().to_string();
  EXPECT_EQ(*big, 1134);
  EXPECT_EQ(archived_count_in("big"), 100);
}

TEST_P(StorageRetention, PreviewCountsWhatThePurgesThenDelete) {
  constexpr int64_t kNow = 50000;
  put_archived("by-window", JobStatus::Complete, kCutoff - 1);
  put_archived("window-edge", JobStatus::Complete, kCutoff);
  // Completed at 48000 with a TTL of 1000, it ran out at 49000 and is due at 50000, although it is
  // far newer than the window's cutoff.
  put_archived("by-ttl", JobStatus::Dead, kNow - 2000, 1000);
  put_archived("ttl-never-completed", JobStatus::Cancelled, std::nullopt, 1000);
  // Older than the cutoff but kept: its own TTL runs to 1000001, and a job's own TTL takes the
  // place of the window. Purging by window without that exception would delete it.
  put_archived("ttl-long", JobStatus::Complete, 1, 1000000);
  put_archived("window-never-completed", JobStatus::Cancelled, std::nullopt);
  put_dead("dead-window", kCutoff - 1, std::nullopt);
  put_dead("dead-edge", kCutoff, std::nullopt);
  put_dead("dead-ttl", kNow - 2000, 1000);
  // Its TTL ends at exactly 50000, which is now. Like the window, the TTL is strict, so it is not
  // due yet.
  put_dead("dead-ttl-edge", kNow - 1000, 1000);
  fill("task_logs", 2, kCutoff - 1, "old");
  fill("task_logs", 1, kCutoff, "edge");
  fill("task_metrics", 1, kCutoff - 1, "old");
  fill("job_errors", 3, kCutoff - 1, "old");

  const RetentionCutoffs every{kCutoff, kCutoff, kCutoff, kCutoff, kCutoff};
  auto preview = dry_run_retention(storage(), every, kNow);
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  // In field order: archived jobs by-window and by-ttl, dead entries dead-window and dead-ttl,
  // then 2 logs, 1 metric and 3 errors.
  EXPECT_EQ(*preview, (RetentionCounts{2, 2, 2, 1, 3}));
  EXPECT_EQ(preview->total(), 10);

  // With all windows off, just by-ttl and dead-ttl remain due.
  auto ttl_only = dry_run_retention(storage(), RetentionCutoffs{}, kNow);
  ASSERT_TRUE(ttl_only.ok());
  EXPECT_EQ(*ttl_only, (RetentionCounts{1, 1, 0, 0, 0})) << "own result TTLs count without a window";

  // The preview and the purges select rows in separate code, so this equality is what keeps them
  // in step. A rule changed in one needs the same change in the other.
  EXPECT_EQ(purge_all(kCutoff, kNow), *preview);

  auto after = dry_run_retention(storage(), every, kNow);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->total(), 0);
  // Six archived jobs less two, and below four dead entries less two.
  EXPECT_EQ(archived_count(), 4);
  EXPECT_EQ(dead_count(), 2);
}

TEST_P(StorageRetention, ArchiveMoveTakesFinishedJobsAndEndsDependentsOfFailedOnes) {
  // Inserts a live job that already has a final status, a state in which the archive move would
  // find it. An empty completed_at leaves the job without an age.
  auto finished = [&](JobStatus status, std::optional<int64_t> completed_at, std::optional<std::string> error = {}) {
    Job j = make_job();
    j.status = status;
    j.completed_at = completed_at;
    j.error = error;
    j = insert(j);
    if (!sql_backend()) return j;
    // The SQL new-job insert writes neither a completion time nor an error.
    exec("UPDATE jobs SET completed_at = " + (completed_at ? std::to_string(*completed_at) : "NULL") +
         ", error = " + (error ? "'" + *error + "'" : "NULL") + " WHERE id = '" + j.id + "'");
    return j;
  };
  Job done = finished(JobStatus::Complete, kCutoff - 1);
  Job dead = finished(JobStatus::Dead, kCutoff - 1);
  Job cancelled = finished(JobStatus::Cancelled, kCutoff - 1);
  Job failed = finished(JobStatus::Failed, kCutoff - 1);
  Job open = finished(JobStatus::Complete, std::nullopt);
  Job late = finished(JobStatus::Complete, kCutoff);
  // Shares its id with the archived copy written next, so the move meets an id that already exists
  // in the archive.
  Job newer = finished(JobStatus::Complete, kCutoff - 1, "newer state");
  put_archived(newer.id, JobStatus::Cancelled, 1);
  // The dependents have to exist before the move, since ending them is part of what it does to the
  // jobs they wait on.
  Job waits_on_dead = insert(make_job(), {dead.id});
  Job waits_on_cancelled = insert(make_job(), {cancelled.id});
  Job waits_on_done = insert(make_job(), {done.id});

  auto moved = archive_old_jobs(storage(), kCutoff);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  // Counts done, dead, cancelled and newer. The dependents that end along with them are not
  // included.
  EXPECT_EQ(*moved, 4);

  for (const Job* j : {&done, &dead, &cancelled, &newer}) EXPECT_FALSE(live(j->id).has_value());
  // Failed is not among the statuses moved, open has no completion time and late is exactly at the
  // cutoff. The dependent of the successful job stays live because its dependency was met.
  for (const Job* j : {&failed, &open, &late, &waits_on_done}) EXPECT_TRUE(live(j->id).has_value());
  auto replaced = archived(newer.id);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->status, JobStatus::Complete) << "the live row replaces an older archived copy";
  EXPECT_EQ(replaced->error, "newer state");

  auto again = archive_old_jobs(storage(), kCutoff);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);

  // Redis archives a job the moment it finishes and settles its dependents then; its archive move
  // only archives what finished jobs it still finds live.
  if (!sql_backend()) return;
  auto ended_dead = archived(waits_on_dead.id);
  ASSERT_TRUE(ended_dead.has_value());
  EXPECT_EQ(ended_dead->status, JobStatus::Cancelled);
  // The reason names the dependency and how it ended: "failed" for a Dead one, "cancelled" for a
  // Cancelled one.
  EXPECT_EQ(ended_dead->error, "dependency failed: " + dead.id);
  auto ended_cancelled = archived(waits_on_cancelled.id);
  ASSERT_TRUE(ended_cancelled.has_value());
  EXPECT_EQ(ended_cancelled->error, "dependency cancelled: " + cancelled.id);
}

TEST_P(StorageRetention, PurgeSparesRowsWrittenBetweenItsBatches) {
  KORVEL_SKIP_ON_REDIS("steps between the batches of the SQL purge loop; a Redis purge pages inside one call");
  fill("task_logs", 1200, kCutoff - 1, "due");
  // Another connection commits a row newer than the cutoff after every batch. It writes between the
  // batches, not against them: a writer looping on its own can keep SQLite's write lock from the
  // purge past its busy timeout.
  int written = 0;
  int batches = 0;
  auto total = sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) {
    ++batches;
    auto n = sql_common::purge_batch::task_logs(pool(), kCutoff, limit);
    // Runs before the batch result is returned, so the new row is already stored when the loop
    // asks for the next batch.
    exec("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES ('fresh-" +
         std::to_string(written++) + "', 'job', 't', 'm', " + std::to_string(kCutoff + 1) + ")");
    return n;
  });
  ASSERT_TRUE(total.ok()) << total.error().to_string();
  EXPECT_EQ(*total, 1200);
  // Batches of 500, 500 and 200 make three calls, hence three fresh rows. They neither prolong the
  // loop nor enter the total.
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(count("task_logs", "logged_at < " + std::to_string(kCutoff)), 0);
  // With no old rows left, a total equal to the number written means that each fresh row survived.
  EXPECT_EQ(count("task_logs"), written);
}

// The TEST_P bodies above run only through this instantiation, once per listed backend.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageRetention, testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
