// Periodic task schedules on every storage backend: registration and re-registration, pause and resume, the due
// scan and the schedule update after a fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "core/periodic/next_run.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Tests how stored schedules are registered, paused, scanned for due tasks, rescheduled and
// deleted. A test builds entries with entry(), registers them with add(), calls the storage
// function in question and reads the outcome back, mostly with find() or due_names(). A task is
// identified by its name and namespace together. An absent namespace means different things to the
// two reads: list_periodic, behind find(), then returns the tasks without a namespace, while
// due_periodic, behind due_names(), scans all namespaces.
PeriodicEntry entry(std::string name, std::optional<std::string> ns = std::nullopt) {
  PeriodicEntry e;
  e.name = std::move(name);
  e.task_name = "app.tasks.report";
  e.cron_expr = "0 0 * * * *";
  e.args = Bytes{1, 2};
  e.queue = "default";
  e.next_run = 1'000'000;
  e.ns = std::move(ns);
  return e;
}

class StoragePeriodic : public testing::StorageBackendTest {
 protected:
  void add(const PeriodicEntry& e) {
    Status s = register_periodic(storage(), e);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  std::optional<PeriodicEntry> find(const std::string& name, std::optional<std::string> ns = std::nullopt) {
    auto rows = list_periodic(storage(), ns);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    if (!rows.ok()) return std::nullopt;
    for (const PeriodicEntry& e : *rows) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }

  // Stored tasks of every namespace.
  int64_t stored_tasks() {
    if (sql_backend()) return scalar("SELECT COUNT(*) FROM periodic_tasks");
    // The pattern also matches korvel:periodic:due, which is no task, so EXISTS takes off 1 when
    // that key is there and 0 when it is not. Six tasks with the due key give 7 - 1 = 6.
    return static_cast<int64_t>(testing::redis_keys("korvel:periodic:*").size()) -
           testing::redis_int(redis::Command("EXISTS").arg("korvel:periodic:due"));
  }
  std::vector<std::string> due_names(int64_t now, std::optional<std::string> ns = std::nullopt) {
    auto rows = due_periodic(storage(), now, ns);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    std::vector<std::string> names;
    if (rows.ok()) {
      for (const PeriodicEntry& e : *rows) names.push_back(e.name + "@" + e.ns.value_or("-"));
    }
    // The tests compare which tasks are due, not the order the scan returns them in.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(StoragePeriodic, RegisteringANewTaskInsertsItEnabledWithoutALastRun) {
  PeriodicEntry e = entry("hourly", "acme");
  e.timezone = "Europe/Berlin";
  add(e);
  std::optional<PeriodicEntry> got = find("hourly", "acme");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, e);
  EXPECT_TRUE(got->enabled);
  EXPECT_FALSE(got->last_run.has_value());
  EXPECT_FALSE(got->kwargs.has_value());
}

// Registering an existing name replaces task, args and queue but keeps the last run and the pause.
// The offered next run is taken only when the cron or the zone differs, and a zone added or
// removed counts as a difference.
TEST_P(StoragePeriodic, ReRegistrationKeepsTheNextRunUnlessTheScheduleChanged) {
  const struct {
    const char* what;
    std::optional<std::string> stored_zone;
    const char* new_cron;
    std::optional<std::string> new_zone;
    bool next_run_replaced;
  } cases[] = {
      {"same cron, no zone", std::nullopt, "0 0 * * * *", std::nullopt, false},
      {"same cron, same zone", "UTC", "0 0 * * * *", "UTC", false},
      {"other cron", std::nullopt, "0 30 * * * *", std::nullopt, true},
      {"zone added", std::nullopt, "0 0 * * * *", "UTC", true},
      {"zone removed", "UTC", "0 0 * * * *", std::nullopt, true},
      {"zone changed", "UTC", "0 0 * * * *", "Asia/Tokyo", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "task" + std::to_string(n++);
    PeriodicEntry first = entry(name);
    first.timezone = c.stored_zone;
    add(first);
    // Gives the stored row a last run of 500 and leaves its next run at 1'000'000, so that the
    // checks can tell kept values from offered ones: the second registration sets no last run and
    // offers 2'000'000.
    ASSERT_TRUE(update_periodic_schedule(storage(), name, 500, 1'000'000, std::nullopt).ok());
    auto paused = set_periodic_enabled(storage(), name, false, std::nullopt);
    ASSERT_TRUE(paused.ok() && *paused);

    PeriodicEntry again = entry(name);
    again.task_name = "app.tasks.renamed";
    again.args = Bytes{9};
    again.queue = "reports";
    again.cron_expr = c.new_cron;
    again.timezone = c.new_zone;
    again.next_run = 2'000'000;
    add(again);

    std::optional<PeriodicEntry> got = find(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->task_name, "app.tasks.renamed");
    EXPECT_EQ(got->args, Bytes{9});
    EXPECT_EQ(got->queue, "reports");
    EXPECT_EQ(got->cron_expr, c.new_cron);
    EXPECT_EQ(got->timezone, c.new_zone);
    EXPECT_EQ(got->next_run, c.next_run_replaced ? 2'000'000 : 1'000'000);
    EXPECT_EQ(got->last_run, 500);
    EXPECT_FALSE(got->enabled);  // re-registering a paused task keeps it paused
  }
  // Two registrations per name, yet one row per name: six, not twelve.
  EXPECT_EQ(stored_tasks(), static_cast<int64_t>(std::size(cases)));
}

TEST_P(StoragePeriodic, KwargsAreRefusedAndNothingIsWritten) {
  add(entry("nightly"));
  // This has the name of the stored task, so the refusal has to come before any field of the old
  // row is overwritten.
  PeriodicEntry e = entry("nightly");
  e.kwargs = Bytes{1};
  e.task_name = "changed";
  Status s = register_periodic(storage(), e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Config);
  EXPECT_EQ(s.error().to_string(),
            "config error: periodic task 'nightly': kwargs is reserved; fold keyword arguments into args");
  EXPECT_EQ(find("nightly")->task_name, "app.tasks.report");
  // kwargs is still set, so this covers a refused insert as the first part covered a refused
  // update.
  e.name = "fresh";
  EXPECT_FALSE(register_periodic(storage(), e).ok());
  EXPECT_FALSE(find("fresh").has_value());
}

TEST_P(StoragePeriodic, OneNameInTwoNamespacesIsTwoTasks) {
  add(entry("report"));
  PeriodicEntry named = entry("report", "a");
  named.next_run = 5;
  add(named);
  EXPECT_EQ(find("report")->next_run, 1'000'000);
  EXPECT_EQ(find("report", "a")->next_run, 5);

  // A delete in a namespace without that task succeeds with false and must leave both rows alone.
  auto other = delete_periodic(storage(), "report", "b");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
  auto paused = set_periodic_enabled(storage(), "report", false, "a");
  ASSERT_TRUE(paused.ok() && *paused);
  EXPECT_TRUE(find("report")->enabled);

  auto deleted = delete_periodic(storage(), "report", std::nullopt);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(find("report").has_value());
  EXPECT_TRUE(find("report", "a").has_value());
  deleted = delete_periodic(storage(), "report", std::nullopt);
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
}

// A task is due when it is enabled and its next run is at or before now. With now at 10'000,
// at-now (10'000) and named (5'000) are due, later (10'001) is not, and paused (9'999) is held
// back just by its pause.
TEST_P(StoragePeriodic, DueScanHonoursNextRunPauseAndNamespace) {
  constexpr int64_t now = 10'000;
  PeriodicEntry at_now = entry("at-now");
  at_now.next_run = now;
  PeriodicEntry later = entry("later");
  later.next_run = now + 1;
  PeriodicEntry named = entry("named", "a");
  named.next_run = now - 5000;
  PeriodicEntry paused = entry("paused");
  paused.next_run = now - 1;
  for (const PeriodicEntry& e : {at_now, later, named, paused}) add(e);
  ASSERT_TRUE(set_periodic_enabled(storage(), "paused", false, std::nullopt).ok());

  EXPECT_EQ(due_names(now), (std::vector<std::string>{"at-now@-", "named@a"}));
  EXPECT_EQ(due_names(now, "a"), std::vector<std::string>{"named@a"});
  EXPECT_EQ(due_names(now, "b"), std::vector<std::string>{});

  // Resuming leaves the passed next run alone, so the task is due at once.
  auto resumed = set_periodic_enabled(storage(), "paused", true, std::nullopt);
  ASSERT_TRUE(resumed.ok() && *resumed);
  EXPECT_EQ(find("paused")->next_run, now - 1);
  EXPECT_EQ(due_names(now), (std::vector<std::string>{"at-now@-", "named@a", "paused@-"}));

  auto missing = set_periodic_enabled(storage(), "nope", true, std::nullopt);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST_P(StoragePeriodic, UpdateAfterAFireMovesTheTaskOutOfTheDueScan) {
  const int64_t now = clock::now_ms();
  PeriodicEntry e = entry("every-minute", "a");
  e.cron_expr = "0 * * * * *";
  e.next_run = now - 1;
  add(e);
  ASSERT_EQ(due_names(now), std::vector<std::string>{"every-minute@a"});

  // The cron fires at second 0 of each minute, so the next run lies after now, at most a minute
  // ahead, and the task leaves the scan at now. It is due again once the scan time equals that
  // next run.
  auto next = periodic::next_run_utc(e.cron_expr, now);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(update_periodic_schedule(storage(), "every-minute", now, *next, "a").ok());
  std::optional<PeriodicEntry> got = find("every-minute", "a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->last_run, now);
  EXPECT_EQ(got->next_run, *next);
  EXPECT_EQ(due_names(now), std::vector<std::string>{});
  EXPECT_EQ(due_names(*next), std::vector<std::string>{"every-minute@a"});

  // The update addresses the task in its own namespace only, and a missing task is no error.
  ASSERT_TRUE(update_periodic_schedule(storage(), "every-minute", 1, 2, std::nullopt).ok());
  // Had the update without a namespace reached this task, its next run would be 2.
  EXPECT_EQ(find("every-minute", "a")->next_run, *next);
  EXPECT_TRUE(update_periodic_schedule(storage(), "gone", 1, 2, std::nullopt).ok());
}

TEST_P(StoragePeriodic, ConcurrentRegistrationsOfOneNewTaskLeaveOneRow) {
  constexpr int kThreads = 8;
  // Holds the threads until all eight are ready, so that the registrations of a name not yet
  // stored overlap as far as possible.
  std::latch start(kThreads);
  // One slot per thread, sized beforehand, needs no lock; the slots are read after the joins.
  std::vector<Status> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      PeriodicEntry e = entry("shared");
      e.queue = "q" + std::to_string(i);
      start.arrive_and_wait();
      outcomes[i] = register_periodic(storage(), e);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& s : outcomes) EXPECT_TRUE(s.ok()) << s.error().to_string();
  // Losing the race must look like a re-registration: all calls succeed and one row stays. Which
  // thread's queue it holds is left open.
  EXPECT_EQ(stored_tasks(), 1);
}

KORVEL_INSTANTIATE_BACKENDS_ON(StoragePeriodic, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
