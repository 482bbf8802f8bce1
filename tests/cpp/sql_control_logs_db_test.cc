// The statements over the coordination, periodic, settings, log, metric, replay and audit tables,
// run on a migrated SQLite file and a migrated PostgreSQL schema: every sample runs, and the
// decisions the statements leave to the database (the periodic next-run CASE, whole-row writes
// that clear absent columns) and the row readers behave the same on both.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/postgres_bootstrap.h"
#include "core/storage/sqlite/migrate.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/sql/statements/periodic_settings.h"
#include "core/sql/statements/row_read.h"
#include "core/sql/statements/workers_control.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

// Runs the same checks on SQLite and PostgreSQL through one parameterized fixture. SetUp opens one
// migrated database; exec and query then hide which connection is in use, returning changed-row
// counts and decoded records. Readers are generic lambdas called with a statement on SQLite, or
// with a result and a row index on PostgreSQL, and the row_of overloads turn either form into a
// row object with the same accessors. Tests write through exec, read back through query and
// compare.
SqliteRow row_of(const SqliteStatement& s) { return SqliteRow(s); }
PgRow row_of(const PgResult& r, int i) { return PgRow(r, i); }

// One migrated database of either dialect, with one connection to it.
class SqlControlLogsDb : public ::testing::TestWithParam<Dialect> {
 protected:
  // Each test gets its own database: a file in a temporary directory, or a schema with a random
  // name. Of the two connections exactly one is set on success, and the helpers below branch on
  // that.
  void SetUp() override {
    if (dialect() == Dialect::Sqlite) {
      path_ = dir_.file("korvel.db");
      {
        // The pool is needed just for the migration. The inner block ends its life before the
        // fixture opens its own connection to the same file.
        auto pool = open_sqlite_pool(path_);
        ASSERT_TRUE(pool.ok()) << pool.error().to_string();
        auto migrated = sqlite::migrate(**pool);
        ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
      }
      auto conn = SqliteConnection::open(path_);
      ASSERT_TRUE(conn.ok()) << conn.error().to_string();
      lite_.emplace(std::move(conn).value());
      return;
    }
    auto url = testing::pg_test_url();
    // Without a server the PostgreSQL half is skipped, not failed. TearDown still runs after a
    // skip, which is why it checks for an empty schema name.
    if (!url) GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    url_ = *url;
    // A random suffix keeps test runs that share one server apart.
    schema_ = "korvel_test_" + testing::random_suffix();
    auto storage = postgres::open_sql_pool(url_, schema_, true, testing::quick_pg_settings(1));
    ASSERT_TRUE(storage.ok()) << storage.error().to_string();
    auto conn = PgConnection::connect(url_, std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    pg_.emplace(std::move(conn).value());
    // The statements name tables without a schema, so this connection has to look them up in the
    // test's own schema. The setting belongs to the session and would be lost on a new connection.
    ASSERT_TRUE(pg_->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
  }

  // The test's connection is closed first, so a lock it may still hold cannot block the DROP
  // SCHEMA sent on a new connection. The schema name is empty for SQLite and after a skip, where
  // there is nothing to drop. A failed drop is ignored and does not change the test's outcome.
  void TearDown() override {
    pg_.reset();
    if (schema_.empty()) return;
    auto conn = PgConnection::connect(url_, std::chrono::seconds(5));
    if (conn.ok()) (void)conn->execute("DROP SCHEMA IF EXISTS " + postgres::quote_ident(schema_) + " CASCADE");
  }

  Dialect dialect() const { return GetParam(); }

  // Runs a statement; returns the changed-row count.
  Result<int64_t> run(const Statement& s) {
    // Whether lite_ is set stands in for the dialect here and in the two readers below.
    if (lite_) {
      auto stmt = lite_->prepare(s.text());
      if (!stmt.ok()) return std::move(stmt).error();
      KORVEL_TRY(stmt->bind_all(s.binds()));
      return stmt->run();
    }
    auto res = pg_->query(s.text(), s.binds());
    if (!res.ok()) return std::move(res).error();
    return static_cast<int64_t>(res->affected_rows());
  }

  // Records a failure and returns -1, which no expected count equals, so the caller's comparison
  // fails as well. Calls that ignore the result still report the error through the expectations.
  int64_t exec(Result<Statement> s) {
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return -1;
    auto n = run(*s);
    EXPECT_TRUE(n.ok()) << n.error().to_string() << "\n" << s->text();
    return n.ok() ? *n : -1;
  }

  // The record type is what the reader's result holds when it is called with a PostgreSQL result
  // and row. It is used for both dialects, so a reader must produce the same type in its
  // one-argument form.
  template <class Read>
  using Records = std::vector<std::decay_t<decltype(*std::declval<Read>()(std::declval<const PgResult&>(), 0))>>;

  // Every row of a query, each read by `read(stmt)` (SQLite) or `read(result, row)` (PostgreSQL).
  template <class Read>
  Records<Read> query(Result<Statement> s, Read read) {
    Records<Read> out;
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return out;
    if (lite_) {
      auto stmt = lite_->prepare(s->text());
      EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
      if (!stmt.ok()) return out;
      EXPECT_TRUE(stmt->bind_all(s->binds()).ok());
      // step reports true while it stands on a row and false at the end. The row must be read
      // before the next step, which moves the statement on.
      for (;;) {
        auto more = stmt->step();
        EXPECT_TRUE(more.ok()) << more.error().to_string();
        if (!more.ok() || !*more) break;
        auto rec = read(*stmt);
        EXPECT_TRUE(rec.ok()) << rec.error().to_string();
        // A row that fails to decode is reported and left out, so the records returned may be
        // fewer than the rows found.
        if (rec.ok()) out.push_back(std::move(rec).value());
      }
      return out;
    }
    auto res = pg_->query(s->text(), s->binds());
    EXPECT_TRUE(res.ok()) << res.error().to_string();
    if (!res.ok()) return out;
    for (int i = 0; i < res->rows(); ++i) {
      auto rec = read(*res, i);
      EXPECT_TRUE(rec.ok()) << rec.error().to_string();
      if (rec.ok()) out.push_back(std::move(rec).value());
    }
    return out;
  }

  // The first row of a fixed SQL text, read by `read`; the read's error when it fails.
  template <class Read>
  auto read_first(const std::string& sql, Read read) -> decltype(read(std::declval<const PgResult&>(), 0)) {
    // Unlike query, this hands errors back instead of recording them, so a test can expect a
    // reader to refuse a row. The SQL must yield at least one row, because the reader is called
    // without testing for one.
    if (lite_) {
      auto stmt = lite_->prepare(sql);
      if (!stmt.ok()) return std::move(stmt).error();
      auto more = stmt->step();
      if (!more.ok()) return std::move(more).error();
      return read(*stmt);
    }
    auto res = pg_->query(sql);
    if (!res.ok()) return std::move(res).error();
    return read(*res, 0);
  }

  // Compiles a select without a WHERE clause and binds an empty argument set, for reading back a
  // table in full.
  Result<Statement> whole_table(const std::vector<Expr>& columns, Table t) {
    return Template::compile(Select(t).columns(columns), dialect()).bind(Args());
  }

  // Declared before the connection because members are destroyed in reverse order: the SQLite
  // connection closes before the directory object goes away.
  testing::TempDir dir_;
  std::string path_;
  std::optional<SqliteConnection> lite_;
  std::string url_;
  std::string schema_;
  std::optional<PgConnection> pg_;
};

TEST_P(SqlControlLogsDb, EverySampleRuns) {
  std::vector<StatementSample> samples = workers_control_samples();
  // Elements of an initializer list are const, so each list is copied into the loop variable; that
  // copy is what the inner loop moves from.
  for (auto more : {periodic_settings_samples(), logs_metrics_audit_samples()}) {
    for (auto& s : more) samples.push_back(std::move(s));
  }
  for (const StatementSample& sample : samples) {
    // The flag tested is the one for the dialect of this run.
    if (dialect() == Dialect::Postgres ? !sample.postgres : !sample.sqlite) continue;
    SCOPED_TRACE(sample.name);
    auto statements = sample.render(dialect());
    ASSERT_TRUE(statements.ok()) << statements.error().to_string();
    for (const Statement& s : *statements) {
      auto n = run(s);
      EXPECT_TRUE(n.ok()) << n.error().to_string() << "\n" << s.text();
    }
  }
}

// One re-registration: the stored schedule, the new one, and whether the next run should be
// replaced by the new value. The zones are optional because a missing zone is stored as NULL.
struct ScheduleCase {
  const char* name;
  const char* stored_cron;
  std::optional<std::string> stored_tz;
  const char* new_cron;
  std::optional<std::string> new_tz;
  bool replaced;
};

TEST_P(SqlControlLogsDb, PeriodicReRegistrationKeepsNextRunUnlessTheScheduleChanged) {
  // Adding or dropping a zone compares NULL with a value, which a plain SQL equality answers with
  // NULL instead of false. These cases pin that such a change counts as a new schedule, while two
  // missing zones count as equal.
  const ScheduleCase cases[] = {
      {"same cron, no zone", "0 * * * *", std::nullopt, "0 * * * *", std::nullopt, false},
      {"same cron, same zone", "0 * * * *", "UTC", "0 * * * *", "UTC", false},
      {"zone dropped", "0 * * * *", "UTC", "0 * * * *", std::nullopt, true},
      {"zone added", "0 * * * *", std::nullopt, "0 * * * *", "UTC", true},
      {"zone changed", "0 * * * *", "UTC", "0 * * * *", "Europe/Berlin", true},
      {"cron changed", "0 * * * *", std::nullopt, "5 * * * *", std::nullopt, true},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeriodicEntry stored;
    stored.name = "p";
    stored.task_name = "old_task";
    stored.cron_expr = c.stored_cron;
    stored.args = Bytes{9};
    stored.queue = "default";
    stored.enabled = false;
    stored.next_run = 1000;
    stored.timezone = c.stored_tz;
    stored.ns = "acme";
    // Every case uses the same name and namespace, so the row of the previous case is removed
    // first. The first pass deletes nothing, so the count is not checked.
    exec(delete_from_periodic_tasks_by_name(dialect(), "acme", "p"));
    ASSERT_EQ(exec(insert_into_periodic_tasks(dialect(), stored)), 1);

    // Copies the namespace and name, so the update finds the stored row; the fields changed next
    // are the ones under test.
    PeriodicEntry again = stored;
    again.task_name = "new_task";
    again.cron_expr = c.new_cron;
    again.timezone = c.new_tz;
    again.args.reset();
    again.next_run = 2000;
    ASSERT_EQ(exec(update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(dialect(), again)),
              1);

    // A variadic lambda wraps the reader because a set of overloads or a template cannot be passed
    // as a function argument by name alone.
    auto rows = query(select_periodic_tasks_rows_by_filter(dialect(), "acme"),
                      [](const auto&... row) { return read_periodic_entry(row...); });
    ASSERT_EQ(rows.size(), 1u);
    // The update offers 2000 in all cases. With an unchanged cron and zone the stored 1000 stays,
    // so registering again at startup does not push a due run back.
    EXPECT_EQ(rows[0].next_run, c.replaced ? 2000 : 1000);
    EXPECT_EQ(rows[0].task_name, "new_task");
    EXPECT_EQ(rows[0].timezone, c.new_tz);
    EXPECT_FALSE(rows[0].args.has_value());  // re-registering without args clears them
    EXPECT_FALSE(rows[0].enabled);           // a paused task stays paused
  }
  // The same name without a namespace is another task: the scoped update does not reach it.
  PeriodicEntry other;
  other.name = "p";
  other.task_name = "t";
  other.cron_expr = "0 * * * *";
  other.queue = "default";
  other.next_run = 1;
  // The entry has no namespace, while the one stored row belongs to acme, so the update matches
  // nothing.
  EXPECT_EQ(
      exec(update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(dialect(), other)), 0);
}

// The missing namespace means two different things: the due-task select then spans all namespaces,
// while the listing select matches just the tasks that have none.
TEST_P(SqlControlLogsDb, DueTasksWithoutANamespaceSpanEveryNamespace) {
  for (std::optional<std::string> ns : {std::optional<std::string>("acme"), std::optional<std::string>()}) {
    PeriodicEntry e;
    e.name = "p";
    e.task_name = "t";
    e.cron_expr = "* * * * *";
    e.queue = "default";
    e.next_run = 100;
    e.ns = ns;
    ASSERT_EQ(exec(insert_into_periodic_tasks(dialect(), e)), 1);
  }
  auto read = [](const auto&... row) { return read_periodic_entry(row...); };
  // Both tasks are due at exactly 100, so this also pins that the bound is inclusive; one
  // millisecond earlier, at 99, nothing is due.
  EXPECT_EQ(query(select_periodic_tasks_by_filter(dialect(), 100, std::nullopt), read).size(), 2u);
  EXPECT_EQ(query(select_periodic_tasks_by_filter(dialect(), 99, std::nullopt), read).size(), 0u);
  EXPECT_EQ(query(select_periodic_tasks_by_filter(dialect(), 100, "acme"), read).size(), 1u);
  // Two rows are stored, but the listing returns the one without a namespace.
  EXPECT_EQ(query(select_periodic_tasks_rows_by_filter(dialect(), std::nullopt), read).size(), 1u);
}

// Each dialect has its own whole-record write, and both are expected to overwrite an existing row,
// absent fields included.
Result<Statement> save_breaker(Dialect d, const CircuitBreakerState& s) {
  return d == Dialect::Postgres ? upsert_circuit_breakers(s) : replace_into_circuit_breakers(s);
}

TEST_P(SqlControlLogsDb, BreakerSaveStoresTheRecordAsGiven) {
  CircuitBreakerState open;
  open.task_name = "send";
  open.state = 1;
  open.failure_count = 3;
  open.last_failure_at = 10;
  open.opened_at = 11;
  open.half_open_at = 12;
  open.threshold = 3;
  open.window_ms = 60000;
  open.cooldown_ms = 300000;
  open.half_open_success_rate = 0.5;
  exec(save_breaker(dialect(), open));
  auto read = [](const auto&... row) { return read_circuit_breaker(row...); };
  auto rows = query(select_circuit_breakers_rows_by_task_name(dialect(), "send"), read);
  ASSERT_EQ(rows.size(), 1u);
  // Compares the whole record, so a column that is swapped or left out of the write or the reader
  // fails the test.
  EXPECT_EQ(rows[0], open);

  // Closing clears the times; the stored row must not keep the old opened_at.
  CircuitBreakerState closed = open;
  closed.state = 0;
  closed.failure_count = 0;
  closed.last_failure_at.reset();
  closed.opened_at.reset();
  closed.half_open_at.reset();
  exec(save_breaker(dialect(), closed));
  // Reads the whole table this time: a single row shows that the second save replaced the first
  // and did not add another.
  rows = query(select_circuit_breakers_rows_all(dialect()), read);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], closed);
}

