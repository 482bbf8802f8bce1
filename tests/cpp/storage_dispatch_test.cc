// Dispatchers of the storage facade on every storage backend: those with behaviour of their own, the circuit
// breaker transitions, the publication of the effective retention, and one plain dispatcher of
// each area reached through a clone of the handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/records/breaker.h"
#include "core/retention/windows.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using StorageDispatch = StorageBackendTest;

TEST_P(StorageDispatch, ExtendOrAcquireLockTakesAFreeLockAndKeepsItForItsOwner) {
  auto first = storage::extend_or_acquire_lock(storage(), "korvel:reaper", "w1", 15000);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(*first);
  // The owner may call again while its lease still runs and is told yes; another owner is told no
  // and the lock does not change hands.
  auto again = storage::extend_or_acquire_lock(storage(), "korvel:reaper", "w1", 15000);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  auto other = storage::extend_or_acquire_lock(storage(), "korvel:reaper", "w2", 15000);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST_P(StorageDispatch, PauseThroughACloneChangesTheSameDatabase) {
  storage::Storage clone = storage::clone_backend(storage());
  ASSERT_TRUE(storage::pause_queue(clone, "default", std::nullopt).ok());
  // Pausing an already paused queue must succeed without adding a row, whichever handle is used,
  // so the count stays at 1.
  ASSERT_TRUE(storage::pause_queue(storage(), "default", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state WHERE queue_name = 'default' AND paused = TRUE"), 1);
}

TEST_P(StorageDispatch, PlainListingsFilterByTheirArguments) {
  enqueue_one(request("a"));
  NewJob other = request();
  other.queue = "other";
  enqueue_one(other);
  // An empty filter matches everything, including jobs in a namespace, so both jobs are listed.
  // The calls below set one filter or two and expect one job each.
  auto all = storage::list_jobs(storage(), std::nullopt, std::nullopt, std::nullopt, 10, 0, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size(), 2u);
  auto named = storage::list_jobs(storage(), JobStatus::Pending, std::nullopt, std::nullopt, 10, 0, "a");
  ASSERT_TRUE(named.ok());
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().ns, "a");
  auto by_queue = storage::list_jobs_after(storage(), std::nullopt, "other", std::nullopt, 10, std::nullopt,
                                           std::nullopt);
  ASSERT_TRUE(by_queue.ok());
  ASSERT_EQ(by_queue->size(), 1u);
  EXPECT_EQ(by_queue->front().queue, "other");
}

// ---- One dispatcher of each area, through a clone ------------------------------------------------

// A dispatcher's answer as one number: 0 for a bare success, 1 or 0 for a yes or no.
Result<int64_t> done(Status s) {
  // A failure is passed on as an error, so it cannot be mistaken for the 0 that stands for
  // success.
  if (!s.ok()) return std::move(s).error();
  return int64_t{0};
}
// Keeps "no" apart from "failed": a false becomes 0, while an error stays an error and stops the
// area's check.
Result<int64_t> yes_no(Result<bool> r) {
  if (!r.ok()) return std::move(r).error();
  return int64_t{*r ? 1 : 0};
}

// One row of the table below: a call made through the clone, the number it must answer, and a
// query with the number it must then find. The two numbers are independent, since a bare success
// answers 0 while its query may count 1.
struct AreaCase {
  const char* area;
  // A std::function is needed because some of the calls capture the test or the current time,
  // which a plain function pointer cannot hold.
  std::function<Result<int64_t>(const storage::Storage& clone)> through_clone;
  int64_t answer;
  // Read afterwards on the handle the clone was made from.
  std::string stored_sql;
  int64_t stored;
};

// A clone shares the SQLite handle's parts.
class SqliteDispatch : public SqliteStorageTest {};

TEST_F(SqliteDispatch, EveryAreaReachesTheDatabaseOfTheHandleThroughAClone) {
  const storage::Storage clone = storage::clone_backend(storage());
  // Fails with an exception if the clone held another backend, so the comparisons below do look at
  // two SQLite handles.
  const auto& cloned = std::get<storage::SqliteBackend>(clone.backend);
  EXPECT_EQ(cloned.pool, backend().pool);
  EXPECT_EQ(cloned.quota_cache, backend().quota_cache);
  EXPECT_EQ(cloned.wake_state, backend().wake_state);

  const int64_t now = clock::now_ms();
  // The cases run in this order on one database, so they use separate queues, keys and job ids to
  // keep the counts apart. A new case must do the same. For the rate limit, taking 2 from a bucket
  // of 5 without refill leaves the 3 tokens that are read back.
  const std::vector<AreaCase> cases = {
      {"settings", [](const storage::Storage& c) { return done(storage::set_setting(c, "theme", "dark")); }, 0,
       "SELECT COUNT(*) FROM dashboard_settings WHERE key = 'theme' AND value = 'dark'", 1},
      {"locks",
       [](const storage::Storage& c) { return yes_no(storage::acquire_lock(c, "korvel:reaper", "w1", 15000)); }, 1,
       "SELECT COUNT(*) FROM distributed_locks WHERE lock_name = 'korvel:reaper' AND owner_id = 'w1'", 1},
      {"rate limits",
       [](const storage::Storage& c) { return yes_no(storage::acquire_rate_limit(c, "queue:default", 2, 5.0, 0.0)); },
       1, "SELECT CAST(tokens AS INTEGER) FROM rate_limits WHERE key = 'queue:default'", 3},
      {"circuit breakers",
       [](const storage::Storage& c) {
         // With a threshold of 1 the first failure already opens the breaker, which is stored as
         // state 1.
         BreakerConfig config;
         config.threshold = 1;
         Status registered = storage::breaker_register(c, "flaky", config);
         if (!registered.ok()) return done(std::move(registered));
         return done(storage::breaker_record_failure(c, "flaky"));
       },
       0, "SELECT state FROM circuit_breakers WHERE task_name = 'flaky'", 1},
      {"paused queues",
       [this](const storage::Storage& c) {
         // The pause goes through the original handle, so the clone has a row to resume. Resuming
         // deletes that row instead of clearing its flag, hence the expected count of 0.
         EXPECT_TRUE(storage::pause_queue(storage(), "paused-q", std::nullopt).ok());
         return done(storage::resume_queue(c, "paused-q", std::nullopt));
       },
       0, "SELECT COUNT(*) FROM queue_state WHERE queue_name = 'paused-q'", 0},
      {"task logs",
       [](const storage::Storage& c) {
         return done(storage::write_task_log(c, "job-1", "task", "info", "hello", std::nullopt, std::nullopt));
       },
       0, "SELECT COUNT(*) FROM task_logs WHERE job_id = 'job-1' AND message = 'hello'", 1},
      {"audit",
       [now](const storage::Storage& c) {
         AuditRecord r;
         r.id = "audit-1";
         r.ns = "default";
         r.at_ms = now;
         r.token_id = "t1";
         r.principal = "ops";
         r.operation = "pause_queue";
         r.outcome = "ok";
         return done(storage::append_audit(c, {r}));
       },
       0, "SELECT COUNT(*) FROM audit_log WHERE id = 'audit-1'", 1},
      {"durable steps",
       [this, now](const storage::Storage& c) -> Result<int64_t> {
         // A step belongs to a running job, so one is enqueued and claimed through the original
         // handle before the clone commits the step. The separate queue ensures that no job of
         // another case is claimed.
         NewJob r = request();
         r.queue = "steps-q";
         enqueue_one(r);
         // The time was taken before the job was enqueued, so the claim looks one second ahead to
         // be sure that the job is already due.
         KORVEL_ASSIGN_OR_RETURN(storage::ClaimedJobs claimed,
                                 storage::claim_job(storage(), {"steps-q"}, now + 1000, std::nullopt, 1, {}));
         // Returning an error here keeps front() from being called on an empty list.
         if (claimed.claimed.size() != 1) return CoreError::config("no job claimed");
         const PendingStep step{claimed.claimed.front().id, "fetch", 0, StepKind::Run, Bytes{7}};
         return yes_no(storage::commit_run(c, storage::StepFence{"w1", 0, std::nullopt, std::nullopt}, step,
                                           StepLimits{}));
       },
       0, "SELECT COUNT(*) FROM job_steps WHERE step_key = 'fetch' AND seq = 0", 1},
      {"topics",
       [](const storage::Storage& c) { return done(storage::declare_topic(c, "orders", TopicMode::Log, 3600000)); },
       0, "SELECT retention_ms FROM topics WHERE name = 'orders'", 3600000},
      {"topic log",
       [](const storage::Storage& c) -> Result<int64_t> {
         // The answer is the payload length of the returned message, 3 for the three bytes sent,
         // so the returned message is checked as well as the stored row.
         KORVEL_ASSIGN_OR_RETURN(topics::TopicMessage m,
                                 storage::append_topic_message(c, "events", Bytes{1, 2, 3}, std::nullopt,
                                                               std::nullopt, std::nullopt));
         return static_cast<int64_t>(m.payload.size());
       },
       3, "SELECT COUNT(*) FROM topic_messages WHERE topic = 'events'", 1},
      {"listings and statistics",
       [this](const storage::Storage& c) -> Result<int64_t> {
         // The job is enqueued through the original handle and counted through the clone, which
         // shows that data also travels in this direction.
         NewJob r = request();
         r.queue = "stats-q";
         enqueue_one(r);
         KORVEL_ASSIGN_OR_RETURN(QueueStats s, storage::stats_by_queue(c, "stats-q", std::nullopt));
         return s.pending;
       },
       1, "SELECT COUNT(*) FROM jobs WHERE queue = 'stats-q'", 1},
      {"retention",
       [this, now](const storage::Storage& c) {
         // The error is recorded at now and the cutoff lies a minute later, so the purge deletes
         // this one row and answers 1. The query afterwards has no filter, so the table must be
         // empty.
         EXPECT_TRUE(storage::record_job_error(storage(), "job-2", 1, "boom", std::nullopt, now).ok());
         return storage::purge_job_errors(c, now + 60000);
       },
       1, "SELECT COUNT(*) FROM job_errors", 0},
      {"workers",
       [](const storage::Storage& c) {
         WorkerRegistration reg;
         reg.worker_id = "w-1";
         // The queues are passed as JSON text and not as a list.
         reg.queues = "[\"default\"]";
         reg.threads = 2;
         return done(storage::register_worker(c, reg));
       },
       0, "SELECT COUNT(*) FROM workers WHERE worker_id = 'w-1' AND status = 'active'", 1},
      {"periodic tasks",
       [now](const storage::Storage& c) {
         PeriodicEntry e;
         e.name = "nightly";
         e.task_name = "task";
         e.cron_expr = "0 0 3 * * *";
         e.queue = "default";
         e.next_run = now + 3600000;
         return done(storage::register_periodic(c, e));
       },
       0, "SELECT COUNT(*) FROM periodic_tasks WHERE name = 'nightly'", 1},
      {"metrics",
       [](const storage::Storage& c) {
         return done(storage::record_metric(c, "task", "job-3", 1000, 0, true, std::nullopt));
       },
       0, "SELECT COUNT(*) FROM task_metrics WHERE job_id = 'job-3'", 1},
      {"replay",
       [](const storage::Storage& c) {
         return done(storage::record_replay(c, "job-4", "job-5", std::nullopt, Bytes{9}, "boom", std::nullopt));
       },
       0, "SELECT COUNT(*) FROM replay_history WHERE original_job_id = 'job-4'", 1},
  };
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(c.area);
    Result<int64_t> got = c.through_clone(clone);
    // Ends the whole test at the first area that fails, since the value could not be read; the
    // trace above puts the area's name in the message.
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.answer);
    EXPECT_EQ(scalar(c.stored_sql), c.stored);
  }
}

