// Claims of chosen tasks on the SQL backends behind a large backlog of other tasks' jobs: they take
// the chosen tasks' jobs in the claim order of the unfiltered claim (priority, due time, newest
// first on a lifo queue, namespaces and dependencies kept), and what the read visits does not grow
// with the jobs it passes over (SQLite: virtual machine steps of the statements run; PostgreSQL:
// rows the transaction read from the jobs table).
#include <algorithm>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sql/connection.h"
#include "core/sql/sqlite.h"
#include "core/storage/sql_common/claims.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

constexpr int64_t kNow = 1'000'000;

// The virtual machine steps of every statement run on SQLite connections opened while a count is
// kept (all of a second handle's, its writer's included).
std::atomic<int64_t> g_steps{0};

// The times statements run on such connections were prepared again (their plan thrown away).
std::atomic<int64_t> g_reprepares{0};

int count_steps(unsigned, void*, void* stmt, void*) {
  g_steps += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
  g_reprepares += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_REPREPARE, 1);
  return 0;
}

int trace_steps(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, count_steps, nullptr);
  return SQLITE_OK;
}

class FilteredClaims : public testing::StorageBackendTest {
 protected:
  // A second handle on the test's SQLite database whose statements count their steps in g_steps.
  Result<storage::Storage> traced_second_handle() {
    auto entry = reinterpret_cast<void (*)()>(trace_steps);
    if (sqlite3_auto_extension(entry) != SQLITE_OK) return CoreError::other("tracing every connection refused");
    auto handle = open_second_handle();
    sqlite3_cancel_auto_extension(entry);
    return handle;
  }

  // `n` due jobs of `task` in `queue`, all due before any job a case adds by name.
  void backlog(int n, const std::string& queue, const std::string& task) {
    in_transaction([&](sql::Connection& conn) -> Status {
      for (int i = 0; i < n; ++i) {
        Job j = make_job(queue, task);
        j.scheduled_at = 1000 + i % 7;
        KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
      }
      return {};
    });
    // The planner's statistics as the storage layer refreshes them after a large enqueue.
    if (dialect() == sql::Dialect::Postgres) exec("ANALYZE jobs");
  }

  // `n` jobs of `task` in `queue`, due one millisecond apart from kNow - 1000 on: their ids, in claim
  // order.
  std::vector<std::string> due_jobs(int n, const std::string& queue, const std::string& task) {
    std::vector<std::string> ids;
    in_transaction([&](sql::Connection& conn) -> Status {
      for (int i = 0; i < n; ++i) {
        Job j = make_job(queue, task);
        j.scheduled_at = kNow - 1000 + i;
        KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
        ids.push_back(j.id);
      }
      return {};
    });
    return ids;
  }

  // What a read of `tasks` visits with 300 and with 3000 jobs of `other` due ahead of three of
  // `own` (each in a queue of its own): about the same.
  void expect_visits_level(const TaskFilter& tasks, const std::string& other, const std::string& own) {
    std::vector<int64_t> visited;
    for (int n : {300, 3000}) {
      const std::string q = fmt::format("q-{}", n);
      backlog(n, q, other);
      for (int i = 0; i < 3; ++i) {
        Job j = make_job(q, own);
        j.scheduled_at = kNow - 10 + i;
        insert(j);
      }
      visited.push_back(visits(q, tasks, 16));
    }
    ASSERT_GT(visited[0], 0);
    EXPECT_LT(visited[1], visited[0] + visited[0] / 2 + 200)
        << "300 ahead: " << visited[0] << ", 3000 ahead: " << visited[1];
  }