// Saves a worker twice under the same id, the second time without tags and hostname. Keeping the
// old values for absent fields would be the mistake this test guards against.
TEST_P(SqlControlLogsDb, WorkerReRegistrationClearsWhatItNoLongerCarries) {
  WorkerRow w{"w1", 100, "q", "active", "tags", std::nullopt, "ok", 2, 90, "host", 7, "native", "python", "2.1.0",
              "fp", "acme"};
  auto save = [&](const WorkerRow& row) {
    return exec(dialect() == Dialect::Postgres ? upsert_workers(row) : replace_into_workers(row));
  };
  save(w);
  w.tags.reset();
  w.hostname.reset();
  w.last_heartbeat = 200;
  save(w);
  auto read = [](const auto&... row) -> Result<std::pair<std::optional<std::string>, int64_t>> {
    // The reader picks columns by position: 1 is the heartbeat, 4 the tags and 9 the hostname, so
    // these numbers must follow the order of the select list.
    auto r = row_of(row...);
    KORVEL_ASSIGN_OR_RETURN(auto tags, r.opt_text(4));
    KORVEL_ASSIGN_OR_RETURN(auto hostname, r.opt_text(9));
    KORVEL_ASSIGN_OR_RETURN(auto heartbeat, r.i64(1));
    // Checked inside the reader because the returned pair carries just the tags and the heartbeat.
    EXPECT_FALSE(hostname.has_value());
    return std::pair{tags, heartbeat};
  };
  auto rows = query(select_workers_by_filter(dialect(), "acme"), read);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].first.has_value());
  EXPECT_EQ(rows[0].second, 200);
  // For workers a missing namespace does not widen the search: it does not find the worker
  // registered under acme.
  EXPECT_TRUE(query(select_workers_by_filter(dialect(), std::nullopt), read).empty());

  // The drain reaches the worker only from its own namespace.
  EXPECT_EQ(exec(update_workers_set_status_filtered(dialect(), "draining", "w1", std::nullopt)), 0);
  EXPECT_EQ(exec(update_workers_set_status_filtered(dialect(), "draining", "w1", "acme")), 1);
  // The reaper's delete repeats the heartbeat test.
  EXPECT_EQ(exec(delete_from_workers_by_worker_id_last_heartbeat(dialect(), {"w1"}, 200)), 0);
  // The heartbeat is 200 and the test is strict, so a cutoff of 200 keeps the worker and 201
  // removes it. A worker that sent a heartbeat after being listed as dead is thus spared.
  EXPECT_EQ(exec(delete_from_workers_by_worker_id_last_heartbeat(dialect(), {"w1"}, 201)), 1);
}

