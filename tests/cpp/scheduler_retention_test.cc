// Retention cleanup under the namespace's election lock on every backend, its texts, and the quota
// setting keys it reads.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/quota/setting_key.h"
#include "core/redis/pipeline.h"
#include "core/scheduler/retention_cleanup.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/storage.h"
#include "core/storage/topics.h"
#include "tests/cpp/scheduler_result_fixture.h"

namespace korvel::testing {
namespace {

// The keys carry the namespace behind its byte length, quota:ns:<length>:<name>, and the parser
// accepts one only when the two agree.
TEST(QuotaSettingKey, Scopes) {
  using quota::QuotaScope;
  struct Case {
    const char* key;
    std::optional<QuotaScope> scope;
  };
  // The length prefix lets a name contain the separator: in quota:ns:3:a:b the three bytes are
  // a:b. A leading plus sign and leading zeros still parse, and length 0 gives an empty name,
  // which is a different scope from the default one. Rejected are a length that disagrees with the
  // name (5 for acme), a missing, signless-empty or negative number, a missing second colon, and
  // 18446744073709551616, which is 2^64 and overflows an unsigned 64-bit length.
  const Case cases[] = {
      {"quota:default", QuotaScope{}},
      {"quota:ns:4:acme", QuotaScope{"acme"}},
      {"quota:ns:+4:acme", QuotaScope{"acme"}},
      {"quota:ns:004:acme", QuotaScope{"acme"}},
      {"quota:ns:0:", QuotaScope{""}},
      {"quota:ns:3:a:b", QuotaScope{"a:b"}},
      {"quota:ns:5:acme", std::nullopt},
      {"quota:ns:+:acme", std::nullopt},
      {"quota:ns:-4:acme", std::nullopt},
      {"quota:ns::acme", std::nullopt},
      {"quota:ns:4acme", std::nullopt},
      {"quota:ns:18446744073709551616:x", std::nullopt},
      {"quota:defaults", std::nullopt},
      {"retention:effective:default", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(quota::parse_setting_key(c.key), c.scope);
  }
}

TEST(RetentionTexts, WindowsCutoffsAndLockNames) {
  // The text uses the largest unit that divides the window exactly. 129600000 ms is one and a half
  // days, so it becomes 36h, and 1500 ms is not a whole number of seconds, so it stays in
  // milliseconds. Zero is divisible by the day and prints as 0d.
  const std::pair<int64_t, const char*> windows[] = {
      {604800000, "7d"}, {129600000, "36h"}, {5400000, "90m"}, {5000, "5s"}, {1500, "1500ms"}, {0, "0d"}};
  for (const auto& [ms, text] : windows) EXPECT_EQ(scheduler::format_retention_window(ms), text);
  EXPECT_EQ(scheduler::format_retention_cutoff(0), "1970-01-01T00:00:00+00:00");
  // The fraction is printed only when the milliseconds are not zero, as the epoch line above
  // shows.
  EXPECT_EQ(scheduler::format_retention_cutoff(1772352930250), "2026-03-01T08:15:30.250+00:00");
  // A time before the epoch must round down to the earlier second: -1 is 23:59:59 plus 999 ms, not
  // a negative fraction.
  EXPECT_EQ(scheduler::format_retention_cutoff(-1), "1969-12-31T23:59:59.999+00:00");
  // A value too far out for a calendar date falls back to the raw number of milliseconds.
  EXPECT_EQ(scheduler::format_retention_cutoff(std::numeric_limits<int64_t>::min()), "-9223372036854775808ms");
  // Each scope has its own lock name, so cleaners of different namespaces do not compete for one
  // election.
  EXPECT_EQ(scheduler::retention_lock_name(std::nullopt), "korvel:retention");
  EXPECT_EQ(scheduler::retention_lock_name("acme"), "korvel:retention:ns:4:acme");
}

TEST(RetentionTexts, DefaultNotice) {
  RetentionConfig w;
  w.archived_jobs_ttl_ms = 604800000;
  w.task_logs_ttl_ms = 5400000;
  // Each cutoff is the given time minus the window: 604800000 - 604800000 is the epoch, and
  // 604800000 - 5400000 is 90 minutes before day seven ends, 1970-01-07T22:30. Windows left unset
  // get no line.
  EXPECT_EQ(scheduler::retention_default_notice("default", w, 604800000),
            "retention is ON by default for namespace 'default': history is auto-deleted on the recommended "
            "windows below. Set explicit windows, or pass an empty retention config to disable."
            "\n  archived_jobs: delete after 7d (cutoff 1970-01-01T00:00:00+00:00)"
            "\n  task_logs: delete after 90m (cutoff 1970-01-07T22:30:00+00:00)");
}

// A wall clock fixed one day ahead, so that a 60 ms window covers everything written now.
class DayAheadClock : public scheduler::LoopClock {
 public:
  TimePoint monotonic_now() override { return std::chrono::steady_clock::now(); }
  int64_t wall_ms() override { return clock::now_ms() + 86400000; }
  // Returns at once instead of waiting, so nothing that uses this clock can block a test.
  bool wait_until(wake::WakeNotify&, TimePoint) override { return false; }
};

class RetentionCleanup : public SchedulerFixture {
 public:
  // Builds the state for one cleanup run over a clone of the fixture's storage. The owner is set
  // after construction and is what tells two workers apart in the election, so a test that wants a
  // rival must pass another name.
  std::shared_ptr<scheduler::SchedulerState> cleaner(std::optional<std::string> ns, scheduler::SchedulerConfig config,
                                                     std::string owner = "worker-a") {
    auto state = scheduler::scheduler_new(storage::clone_backend(storage()), {"default"}, std::move(config),
                                          std::move(ns), std::make_shared<DayAheadClock>());
    state->claim_owner = std::move(owner);
    return state;
  }

  // In `ns`: one completed and one dead-lettered job (both archived), a dead letter, and an error
  // row, a metric and a log line: six rows.
  void seed(const std::optional<std::string>& ns) {
    const Job done = enqueue_one(request(ns));
    const Job failed = enqueue_one(request(ns));
    // The time is one millisecond ahead so that jobs enqueued just now are already due. The size
    // check needs both jobs and no others, so the scope must have no pending jobs left when this
    // is called; each call finishes its two, which allows repeated seeding.
    auto claimed = storage::claim_job(storage(), {"default"}, clock::now_ms() + 1, ns, 10, {});
    ASSERT_TRUE(claimed.ok() && claimed->claimed.size() == 2);
    ASSERT_TRUE(storage::complete_job(storage(), {storage::CompletedJob{done.id, "task", std::nullopt, 1}}, ns).ok());
    // The job is read again because the copy from the enqueue predates the claim, and the move to
    // the dead letters is given the running job.
    auto running = storage::get_job(storage(), failed.id, ns);
    ASSERT_TRUE(running.ok() && running->has_value());
    ASSERT_TRUE(storage::move_to_dlq(storage(), **running, "err", std::nullopt, false).ok());
    // The error belongs to the completed job, which is archived by now, so archived_errors_in can
    // find it through that job.
    ASSERT_TRUE(storage::record_job_error(storage(), done.id, 0, "e", ns, clock::now_ms()).ok());
    ASSERT_TRUE(storage::write_task_log(storage(), done.id, "task", "info", "m", std::nullopt, ns).ok());
  }

  // Rows left in the scope (none: rows without a namespace), over the five purged kinds.
  int64_t rows_of(const std::optional<std::string>& ns) {
    // Errors are scoped through their archived job, the other four kinds by their own namespace.
    return archived_count_in(ns) + dead_count_in(ns) + history_count_in("task_metrics", ns) +
           history_count_in("task_logs", ns) + archived_errors_in(ns);
  }

  // The error history entries of the scope's archived jobs.
  int64_t archived_errors_in(const std::optional<std::string>& ns) {
    if (sql_backend()) {
      // The missing namespace needs IS NULL, since an SQL comparison with = never matches NULL.
      const std::string job_scope = ns ? "a.namespace = '" + *ns + "'" : "a.namespace IS NULL";
      return scalar("SELECT COUNT(*) FROM job_errors e JOIN archived_jobs a ON a.id = e.job_id WHERE " + job_scope);
    }
    int64_t n = 0;
    on_redis([&](redis::Connection& c) -> Status {
      const std::string index = storage::redis_backend::archived_by_ns_key(redis_store(), ns);
      // The range 0 to -1 reads the whole index of archived ids for the scope.
      KORVEL_ASSIGN_OR_RETURN(redis::Reply r, c.query(redis::Command("ZRANGE").arg(index).arg(0).arg(-1)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
      for (const std::string& id : ids) {
        // LLEN answers 0 for a list that does not exist, so an archived job without errors adds
        // nothing.
        KORVEL_ASSIGN_OR_RETURN(redis::Reply len, c.query(redis::Command("LLEN").arg(redis_store().prefix + "job_errors:" + id)));
        KORVEL_ASSIGN_OR_RETURN(const int64_t entries, len.view().integer());
        n += entries;
      }
      return {};
    });
    return n;
  }

  // `n` messages of topic "t" that expired at 1, and the number left. Redis trims only the topics
  // a log subscription reads, so there one does.
  void expired_messages(int n) {
    if (sql_backend()) {
      // The recursive query numbers the rows 1 to n in a single statement. Its first row is
      // produced before i < n is tested, so n must be at least 1.
      exec("INSERT INTO topic_messages (id, topic, payload, created_at, expires_at) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") "
           "SELECT 'm' || i, 't', " + empty_bytes_literal() + ", 0, 1 FROM n");
      return;
    }
    topics::Subscription s;
    s.topic = "t";
    s.subscription_name = "reader";
    s.task_name = "handle";
    s.queue = "default";
    s.created_at = clock::now_ms();
    s.log = true;
    ASSERT_TRUE(storage::register_subscription(storage(), s).ok());
    redis::Pipeline p;
    // The asterisk lets the server choose each entry id. The commands are collected first and sent
    // together, which matters with thousands of messages.
    for (int i = 0; i < n; ++i) {
      p.add(redis::Command("XADD").arg(redis_store().prefix + "topic:t").arg("*").arg("payload").arg("").arg(
          "created_at").arg(0).arg("expires_at").arg(1));
    }
    run_redis(p);
  }
  int64_t messages_left() {
    if (sql_backend()) return count("topic_messages", "1 = 1");
    return redis_integer(redis::Command("XLEN").arg(redis_store().prefix + "topic:t"));
  }
};

TEST_P(RetentionCleanup, ANamespaceCleanerDeletesOnlyItsOwnNamespacesRows) {
  for (const auto& ns : {std::optional<std::string>(), std::optional<std::string>("acme"),
                         std::optional<std::string>("other")}) {
    seed(ns);
  }
  ASSERT_EQ(rows_of("acme"), 6);
  scheduler::SchedulerConfig config;
  // With the clock a day ahead the cutoff lies almost a day in the future, so every seeded row is
  // older than it.
  config.result_ttl_ms = 60;
  auto acme = cleaner("acme", config);
  scheduler::run_retention_cleanup(*acme);
  EXPECT_FALSE(acme->retention_notice_given.load()) << "explicit windows give no notice";
  EXPECT_EQ(rows_of("acme"), 0);
  EXPECT_EQ(rows_of(std::nullopt), 6);
  EXPECT_EQ(rows_of("other"), 6);

  scheduler::run_retention_cleanup(*cleaner(std::nullopt, config));
  EXPECT_EQ(rows_of(std::nullopt), 0) << "the default cleaner takes the rows without a namespace";
  EXPECT_EQ(rows_of("other"), 6);

  // The default cleaner ran in between, but it reports under its own key, so the report for acme
  // is still the one from the first run.
  auto report = storage::get_setting(storage(), "retention:effective:acme");
  ASSERT_TRUE(report.ok() && report->has_value());
  auto parsed = EffectiveRetention::read_json(**report);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->defaulted);
  const RetentionConfig& w = parsed->windows;
  // The single result_ttl_ms fills all five windows.
  for (const std::optional<int64_t>& window : {w.archived_jobs_ttl_ms, w.dead_letter_ttl_ms, w.task_logs_ttl_ms,
                                               w.task_metrics_ttl_ms, w.job_errors_ttl_ms}) {
    EXPECT_EQ(window, std::optional<int64_t>(60));
  }
}

// One cleanup run deletes at most 10,000 expired topic messages; the rest wait for the next run.
TEST_P(RetentionCleanup, ARunPurgesAtMostTenThousandTopicMessages) {
  expired_messages(10003);
  auto state = cleaner(std::nullopt, scheduler::SchedulerConfig{});
  scheduler::run_retention_cleanup(*state);
  EXPECT_EQ(messages_left(), 3);
}

TEST_P(RetentionCleanup, DefaultsArePublishedOnceElectedAndTheNoticeFlagIsSpent) {
  auto state = cleaner(std::nullopt, {});
  scheduler::run_retention_cleanup(*state);
  EXPECT_TRUE(state->retention_notice_given.load());
  auto report = storage::get_setting(storage(), "retention:effective:default");
  ASSERT_TRUE(report.ok() && report->has_value());
  const std::string& text = **report;
  // The comparison stops before reported_at because that value changes with each run.
  EXPECT_EQ(text.substr(0, text.find("\"reported_at\"")), R"({"enabled":true,"defaulted":true,"namespace":"default",)");
  // The defaults are 7 days for archived jobs, metrics and errors, 30 days for dead letters and 3
  // days for logs.
  EXPECT_NE(text.find(R"("windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,)"
                      R"("task_logs_ttl_ms":259200000,"task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000})"),
            std::string::npos)
      << text;