// ---- Circuit breakers ---------------------------------------------------------------------------

TEST_P(StorageDispatch, BreakerTransitionsAreLoadedDecidedAndSavedWhole) {
  // A task that was never registered is let through, and recording its outcomes succeeds without
  // creating a row. Callers therefore need not check whether a task has a breaker.
  auto admitted = storage::breaker_admit(storage(), "unknown");
  ASSERT_TRUE(admitted.ok()) << admitted.error().to_string();
  EXPECT_TRUE(*admitted);
  ASSERT_TRUE(storage::breaker_record_failure(storage(), "unknown").ok());
  ASSERT_TRUE(storage::breaker_record_success(storage(), "unknown").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM circuit_breakers"), 0) << "a task without a breaker gets none";

  BreakerConfig config;
  config.threshold = 2;
  config.cooldown_ms = 60000;
  ASSERT_TRUE(storage::breaker_register(storage(), "flaky", config).ok());
  // Registering again leaves the existing breaker as it is: the stored threshold stays at 2 and
  // does not become 9. The two failures below rely on that to open it.
  config.threshold = 9;
  ASSERT_TRUE(storage::breaker_register(storage(), "flaky", config).ok());
  EXPECT_EQ(scalar("SELECT threshold FROM circuit_breakers WHERE task_name = 'flaky'"), 2);

  ASSERT_TRUE(storage::breaker_record_failure(storage(), "flaky").ok());
  // The second failure reaches the threshold of 2 and opens the breaker.
  ASSERT_TRUE(storage::breaker_record_failure(storage(), "flaky").ok());
  auto open = storage::get_circuit_breaker(storage(), "flaky");
  ASSERT_TRUE(open.ok() && open->has_value());
  EXPECT_EQ(records::circuit_state_of((*open)->state), CircuitState::Open);
  admitted = storage::breaker_admit(storage(), "flaky");
  ASSERT_TRUE(admitted.ok());
  EXPECT_FALSE(*admitted) << "open within its cooldown";

  // Moves the opening time back by the full cooldown instead of waiting for it, so the amount has
  // to match cooldown_ms above.
  exec("UPDATE circuit_breakers SET opened_at = opened_at - 60000 WHERE task_name = 'flaky'");
  admitted = storage::breaker_admit(storage(), "flaky");
  ASSERT_TRUE(admitted.ok());
  EXPECT_TRUE(*admitted) << "the cooldown has passed";
  // Asking for admission is more than a read: once the cooldown is over it also saves a new state,
  // 2, which the successes below then bring to closed.
  EXPECT_EQ(scalar("SELECT state FROM circuit_breakers WHERE task_name = 'flaky'"), 2);

  // The config above does not set how many successes close a breaker, so the default applies, and
  // five are enough for it.
  ASSERT_TRUE(storage::breaker_record_success(storage(), "flaky").ok());
  ASSERT_TRUE(storage::breaker_record_success(storage(), "flaky").ok());
  ASSERT_TRUE(storage::breaker_record_success(storage(), "flaky").ok());
  ASSERT_TRUE(storage::breaker_record_success(storage(), "flaky").ok());
  ASSERT_TRUE(storage::breaker_record_success(storage(), "flaky").ok());
  auto closed = storage::list_circuit_breakers(storage());
  ASSERT_TRUE(closed.ok());
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ(records::circuit_state_of(closed->front().state), CircuitState::Closed);
  // Closing clears the failure count, so earlier failures do not count towards the next opening.
  EXPECT_EQ(closed->front().failure_count, 0);
  EXPECT_TRUE(closed->front().last_failure_at.has_value()) << "closing keeps the last failure time";
}

// ---- Effective retention ------------------------------------------------------------------------

TEST_P(StorageDispatch, EffectiveRetentionIsPublishedUnderItsNamespaceKey) {
  const storage::Storage clone = storage::clone_backend(storage());
  // With no settings given, the report is marked as defaulted and filed under the name "default".
  // The fixed report time makes the stored text exact. In days, the windows come to 7 for archived
  // jobs, metrics and job errors, 30 for dead letters and 3 for task logs.
  const EffectiveRetention defaults =
      retention::effective_retention(std::nullopt, std::nullopt, std::nullopt, 1700000000000);
  ASSERT_TRUE(storage::effective_retention_report(clone, std::nullopt, defaults).ok());
  // Read through the original handle although the report was written through the clone.
  auto stored = storage::get_setting(storage(), "retention:effective:default");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored,
            R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1700000000000,)"
            R"("windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,)"
            R"("task_logs_ttl_ms":259200000,"task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000}})");

  // A namespace named "default" shares the key of a queue without one; the later report wins.
  const EffectiveRetention off = retention::effective_retention(std::nullopt, -1, "default", 1700000000001);
  // The value -1 switches retention off. The report then has enabled and defaulted both false, and
  // its five windows are written as null instead of being left out.
  ASSERT_TRUE(storage::effective_retention_report(clone, "default", off).ok());
  const EffectiveRetention tenant = retention::effective_retention(std::nullopt, 5000, "tenant-a", 1700000000002);
  ASSERT_TRUE(storage::effective_retention_report(clone, "tenant-a", tenant).ok());

  // Three reports leave two keys, because the second replaced the first under the shared default
  // key.
  auto settings = storage::list_settings(storage());
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *settings) keys.push_back(key);
  // Sorting keeps the comparison independent of the order in which the settings are listed.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"retention:effective:default", "retention:effective:tenant-a"}));
  EXPECT_EQ(settings->at("retention:effective:default"),
            R"({"enabled":false,"defaulted":false,"namespace":"default","reported_at":1700000000001,)"
            R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  // Parsing the stored text must give back an equal value, so a field that is written but not
  // read, or the reverse, shows up here.
  auto read_back = EffectiveRetention::read_json(settings->at("retention:effective:tenant-a"));
  ASSERT_TRUE(read_back.ok()) << read_back.error().to_string();
  EXPECT_EQ(*read_back, tenant);
}

// This runs the TEST_P cases once per backend. The SqliteDispatch test has its own fixture and is
// not repeated by it.
KORVEL_INSTANTIATE_BACKENDS(StorageDispatch);

}  // namespace
}  // namespace korvel::testing