// Shows the three writes side by side: one inserts only when the key is absent, one updates only
// when the stored value matches, and one overwrites. A count of 0 tells the caller that the
// condition was not met.
TEST_P(SqlControlLogsDb, SettingCompareAndSet) {
  EXPECT_EQ(exec(upsert_dashboard_settings_2(dialect(), "k", "v1", 1)), 1);
  EXPECT_EQ(exec(upsert_dashboard_settings_2(dialect(), "k", "v2", 2)), 0);
  // The refused insert above left v1 in place, so expecting v2 changes nothing and expecting v1
  // succeeds.
  EXPECT_EQ(exec(update_dashboard_settings_set_value_updated_at(dialect(), "v3", 3, "k", "v2")), 0);
  EXPECT_EQ(exec(update_dashboard_settings_set_value_updated_at(dialect(), "v3", 3, "k", "v1")), 1);
  EXPECT_EQ(exec(upsert_dashboard_settings(dialect(), "k", "v4", 4)), 1);
  auto read = [](const auto&... row) -> Result<std::string> { return row_of(row...).text(1); };
  EXPECT_EQ(query(select_dashboard_settings_key_value_updated_at_by_key(dialect(), "k"), read),
            std::vector<std::string>{"v4"});
  EXPECT_EQ(exec(delete_from_dashboard_settings_by_key(dialect(), "k")), 1);
  EXPECT_EQ(exec(delete_from_dashboard_settings_by_key(dialect(), "k")), 0);
}