  // What one candidate read of `tasks` visits on a connection of its own, inside a transaction
  // rolled back after it.
  int64_t visits(const std::string& queue, const TaskFilter& tasks, int64_t limit) {
    auto conn = pool().checkout();
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    if (!conn.ok()) return -1;
    sql::Connection& c = **conn;
    if (sql::SqliteConnection* lite = c.sqlite()) {
      int64_t steps = 0;
      auto read = [&] {
        steps = 0;
        auto got = sql_common::select_claim_candidates(c, queue, kNow, std::nullopt, limit, false, tasks);
        EXPECT_TRUE(got.ok()) << got.error().to_string();
      };
      sqlite3_trace_v2(
          lite->raw(), SQLITE_TRACE_PROFILE,
          [](unsigned, void* total, void* stmt, void*) {
            *static_cast<int64_t*>(total) +=
                sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
          },
          &steps);
      read();  // a statement kept prepared from before counts its earlier runs once: read again
      read();
      sqlite3_trace_v2(lite->raw(), 0, nullptr, nullptr);
      return steps;
    }
    int64_t read = -1;
    Status s = sql::in_transaction(c, sql::TxnKind::Write, [&]() -> Status {
      KORVEL_TRY(sql_common::select_claim_candidates(c, queue, kNow, std::nullopt, limit, false, tasks));
      KORVEL_ASSIGN_OR_RETURN(
          read, sql::query_count(c, sql::Statement("SELECT COALESCE(seq_tup_read, 0) + COALESCE(idx_tup_fetch, 0) "
                                                   "FROM pg_stat_xact_user_tables WHERE relname = 'jobs' "
                                                   "AND schemaname = current_schema()",
                                                   {})));
      return {};
    });
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return read;
  }
};