  // A second worker loses the election: no notice, no report, no deletion.
  ASSERT_TRUE(storage::delete_setting(storage(), "retention:effective:default").ok());
  // Seeded after the first run so that there are rows to lose: with the 60 ms window the second
  // worker would delete all six if it won. It loses because worker-a still holds the lock after
  // its run has returned.
  seed(std::nullopt);
  scheduler::SchedulerConfig short_window;
  short_window.result_ttl_ms = 60;
  auto loser = cleaner(std::nullopt, short_window, "worker-b");
  scheduler::run_retention_cleanup(*loser);
  EXPECT_FALSE(loser->retention_notice_given.load());
  EXPECT_FALSE(storage::get_setting(storage(), "retention:effective:default")->has_value());
  EXPECT_EQ(rows_of(std::nullopt), 6);
}

TEST_P(RetentionCleanup, RowQuotaTrimsReadOnlyTheCleanersOwnQuotaKey) {
  for (int i = 0; i < 3; ++i) seed("acme");
  seed("other");
  // Neither of these two keys may count. The first gives length 5 for a four-letter name, and the
  // second is valid but belongs to another namespace. Honouring either would empty a dead letter
  // list.
  ASSERT_TRUE(storage::set_setting(storage(), "quota:ns:5:acme", R"({"max_dead_rows":0})").ok());
  ASSERT_TRUE(storage::set_setting(storage(), "quota:ns:5:other", R"({"max_dead_rows":0})").ok());
  // Three seeds leave six archived jobs and three dead letters in acme, so the trims must remove
  // five and one.
  ASSERT_TRUE(storage::set_setting(storage(), "quota:ns:4:acme", R"({"max_archived_rows":1,"max_dead_rows":2})").ok());
  RetentionConfig off;  // every window off: only the trims delete
  scheduler::SchedulerConfig config;
  config.retention = off;
  scheduler::run_retention_cleanup(*cleaner("acme", config));
  EXPECT_EQ(archived_count_in("acme"), 1);
  EXPECT_EQ(dead_count_in("acme"), 2);
  EXPECT_EQ(dead_count_in("other"), 1);
}

TEST_P(RetentionCleanup, AMalformedQuotaDocumentSkipsOnlyTheTrims) {
  seed("acme");
  // The document cannot be parsed, so no row limit is known, yet the windows must still delete
  // everything.
  ASSERT_TRUE(storage::set_setting(storage(), "quota:ns:4:acme", "{not json").ok());
  scheduler::SchedulerConfig config;
  config.result_ttl_ms = 60;
  scheduler::run_retention_cleanup(*cleaner("acme", config));
  EXPECT_EQ(rows_of("acme"), 0);
}

KORVEL_INSTANTIATE_BACKENDS_ON(RetentionCleanup, kAllBackends);

}  // namespace
}  // namespace korvel::testing