TEST_P(SqlControlLogsDb, LogsRecordsReadBackAsWritten) {
  LogEntry log{"l1", "j1", "t", "info", "hello", std::nullopt, 10, "acme"};
  MetricEntry metric{"m1", "t", "j1", 5000, 1024, true, 10, std::nullopt};
  // The bytes 0 and 255 show that the column is bound and read as binary: text handling could stop
  // at the zero or reject the 255.
  ReplayHistoryEntry replay{"r1", "j1", "j2", 10, Bytes{0, 255}, std::nullopt, std::nullopt, "boom"};
  AuditRecord audit;
  audit.id = "a1";
  audit.ns = "default";
  audit.at_ms = 10;
  audit.principal_kind = "service";
  audit.token_id = "tok";
  audit.principal = "alice";
  audit.operation = "jobs.cancel";
  audit.target = "j1";
  audit.outcome = "OK";
  audit.access = "read";
  EXPECT_EQ(exec(insert_into_task_logs(dialect(), log)), 1);
  EXPECT_EQ(exec(insert_into_task_metrics(dialect(), metric)), 1);
  EXPECT_EQ(exec(insert_into_replay_history(dialect(), replay)), 1);
  EXPECT_EQ(exec(upsert_audit_log(dialect(), audit)), 1);
  AuditRecord again = audit;
  again.outcome = "INTERNAL";
  // The outcome differs but the id is the same; the full comparison with the first record further
  // down confirms that nothing was overwritten.
  EXPECT_EQ(exec(upsert_audit_log(dialect(), again)), 0);  // a stored id is kept as it was

  EXPECT_EQ(query(select_task_logs_by_job(dialect(), "j1", std::nullopt),
                  [](const auto&... row) { return read_log_entry(row...); }),
            std::vector<LogEntry>{log});
  // The metric was recorded at 10 and is found with a start of 10, so the bound is inclusive.
  EXPECT_EQ(query(select_task_metrics_since(dialect(), 10, "t", std::nullopt),
                  [](const auto&... row) { return read_metric_entry(row...); }),
            std::vector<MetricEntry>{metric});
  EXPECT_EQ(query(select_replay_history_rows_by_original_job_id_order_replayed_at_desc(dialect(), "j1"),
                  [](const auto&... row) { return read_replay_history_entry(row...); }),
            std::vector<ReplayHistoryEntry>{replay});
  EXPECT_EQ(query(whole_table(audit_log_columns(), schema::audit_log::table),
                  [](const auto&... row) { return read_audit_record(row...); }),
            std::vector<AuditRecord>{audit});

  auto id = [](const auto&... row) -> Result<std::string> { return row_of(row...).text(0); };
  // The record at 10 lies before the cutoff of 11. The access value is a filter too, as the same
  // call with write finds nothing.
  EXPECT_EQ(query(select_audit_log_ids_before(dialect(), "default", 11, "read", 500), id),
            std::vector<std::string>{"a1"});
  EXPECT_TRUE(query(select_audit_log_ids_before(dialect(), "default", 11, "write", 500), id).empty());
  // An empty id list is valid input and deletes no row.
  EXPECT_EQ(exec(delete_from_audit_log_by_id(dialect(), {})), 0);
  // The count is of rows deleted, not of ids given: j9 has no log, so two ids give 1.
  EXPECT_EQ(exec(delete_from_task_logs_by_job_id(dialect(), {"j1", "j9"})), 1);
}

TEST_P(SqlControlLogsDb, LogsReadersRefuseShortRowsAndNullRequiredValues) {
  auto read = [](const auto&... row) { return read_log_entry(row...); };
  // The accepted row comes first, so the refusals below can be put down to the one thing each of
  // them changes.
  EXPECT_TRUE(read_first("SELECT 'l1', 'j1', 't', 'info', 'm', NULL, 10, NULL", read).ok());
  EXPECT_FALSE(read_first("SELECT 'l1', NULL, 't', 'info', 'm', NULL, 10, NULL", read).ok());
  EXPECT_FALSE(read_first("SELECT 'l1', 'j1', 't', 'info', 'm', NULL, NULL, NULL", read).ok());
  // Seven columns instead of eight. The missing namespace may be NULL but not absent, so a select
  // list that is too short is reported, not read as an empty value.
  EXPECT_FALSE(read_first("SELECT 'l1', 'j1', 't', 'info', 'm', NULL, 10", read).ok());
}

// The lambda names the two runs after their dialect, so test output and filters show Sqlite or
// Postgres instead of an index.
INSTANTIATE_TEST_SUITE_P(, SqlControlLogsDb, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace korvel::sql