// The chosen tasks' jobs, named, after a backlog of the others: claimed in the unfiltered claim's
// order, one at a time and in batches, oldest and newest first.
TEST_P(FilteredClaims, ChosenTasksAreClaimedInClaimOrderBehindABacklogOfOthers) {
  struct Named {
    std::string label;
    std::string task;
    int32_t priority;
    int64_t scheduled_at;
    std::optional<std::string> ns = std::nullopt;
    bool waits = false;  // on a job that never ends
  };
  struct Case {
    std::string name;
    TaskFilter tasks;
    std::string backlog_task;  // 1,200 jobs due before the named ones ("" for none)
    bool newest_first;
    std::vector<std::string> want;  // labels, in claim order: at most five claims
    std::string after_task = "";    // 300 jobs due after the named ones, labelled "after"
    // Instead: 300 jobs first in the queue, all due at one time, their ids in turn of `after_task`
    // (labelled "first-<n>") and of "s".
    bool first_mixed = false;
  };
  // Later jobs are due later; "later" and the namespaced and waiting ones are never claimed.
  const std::vector<Named> named = {
      {"a-low", "a", 0, kNow - 300}, {"a-high", "a", 5, kNow - 100},  {"a-old", "a", 0, kNow - 400},
      {"b-mid", "b", 2, kNow - 200}, {"a-later", "a", 9, kNow + 500}, {"a-other-ns", "a", 9, kNow - 900, "n"},
      {"b-waits", "b", 9, kNow - 900, std::nullopt, true},
  };
  const std::vector<Case> cases = {
      {"only a", TaskFilter::only({"a"}), "s", false, {"a-high", "a-old", "a-low"}},
      {"only a and b", TaskFilter::only({"a", "b"}), "s", false, {"a-high", "b-mid", "a-old", "a-low"}},
      {"except s", TaskFilter::except({"s"}), "s", false, {"a-high", "b-mid", "a-old", "a-low"}},
      {"except b and s", TaskFilter::except({"b", "s"}), "s", false, {"a-high", "a-old", "a-low"}},
      {"only a, lifo", TaskFilter::only({"a"}), "s", true, {"a-high", "a-low", "a-old"}},
      {"except s, lifo", TaskFilter::except({"s"}), "s", true, {"a-high", "b-mid", "a-low", "a-old"}},
      {"only a task with no job", TaskFilter::only({"x"}), "s", false, {}},
      {"except every task", TaskFilter::except({"a", "b", "s"}), "s", false, {}},
      // Many jobs of the chosen tasks: behind the backlog, or first in the queue.
      {"only a, many", TaskFilter::only({"a"}), "s", false, {"a-high", "a-old", "a-low", "after", "after"}, "a"},
      {"except s, many, no backlog", TaskFilter::except({"s"}), "", false, {"a-high", "b-mid", "a-old", "a-low", "after"},
       "a"},
      {"only a, many, lifo", TaskFilter::only({"a"}), "s", true, {"a-high", "after", "after", "after", "after"}, "a"},
      {"except s, a group of both first", TaskFilter::except({"s"}), "", false,
       {"first-0", "first-2", "first-4", "first-6", "first-8"}, "a", true},
      {"only a, a group of both first", TaskFilter::only({"a"}), "s", false,
       {"first-0", "first-2", "first-4", "first-6", "first-8"}, "a", true},
  };
  Job never = make_job("deps", "never");
  never.scheduled_at = kNow + 1'000'000;
  never = insert(never);
  for (const Case& c : cases) {
    for (bool one_at_a_time : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, one_at_a_time ? "one at a time" : "in a batch"));
      const std::string q = fmt::format("q{}", &c - cases.data()) + (one_at_a_time ? "-one" : "-batch");
      if (!c.backlog_task.empty()) backlog(1200, q, c.backlog_task);
      std::map<std::string, std::string> label;
      for (const Named& n : named) {
        Job j = make_job(q, n.task, n.ns);
        j.priority = n.priority;
        j.scheduled_at = n.scheduled_at;
        j = insert(j, n.waits ? std::vector<std::string>{never.id} : std::vector<std::string>{});
        label[j.id] = n.label;
      }
      if (!c.after_task.empty()) {
        in_transaction([&](sql::Connection& conn) -> Status {
          for (int i = 0; i < 300; ++i) {
            Job j = make_job(q, c.first_mixed && i % 2 == 1 ? "s" : c.after_task);
            j.scheduled_at = kNow - 50 + (c.first_mixed ? 0 : i % 5);
            if (c.first_mixed) {
              j.id = fmt::format("00000-{}-first-{:04}", q, i);  // before every other id: the head walk reads them
              j.priority = 9;
            }
            KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
            label[j.id] = c.first_mixed ? (i % 2 == 0 ? fmt::format("first-{}", i) : "s") : "after";
          }
          return {};
        });
      }
      NewestFirstQueues lifo;
      if (c.newest_first) lifo.insert(q);
      std::vector<std::string> got;
      if (one_at_a_time) {
        for (int i = 0; i < 5; ++i) {
          auto one = claim_batch(storage(), {q}, kNow, std::nullopt, lifo, std::nullopt, c.tasks);
          ASSERT_TRUE(one.ok()) << one.error().to_string();
          if (one->claimed) got.push_back(label.count(one->claimed->id) ? label[one->claimed->id] : "backlog");
        }
      } else {
        auto many = claim_job(storage(), {q}, kNow, std::nullopt, 5, lifo, std::nullopt, c.tasks);
        ASSERT_TRUE(many.ok()) << many.error().to_string();
        for (const Job& j : many->claimed) got.push_back(label.count(j.id) ? label[j.id] : "backlog");
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

// The read of a kind with room costs what it takes: ten times the other kind's backlog ahead of
// its jobs adds next to nothing to what it visits.
TEST_P(FilteredClaims, ReadOfOnlySomeTasksVisitsNoMoreForAGreaterBacklogOfOthers) {
  expect_visits_level(TaskFilter::only({"a"}), "s", "a");
}

TEST_P(FilteredClaims, ReadOfEveryTaskButSomeVisitsNoMoreForAGreaterBacklogOfThose) {
  expect_visits_level(TaskFilter::except({"a"}), "a", "s");
}

// A claim over a queue whose jobs are mostly not yet due reads none of those: with nothing due,
// with one job due in the band of the delayed ones, and with one due in a lower band, its
// statements take about as many steps with 3000 jobs delayed as with 300.
TEST_P(FilteredClaims, JobsNotYetDueCostAClaimNothing) {
  if (dialect() != sql::Dialect::Sqlite) GTEST_SKIP() << "PostgreSQL reads a queue's due jobs beside the claim index";
  auto handle = traced_second_handle();
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  struct Case {
    std::string name;
    std::optional<int32_t> due_priority;  // the one due job's, none when nothing is due
  };
  const Case cases[] = {{"nothing due", std::nullopt}, {"one due in their band", 3}, {"one due below them", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> steps;
    for (int n : {300, 3000}) {
      const std::string q = fmt::format("q-{}-{}", &c - cases, n);
      in_transaction([&](sql::Connection& conn) -> Status {
        for (int i = 0; i < n; ++i) {
          Job j = make_job(q, "later");
          j.priority = 3;
          j.scheduled_at = kNow + 3'600'000 + i;
          KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
        }
        return {};
      });
      std::string due_id;
      if (c.due_priority) {
        Job j = make_job(q, "now");
        j.priority = *c.due_priority;
        j.scheduled_at = kNow - 5;
        due_id = insert(j).id;
      }
      (void)claim_job(*handle, {"warm-up"}, kNow, std::nullopt, 4, {}, std::nullopt, TaskFilter{});
      g_steps = 0;
      auto claimed = claim_job(*handle, {q}, kNow, std::nullopt, 4, {}, std::nullopt, TaskFilter{});
      steps.push_back(g_steps.load());
      ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
      ASSERT_EQ(claimed->claimed.size(), c.due_priority ? 1u : 0u);
      if (c.due_priority) {
        EXPECT_EQ(claimed->claimed.front().id, due_id);
      }
    }
    ASSERT_GT(steps[0], 0);
    EXPECT_LT(steps[1], steps[0] + steps[0] / 2 + 200) << "300 delayed: " << steps[0] << ", 3000: " << steps[1];
  }
}

// A queue whose jobs hold more priorities than the claim reads band by band is read in claim order
// in one walk, as a search per band would then cost more than the walk: due jobs beyond the bands
// read are still taken in their order, and a claim over thousands of delayed bands costs about what
// the walk of those jobs does.
TEST_P(FilteredClaims, AQueueOfManyBandsIsWalkedInClaimOrder) {
  if (dialect() != sql::Dialect::Sqlite) GTEST_SKIP() << "PostgreSQL reads a queue's due jobs in one read";
  auto handle = traced_second_handle();
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  constexpr int kDelayed = 2000;
  constexpr int64_t kStepsPerDelayedJob = 20;  // a walk takes about 8; a search per band about 75
  struct Case {
    std::string name;
    std::vector<int32_t> due;  // the due jobs' priorities, in claim order
  };
  const Case cases[] = {{"nothing due", {}}, {"due in a high band and below the bands read", {2990, 1500, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = fmt::format("bands-{}", &c - cases);
    in_transaction([&](sql::Connection& conn) -> Status {
      for (int i = 0; i < kDelayed; ++i) {
        Job j = make_job(q, "later");
        j.priority = 1000 + i;
        j.scheduled_at = kNow + 3'600'000;
        KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
      }
      return {};
    });
    std::vector<std::string> due_ids;
    for (int32_t p : {5, 1500, 2990}) {
      if (std::find(c.due.begin(), c.due.end(), p) == c.due.end()) continue;
      Job j = make_job(q, "now");
      j.priority = p;
      j.scheduled_at = kNow - 5;
      due_ids.insert(due_ids.begin(), insert(j).id);
    }
    (void)claim_job(*handle, {"warm-up"}, kNow, std::nullopt, 4, {}, std::nullopt, TaskFilter{});
    g_steps = 0;
    auto claimed = claim_job(*handle, {q}, kNow, std::nullopt, 4, {}, std::nullopt, TaskFilter{});
    const int64_t claim_steps = g_steps.load();
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    std::vector<std::string> got;
    for (const Job& j : claimed->claimed) got.push_back(j.id);
    EXPECT_EQ(got, due_ids);
    EXPECT_LT(claim_steps, kStepsPerDelayedJob * kDelayed) << "claim " << claim_steps;
  }
}

// Claims one after another of a kind whose many jobs lie behind a backlog of another task's take
// them in claim order, and each costs about as much behind ten times that backlog. A job of the kind
// enqueued since that comes first is taken first; a job of another task enqueued since, or one of
// the kind that comes after the others, changes nothing; a job another claimer took, or one no
// longer due, is passed over. The cost: on SQLite the steps of a claim's statements; on PostgreSQL
// the buffers the kind's candidate reads touched (counted by pg_stat_statements).
TEST_P(FilteredClaims, ClaimsBehindABacklogKeepTheClaimOrderAndCostWhatTheyTake) {
  const bool sqlite = dialect() == sql::Dialect::Sqlite;
  auto handle = sqlite ? traced_second_handle() : open_second_handle();
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  auto count_buffers = [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool().checkout());
    return sql::query_count(
        *conn, sql::Statement("SELECT coalesce(sum(shared_blks_hit + shared_blks_read), 0)::bigint FROM "
                               "public.pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = "
                               "current_database()) AND query LIKE '%CROSS JOIN LATERAL%'",
                               {}));
  };
  if (!sqlite) {
    // From zero, so that only this test's statements are counted and none is dropped from a full table.
    auto conn = pool().checkout();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    if (!(*conn)->execute_text("SELECT public.pg_stat_statements_reset()").ok() || !count_buffers().ok()) {
      GTEST_SKIP() << "the server does not load pg_stat_statements, or this role may not reset it";
    }
  }
  auto buffers = [&]() -> int64_t {
    Result<int64_t> n = count_buffers();
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : -1;
  };
  const TaskFilter only_a = TaskFilter::only({"a"});
  // The claims of the kind behind `ahead` jobs of "s", and what each cost.
  auto claims_behind = [&](int ahead) {
    SCOPED_TRACE(fmt::format("{} ahead", ahead));
    const std::string q = fmt::format("behind-{}", ahead);
    backlog(ahead, q, "s");
    const std::vector<std::string> own = due_jobs(600, q, "a");
    std::vector<int64_t> costs;
    auto claim = [&]() {
      g_steps = 0;
      const int64_t before = sqlite ? 0 : buffers();
      auto one = claim_batch(*handle, {q}, kNow, std::nullopt, {}, std::nullopt, only_a);
      EXPECT_TRUE(one.ok()) << one.error().to_string();
      costs.push_back(sqlite ? g_steps.load() : buffers() - before);
      return one.ok() && one->claimed ? one->claimed->id : std::string();
    };
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(claim(), own[i]);

    Job early = make_job(q, "a");
    early.scheduled_at = kNow - 5000;
    early = insert(early);
    EXPECT_EQ(claim(), early.id) << "a job of the kind enqueued since, due before the others";
    EXPECT_EQ(claim(), own[4]);

    backlog(50, q, "s");
    exec(fmt::format("UPDATE jobs SET status = {} WHERE id = '{}'", job_status_code(JobStatus::Running), own[5]));
    exec(fmt::format("UPDATE jobs SET scheduled_at = {} WHERE id = '{}'", kNow + 60'000, own[6]));  // retried later
    EXPECT_EQ(claim(), own[7]) << "one taken by another claimer and one due later now are passed over";

    Job later = make_job(q, "a");
    later.scheduled_at = kNow;
    later = insert(later);
    EXPECT_EQ(claim(), own[8]) << "a job of the kind enqueued since that comes after the others";
    return costs;
  };
  const std::vector<int64_t> small = claims_behind(1200);
  const std::vector<int64_t> large = claims_behind(12'000);
  ASSERT_EQ(small.size(), large.size());
  for (size_t i = 0; i < small.size(); ++i) {
    ASSERT_GT(small[i], 0) << "claim " << i;
    EXPECT_LT(large[i], small[i] + small[i] / 2 + 200) << "claim " << i << ": " << small[i] << " behind 1200, "
                                                       << large[i] << " behind 12000";
  }
}

// Claims of every kind, one after another, run statements prepared once: no index condition of the
// jobs table makes SQLite's planner weigh a statement's bound values, which would prepare the
// statement again whenever it is bound.
TEST_P(FilteredClaims, ClaimsRunTheirStatementsAsPrepared) {
  if (dialect() != sql::Dialect::Sqlite) GTEST_SKIP() << "SQLite prepares the statements it keeps";
  auto handle = traced_second_handle();
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  backlog(50, "again", "s");
  (void)due_jobs(50, "again", "a");
  const TaskFilter filters[] = {TaskFilter{}, TaskFilter::only({"a"}), TaskFilter::except({"a"})};
  for (const TaskFilter& tasks : filters) {
    (void)claim_job(*handle, {"again"}, kNow, std::nullopt, 2, {}, std::nullopt, tasks);  // prepares them
  }
  g_reprepares = 0;
  for (int round = 0; round < 3; ++round) {
    for (const TaskFilter& tasks : filters) {
      auto claimed = claim_job(*handle, {"again"}, kNow, std::nullopt, 2, {}, std::nullopt, tasks);
      ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
      EXPECT_EQ(claimed->claimed.size(), 2u);
    }
  }
  EXPECT_EQ(g_reprepares.load(), 0);
}

// A job of the kind that a read behind a backlog did not find because it was not pending, or not
// yet due, then (a delay or a retry's back-off that ends, a job given back) is claimed in its place
// by the claim after it: before the jobs that read found. The backlog of the other task lies in one
// priority band, or in more bands than a claim reads one by one.
TEST_P(FilteredClaims, AJobThatComesDueOrReturnsToPendingIsClaimedInItsPlace) {
  enum class Event { Delayed, Retried, GivenBack };
  struct Case {
    std::string name;
    Event event;
    TaskFilter tasks;
    bool newest_first = false;
    int bands = 1;  // the backlog's priorities
  };
  const TaskFilter only_a = TaskFilter::only({"a"});
  const TaskFilter except_s = TaskFilter::except({"s"});
  const std::vector<Case> cases = {
      {"delayed", Event::Delayed, only_a},
      {"delayed, backlog over 70 bands", Event::Delayed, only_a, false, 70},
      {"delayed, every task but some", Event::Delayed, except_s, false, 70},
      {"delayed, lifo", Event::Delayed, only_a, true},
      {"retried", Event::Retried, only_a},
      {"retried, backlog over 70 bands", Event::Retried, only_a, false, 70},
      {"retried, lifo", Event::Retried, only_a, true},
      {"given back", Event::GivenBack, only_a},
      {"given back, every task but some", Event::GivenBack, except_s},
      {"given back, backlog over 70 bands", Event::GivenBack, only_a, false, 70},
      {"given back, lifo", Event::GivenBack, only_a, true},
  };
  constexpr int64_t kLater = kNow + 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = fmt::format("returns-{}", &c - cases.data());
    in_transaction([&](sql::Connection& conn) -> Status {
      for (int i = 0; i < 1200; ++i) {
        Job j = make_job(q, "s");
        j.priority = i % c.bands;
        j.scheduled_at = 1000 + i % 7;
        KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
      }
      return {};
    });
    const std::vector<std::string> own = due_jobs(600, q, "a");
    if (dialect() == sql::Dialect::Postgres) exec("ANALYZE jobs");
    // Delayed: due at kLater, in a higher band (lifo: the band of the others, newest of all then).
    // Retried: due now in a higher band, so the first claim takes it; its retry is due at kLater.
    Job special = make_job(q, "a");
    special.priority = c.newest_first && c.event == Event::Delayed ? 0 : 80;
    special.scheduled_at = c.event == Event::Delayed ? kLater : kNow - 2000;
    std::string special_id;
    if (c.event != Event::GivenBack) special_id = insert(special).id;
    NewestFirstQueues lifo;
    if (c.newest_first) lifo.insert(q);
    auto claim = [&](int64_t now) {
      auto one = claim_batch(storage(), {q}, now, std::nullopt, lifo, std::nullopt, c.tasks);
      EXPECT_TRUE(one.ok()) << one.error().to_string();
      return one.ok() && one->claimed ? one->claimed->id : std::string();
    };
    const std::string first = claim(kNow);
    const std::string second = claim(kNow);
    switch (c.event) {
      case Event::Delayed:
        EXPECT_EQ(first, c.newest_first ? own.back() : own[0]);
        break;
      case Event::Retried:
        EXPECT_EQ(first, special_id);
        exec(fmt::format("UPDATE jobs SET status = {}, started_at = NULL, retry_count = 1, scheduled_at = {} "
                         "WHERE id = '{}'",
                         job_status_code(JobStatus::Pending), kLater, special_id));
        break;
      case Event::GivenBack:
        special_id = first;
        exec(fmt::format("UPDATE jobs SET status = {}, started_at = NULL WHERE id = '{}'",
                         job_status_code(JobStatus::Pending), special_id));
        break;
    }
    EXPECT_EQ(claim(kLater), special_id) << "second claim took " << second;
  }
}

KORVEL_INSTANTIATE_BACKENDS(FilteredClaims);

}  // namespace
}  // namespace korvel::storage
