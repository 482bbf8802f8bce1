// The `archived_jobs`, `dead_letter`, `job_errors` and `job_dependencies` statements on a migrated
// SQLite file and a migrated PostgreSQL schema (the latter only when KORVEL_TEST_PG_URL is set):
// every sample prepares and runs, rows read back into the records they were written from, and the
// conditions whose meaning lives in the database (bounds, scopes, keysets, lists) select alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/migrations/migration.h"
#include "core/migrations/runner.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/row_read.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

// One migrated database of either dialect.
class Db {
 public:
  explicit Db(SqliteConnection c) : conn_(std::move(c)) {}
  explicit Db(PgConnection c) : conn_(std::move(c)) {}

  // Relies on SQLite being the first alternative of `conn_`; swapping the two there would swap the
  // dialects here.
  Dialect dialect() const { return conn_.index() == 0 ? Dialect::Sqlite : Dialect::Postgres; }

  // Runs a statement, discarding rows; returns the changed-row count.
  Result<int64_t> exec(const Statement& s) {
    // The pointer is null when the variant holds the other connection, so the code after this
    // block can assume PostgreSQL.
    if (auto* lite = std::get_if<SqliteConnection>(&conn_)) {
      KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepared(*lite, s));
      return st.run();
    }
    KORVEL_ASSIGN_OR_RETURN(PgResult r, std::get<PgConnection>(conn_).query(s.text(), s.binds()));
    return static_cast<int64_t>(r.affected_rows());
  }

  // Every row of a query, each read by `read` (called with a SqliteRow or a PgRow).
  template <class T, class F>
  Result<std::vector<T>> rows(const Statement& s, F read) {
    // Rows are collected into a vector because the two libraries deliver them differently: SQLite
    // steps through them one at a time, PostgreSQL hands over the complete result. An error while
    // stepping or reading discards the rows gathered so far.
    std::vector<T> out;
    if (auto* lite = std::get_if<SqliteConnection>(&conn_)) {
      KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepared(*lite, s));
      for (;;) {
        KORVEL_ASSIGN_OR_RETURN(bool more, st.step());
        if (!more) return out;
        // `SqliteRow` looks at the statement's current row, so `read` has to copy out what it
        // needs before the next step.
        KORVEL_ASSIGN_OR_RETURN(T v, read(SqliteRow(st)));
        out.push_back(std::move(v));
      }
    }
    KORVEL_ASSIGN_OR_RETURN(PgResult r, std::get<PgConnection>(conn_).query(s.text(), s.binds()));
    for (int i = 0; i < r.rows(); ++i) {
      KORVEL_ASSIGN_OR_RETURN(T v, read(PgRow(r, i)));
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  // Prepares anew for every call, so no binding or cursor position of an earlier run can carry
  // over.
  static Result<SqliteStatement> prepared(SqliteConnection& c, const Statement& s) {
    KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, c.prepare(s.text()));
    KORVEL_TRY(st.bind_all(s.binds()));
    return st;
  }

  // The order of the alternatives matters to `dialect()`.
  std::variant<SqliteConnection, PgConnection> conn_;
};

// Every test gets a database of its own, a file in a temporary directory or a schema with a random
// name, so rows from one test cannot reach another.
class HistoryDb : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Sqlite) {
      auto conn = SqliteConnection::open(dir_.file("history.db"));
      ASSERT_TRUE(conn.ok()) << conn.error().to_string();
      auto applied = migrations::run_sqlite(*conn, "schema_migrations", migrations::all());
      ASSERT_TRUE(applied.ok()) << applied.error().to_string();
      db_ = std::make_unique<Db>(std::move(conn).value());
      // Leaves `schema_` empty, which tells `TearDown` that there is nothing to drop.
      return;
    }
    auto url = testing::pg_test_url();
    // Skipping in `SetUp` keeps the test body from running, but `TearDown` still runs and must
    // cope with an empty `schema_` and a null `db_`.
    if (!url) GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    url_ = *url;
    // Set before anything is created, so that `TearDown` also removes the schema when a later step
    // of the setup fails.
    schema_ = "korvel_history_" + testing::random_suffix();
    auto conn = PgConnection::connect(url_, std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    ASSERT_TRUE(conn->execute("CREATE SCHEMA " + postgres::quote_ident(schema_)).ok());
    // The search path belongs to the session. The migrations and the tests use unqualified table
    // names, so this same connection has to be the one that ends up in `db_`.
    ASSERT_TRUE(conn->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
    auto applied = migrations::run_postgres(*conn, "schema_migrations", migrations::all());
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    db_ = std::make_unique<Db>(std::move(conn).value());
  }

  void TearDown() override {
    // The test's connection is closed first, so no lock it might still hold can block the DROP.
    db_.reset();
    if (schema_.empty()) return;
    auto conn = PgConnection::connect(url_, std::chrono::seconds(5));
    // A failure here is ignored on purpose: the result of the test stands, and a schema left
    // behind has a random name that will not collide. CASCADE takes the tables along.
    if (conn.ok()) (void)conn->execute("DROP SCHEMA IF EXISTS " + postgres::quote_ident(schema_) + " CASCADE");
  }

  Dialect d() const { return db_->dialect(); }

  // Returns -1 on failure, which is never a valid row count, so the caller's comparison fails as
  // well. The error text is streamed only when the expectation fails, so `error()` is not called
  // on a good result.
  int64_t exec(Result<Statement> s) {
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return -1;
    auto n = db_->exec(*s);
    EXPECT_TRUE(n.ok()) << n.error().to_string() << "\n" << s->text();
    return n.ok() ? *n : -1;
  }

  template <class T, class F>
  std::vector<T> rows(Result<Statement> s, F read) {
    // A failure yields an empty vector, which may be just what the caller expects. The
    // expectations in this helper are what fail the test then.
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return {};
    auto r = db_->rows<T>(*s, read);
    EXPECT_TRUE(r.ok()) << r.error().to_string() << "\n" << s->text();
    return r.ok() ? std::move(r).value() : std::vector<T>{};
  }

  std::vector<std::string> ids(Result<Statement> s) {
    auto v = rows<std::string>(std::move(s), [](const auto& r) { return r.text(0); });
    // Sorted, so a test using this helper says nothing about the order of the rows. Tests of
    // ordering read through `rows` or `summary_ids`.
    std::sort(v.begin(), v.end());
    return v;
  }
  int64_t count(Result<Statement> s) {
    auto v = rows<int64_t>(std::move(s), [](const auto& r) { return r.i64(0); });
    // A count query has to give exactly one row; any other number is reported as -1.
    return v.size() == 1 ? v[0] : -1;
  }

  void run_samples(const std::vector<StatementSample>& samples) {
    for (const StatementSample& s : samples) {
      // Some samples exist for one dialect only and are passed over on the other.
      if ((d() == Dialect::Postgres && !s.postgres) || (d() == Dialect::Sqlite && !s.sqlite)) continue;
      SCOPED_TRACE(s.name);
      auto rendered = s.render(d());
      // A fatal assertion leaves only this helper, not the test that called it; that is enough
      // because the callers do nothing afterwards.
      ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
      // One sample may render to several statements, which run in order. Only success is checked,
      // not how many rows they touch.
      for (const Statement& st : *rendered) {
        auto r = db_->exec(st);
        EXPECT_TRUE(r.ok()) << r.error().to_string() << "\n" << st.text();
      }
    }
  }

  // Declared before `db_`, so the directory outlives the connection to the file in it, as members
  // are destroyed in reverse order.
  testing::TempDir dir_;
  std::string url_;
  std::string schema_;
  std::unique_ptr<Db> db_;
};

// --- archived_jobs -------------------------------------------------------------------------------

class SqlArchiveDb : public HistoryDb {
 protected:
  // The defaults describe a completed job without namespace or lifetime of its own; the tests vary
  // just the values their condition looks at. An empty `completed` is stored as NULL.
  static Job finished(std::string id, JobStatus status = JobStatus::Complete, std::optional<int64_t> completed = 100,
                      std::optional<int64_t> ttl = std::nullopt, std::optional<std::string> ns = std::nullopt) {
    Job j;
    j.id = std::move(id);
    j.queue = "q";
    j.task_name = "t";
    j.payload = {1, 2, 3};
    j.status = status;
    j.created_at = 10;
    j.scheduled_at = 10;
    j.completed_at = completed;
    j.max_retries = 3;
    j.timeout_ms = 500;
    j.result_ttl_ms = ttl;
    j.ns = std::move(ns);
    return j;
  }
  void archive(const Job& j) { EXPECT_EQ(exec(insert_into_archived_jobs(d(), j)), 1); }
  std::vector<Job> full(Result<Statement> s) {
    return rows<Job>(std::move(s), [](const auto& r) { return read_archived_job(r); });
  }
  // Summaries come back without payload and result, so they can equal a stored job only after
  // those two are cleared in it.
  std::vector<Job> summaries(Result<Statement> s) {
    return rows<Job>(std::move(s), [](const auto& r) { return read_archived_job_summary(r); });
  }
};

// Running against the migrated schema exposes a statement that names a missing column or uses
// syntax one of the databases does not accept.
TEST_P(SqlArchiveDb, EverySamplePreparesAndRuns) { run_samples(archive_samples()); }

TEST_P(SqlArchiveDb, ArchivedRowReadsBackWithoutTheLiveOnlyFields) {
  Job j = finished("a", JobStatus::Dead);
  j.priority = -2;
  j.started_at = 50;
  j.retry_count = 3;
  // The bytes 0 and 255 show that the result travels as binary: a text column would stop at the
  // zero or reject the 255.
  j.result = Bytes{0, 255};
  j.error = "boom";
  j.unique_key = "u";
  j.progress = 40;
  j.metadata = R"({"m":1})";
  j.notes = R"({"topic":"t","subscription":"s"})";
  j.cancel_requested = true;
  j.expires_at = 900;
  j.result_ttl_ms = 60000;
  j.ns = "n";
  j.enqueued_by = "e";
  // This flag and the debounce key below are set so that their absence after reading can be seen;
  // the archive does not keep them.
  j.has_deps = true;
  j.debounce_key = "d";
  archive(j);
  archive(finished("bare", JobStatus::Cancelled, std::nullopt));

  Job want = j;
  want.has_deps = false;
  want.debounce_key.reset();
  EXPECT_EQ(full(select_archived_jobs_by_id(d(), "a")), std::vector<Job>{want});
  // The empty optionals must come back empty and not as zeros or empty strings.
  Job bare = finished("bare", JobStatus::Cancelled, std::nullopt);
  EXPECT_EQ(full(select_archived_jobs_by_id(d(), "bare")), std::vector<Job>{bare});
  EXPECT_TRUE(full(select_archived_jobs_by_id(d(), "missing")).empty());

  // The namespace filter leaves out `bare`, which has none.
  std::vector<Job> listed = summaries(select_archived_jobs_page(d(), "n", 10, 0));
  ASSERT_EQ(listed.size(), 1u);
  want.payload.clear();
  want.result.reset();
  EXPECT_EQ(listed[0], want);

  // The plain insert refuses a duplicate id, unlike the batch upsert. It goes straight to `db_`
  // because the `exec` helper would count the expected failure as a test failure.
  auto again = insert_into_archived_jobs(d(), j);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(db_->exec(*again).ok()) << "a second row with the same id is refused";
}

TEST_P(SqlArchiveDb, BatchUpsertStoresAndReplacesWhatSingleRowsWould) {
  // Runs of rows that fill the same columns share statements on SQLite; a row of another shape
  // keeps the defaults of the columns it leaves out.
  std::vector<Job> jobs;
  for (int i = 0; i < 7; ++i) {
    Job j = finished("j" + std::to_string(i), JobStatus::Complete, 100 + i);
    // Breaks the run of equal shapes in the middle: rows 0 to 2, row 3 and rows 4 to 6 fill
    // different sets of columns. If row 3 shared a statement with its neighbours, values would
    // land in the wrong rows or be lost.
    if (i == 3) {
      j.result = Bytes{7};
      j.ns = "n";
    }
    jobs.push_back(std::move(j));
  }
  auto inserts = upsert_archived_jobs_batch(d(), jobs);
  ASSERT_TRUE(inserts.ok()) << inserts.error().to_string();
  for (const Statement& s : *inserts) EXPECT_TRUE(db_->exec(s).ok()) << s.text();
  for (const Job& j : jobs) EXPECT_EQ(full(select_archived_jobs_by_id(d(), j.id)), std::vector<Job>{j});

  // The ids stay the same, so the second batch hits existing rows and must replace them. Row 3
  // still has its result and namespace, which have to survive.
  for (Job& j : jobs) {
    j.status = JobStatus::Dead;
    j.error = "again";
  }
  auto upserts = upsert_archived_jobs_batch(d(), jobs);
  ASSERT_TRUE(upserts.ok()) << upserts.error().to_string();
  for (const Statement& s : *upserts) EXPECT_TRUE(db_->exec(s).ok()) << s.text();
  for (const Job& j : jobs) EXPECT_EQ(full(select_archived_jobs_by_id(d(), j.id)), std::vector<Job>{j});
}

TEST_P(SqlArchiveDb, PurgeBatchesAndCountsHonourTheirStrictBounds) {
  // Each row differs from `window` in one property, so a missing condition in a query shows up as
  // one extra name in its result.
  archive(finished("window", JobStatus::Complete, 100));
  archive(finished("window_dead", JobStatus::Dead, 100));
  archive(finished("own_ttl", JobStatus::Complete, 100, 50));
  archive(finished("never_completed", JobStatus::Complete, std::nullopt));
  archive(finished("recent", JobStatus::Complete, 200));

  using V = std::vector<std::string>;
  // Selects completed jobs that finished before 150, whether or not they have a lifetime of their
  // own. The dead job fails on status, `recent` on time, and a NULL completion time never compares
  // as smaller.
  EXPECT_EQ(ids(select_archived_jobs_ids_by_status_completed_at(d(), 150, 500)), (V{"own_ttl", "window"}));
  // Here the status does not matter, but a lifetime of its own takes a job out of the general
  // window.
  EXPECT_EQ(ids(select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(d(), 150, 500)),
            (V{"window", "window_dead"}));
  // The cutoff equals the completion time of 100, and the comparison is strict, so nothing is
  // selected.
  EXPECT_EQ(ids(select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(d(), 100, 500)), V{});
  EXPECT_EQ(count(select_archived_jobs_count_by_result_ttl_ms_null_completed_at(d(), 150)), 2);
  const auto own = [&](int64_t now) {
    return ids(select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
        d(), now, 500));
  };
  // `own_ttl` finished at 100 and lives 50 ms, so it expires after 150: 150 < 150 is false, and
  // 151 is the first moment it is selected.
  EXPECT_EQ(own(150), V{});
  EXPECT_EQ(own(151), V{"own_ttl"});
  EXPECT_EQ(count(select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
                d(), 151)),
            1);
  // The last argument limits the batch; two rows qualify but one is returned.
  EXPECT_EQ(ids(select_archived_jobs_ids_by_status_completed_at(d(), 150, 1)).size(), 1u);

  EXPECT_EQ(exec(delete_from_archived_jobs_by_id(d(), {"window", "own_ttl", "missing"})), 2);
  // An empty list has to render to valid SQL that matches nothing, never to a delete without a
  // condition.
  EXPECT_EQ(exec(delete_from_archived_jobs_by_id(d(), {})), 0);
}

TEST_P(SqlArchiveDb, DependencyCountAndStatistics) {
  archive(finished("done", JobStatus::Complete));
  archive(finished("dead", JobStatus::Dead, 100, std::nullopt, "n"));
  archive(finished("cancelled", JobStatus::Cancelled));
  // Of the three ids only `done` is counted: `dead` is archived with another status and `missing`
  // is not there at all.
  EXPECT_EQ(count(select_archived_jobs_count_by_id_status(d(), {"done", "dead", "missing"})), 1);
  EXPECT_EQ(count(select_archived_jobs_count_by_id_status(d(), {})), 0);

  using Row = std::pair<int32_t, int64_t>;
  auto status_rows = [&](Result<Statement> s) {
    auto v = rows<Row>(std::move(s), [](const auto& r) -> Result<Row> {
      KORVEL_ASSIGN_OR_RETURN(int32_t status, r.i32(0));
      KORVEL_ASSIGN_OR_RETURN(int64_t n, r.i64(1));
      return Row{status, n};
    });
    // Grouped rows have no promised order, so they are sorted before the comparison.
    std::sort(v.begin(), v.end());
    return v;
  };
  // The pairs are status number and row count: 2 is complete, 4 dead and 5 cancelled.
  EXPECT_EQ(status_rows(select_archived_jobs_status_id_all_grouped(d())), (std::vector<Row>{{2, 1}, {4, 1}, {5, 1}}));
  EXPECT_EQ(status_rows(select_archived_jobs_status_id_by_namespace_grouped(d(), "n")), (std::vector<Row>{{4, 1}}));
  EXPECT_EQ(status_rows(select_archived_jobs_status_id_by_queue_namespace_grouped(d(), "other", "n")),
            std::vector<Row>{});
}

TEST_P(SqlArchiveDb, KeysetPagesContinueAcrossEqualCompletionTimes) {
  for (const char* id : {"a", "b", "c"}) archive(finished(id, JobStatus::Complete, 100));
  archive(finished("z", JobStatus::Complete, 50));
  auto page = [&](std::optional<records::KeysetCursor> cursor) {
    std::vector<std::string> out;
    for (const Job& j : summaries(select_archived_jobs_page_after(d(), std::nullopt, cursor, 2))) out.push_back(j.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(page(std::nullopt), (V{"c", "b"}));
  // Pages run from the newest completion time down and, at equal times, from the highest id down.
  // After (100, "b") come "a" at the same time and then "z" at 50. A cursor on the time alone
  // would skip "a" or repeat "b" and "c".
  EXPECT_EQ(page(records::KeysetCursor{100, "b"}), (V{"a", "z"}));
  EXPECT_EQ(page(records::KeysetCursor{50, "z"}), V{});
}

TEST_P(SqlArchiveDb, TrimIsScopedToTheNamespaceAndTakesTheOldestFirst) {
  archive(finished("new", JobStatus::Complete, 300));
  archive(finished("old", JobStatus::Complete, 100));
  archive(finished("tie_b", JobStatus::Complete, 200));
  // Stored after `tie_b` although it must come out before it, so insertion order cannot pass for
  // the ordering by id.
  archive(finished("tie_a", JobStatus::Complete, 200));
  archive(finished("other_ns", JobStatus::Complete, 1, std::nullopt, "n"));
  archive(finished("never", JobStatus::Cancelled, std::nullopt));
  // No namespace means the rows that have none, not all rows: five of the six count.
  EXPECT_EQ(count(select_archived_jobs_count_in_namespace(d(), std::nullopt)), 5);
  EXPECT_EQ(count(select_archived_jobs_count_in_namespace(d(), "n")), 1);
  // Read through `rows` because `ids` would sort away the order under test. `other_ns` is the
  // oldest row of all, yet it must not appear in this scope.
  auto oldest = rows<std::string>(select_archived_jobs_ids_oldest_in_namespace(d(), std::nullopt, 5),
                                  [](const auto& r) { return r.text(0); });
  // The databases differ in where they put NULL in an ascending sort, SQLite first and PostgreSQL
  // last, so the statement has to settle the place of `never` itself.
  EXPECT_EQ(oldest, (std::vector<std::string>{"old", "tie_a", "tie_b", "new", "never"}))
      << "a job without a completion time goes last";
}

TEST_P(SqlArchiveDb, ListingFiltersMatchAsPatterns) {
  Job a = finished("a");
  a.error = "disk 50% full";
  a.ns = "n";
  archive(a);
  Job b = finished("b", JobStatus::Dead);
  b.error = "disk 5 full";
  archive(b);
  JobListFilter f;
  // The text is searched for anywhere in the error, so "50%" finds "disk 50% full" but not "disk 5
  // full", which has no "50" in it.
  f.error_like = "50%";
  auto listed = [&](const JobListFilter& filter) {
    std::vector<std::string> out;
    for (const Job& j : summaries(select_archived_jobs_listing_page(d(), filter, 10, 0))) out.push_back(j.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(listed(f), V{"a"});
  f.error_like = "5%";  // '%' keeps its pattern meaning
  EXPECT_EQ(listed(f), (V{"a", "b"}));
  // The filter keeps its earlier fields: this asks for "5%" and a dead status together, and the
  // later namespace check still carries "5%" too.
  f.status = JobStatus::Dead;
  EXPECT_EQ(listed(f), V{"b"});
  f.status.reset();
  f.ns = "n";
  EXPECT_EQ(listed(f), V{"a"});
}

// The suffix function gives the instances readable names in place of index numbers. The PostgreSQL
// ones are always registered and decide in `SetUp` whether to skip.
INSTANTIATE_TEST_SUITE_P(SqlArchiveOn, SqlArchiveDb, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::Sqlite ? "Sqlite" : "Postgres"; });

// --- dead_letter, job_errors, job_dependencies ---------------------------------------------------

class SqlDeadLetterDb : public HistoryDb {
 protected:
  static DeadJobEntry entry(std::string id, int64_t failed_at = 100, std::optional<std::string> ns = std::nullopt) {
    DeadJobEntry e;
    e.id = std::move(id);
    // Derived from the entry's id, so "d" belongs to "job-d"; the expectations below spell these
    // names out.
    e.original_job_id = "job-" + e.id;
    e.queue = "q";
    e.task_name = "t";
    e.payload = {7, 8};
    e.retry_count = 3;
    e.failed_at = failed_at;
    e.max_retries = 3;
    e.timeout_ms = 500;
    e.ns = std::move(ns);
    e.origin_job_id = e.original_job_id;
    return e;
  }
  // Topic and subscription are passed beside the entry, as they have columns of their own. The
  // statement is built and run within one expression, so the pointer to `e` stays valid
  // throughout.
  void store(const DeadJobEntry& e, std::optional<JobRouting> routing = std::nullopt) {
    EXPECT_EQ(exec(insert_into_dead_letter(d(), {&e, std::move(routing)})), 1);
  }
  // Keeps the order in which the database returned the rows, unlike `ids`, so the comparisons
  // below also test the sorting.
  std::vector<std::string> summary_ids(Result<Statement> s) {
    std::vector<std::string> out;
    for (const DeadJobSummary& e :
         rows<DeadJobSummary>(std::move(s), [](const auto& r) { return read_dead_job_summary(r); })) {
      out.push_back(e.id);
    }
    return out;
  }
};

TEST_P(SqlDeadLetterDb, EverySamplePreparesAndRuns) { run_samples(dead_letters_history_samples()); }

TEST_P(SqlDeadLetterDb, StoredEntryReadsBackAsRetryRowSummaryAndBacklog) {
  DeadJobEntry e = entry("d", 100, "n");
  // An empty error is not the same as none; it has to come back as an empty string, here and in
  // the summary.
  e.error = "";
  e.metadata = R"({"shed":"quota"})";
  e.notes = R"({"topic":"tp","subscription":"s"})";
  e.priority = 5;
  e.result_ttl_ms = 60;
  e.dlq_retry_count = 1;
  e.shed = true;
  e.job_metadata = R"({"k":1})";
  e.enqueued_by = "me";
  store(e, JobRouting{"tp", "s"});
  store(entry("plain"));

  auto retry = rows<DeadJobEntry>(select_dead_letter_rows_by_id(d(), "d"),
                                        [](const auto& r) { return read_dead_letter_retry_row(r); });
  ASSERT_EQ(retry.size(), 1u);
  // The entry was stored with `shed` set, but the expected value has false in that place: a retry
  // row does not carry the flag. All other fields return as written.
  EXPECT_EQ(retry[0], (DeadJobEntry{"d", "job-d", "q", "t", {7, 8}, "", 3, 100, e.metadata, e.notes, 5, 3, 500, 60,
                                    "n", 1, false, "job-d", e.job_metadata, "me"}));
  EXPECT_TRUE(rows<DeadJobEntry>(select_dead_letter_rows_by_id(d(), "missing"),
                                       [](const auto& r) { return read_dead_letter_retry_row(r); })
                  .empty());

  auto listed = rows<DeadJobSummary>(select_dead_letter_page(d(), "n", 10, 0),
                                     [](const auto& r) { return read_dead_job_summary(r); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].payload.empty());
  EXPECT_EQ(listed[0].error, "");
  EXPECT_EQ(listed[0].origin_job_id, "job-d");

  using Backlog = std::tuple<std::string, std::string, int64_t>;
  // Only `d` was stored with routing, so `plain` has no subscription and does not appear in the
  // backlog.
  auto backlog = rows<Backlog>(
      select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped(d()),
      [](const auto& r) -> Result<Backlog> {
        KORVEL_ASSIGN_OR_RETURN(std::string topic, r.text(0));
        KORVEL_ASSIGN_OR_RETURN(std::string sub, r.text(1));
        KORVEL_ASSIGN_OR_RETURN(int64_t n, r.i64(2));
        return Backlog{topic, sub, n};
      });
  EXPECT_EQ(backlog, (std::vector<Backlog>{{"tp", "s", 1}}));
}

TEST_P(SqlDeadLetterDb, DueForRetryBoundsQueuesShedAndNamespaceScope) {
  store(entry("at_cutoff", 100));
  store(entry("after_cutoff", 101));
  // From here on, each entry is old enough and fails a different condition: retries used up, shed,
  // another queue, another namespace.
  DeadJobEntry used_up = entry("used_up", 50);
  used_up.dlq_retry_count = 1;
  store(used_up);
  DeadJobEntry shed = entry("shed", 50);
  shed.shed = true;
  store(shed);
  DeadJobEntry other_queue = entry("other_queue", 50);
  other_queue.queue = "elsewhere";
  store(other_queue);
  store(entry("namespaced", 50, "n"));

  using V = std::vector<std::string>;
  // The time bound is inclusive, unlike those of the purge queries: 100 is due at a cutoff of 100
  // and 101 is not. A retry count of 1 is no longer below the limit of 1.
  EXPECT_EQ(summary_ids(select_dead_letter_due_for_retry(d(), 100, 1, {"q"}, std::nullopt, 50)), V{"at_cutoff"});
  // The oldest failure comes first, 50 before 100, whatever the order of the queues in the list.
  EXPECT_EQ(summary_ids(select_dead_letter_due_for_retry(d(), 100, 1, {"q", "elsewhere"}, std::nullopt, 50)),
            (V{"other_queue", "at_cutoff"}));
  // Raising the limit to 2 admits the entry that was retried once. `shed` stays out in every one
  // of these calls.
  EXPECT_EQ(summary_ids(select_dead_letter_due_for_retry(d(), 100, 2, {"q"}, std::nullopt, 50)),
            (V{"used_up", "at_cutoff"}));
  EXPECT_EQ(summary_ids(select_dead_letter_due_for_retry(d(), 100, 1, {"q"}, "n", 50)), V{"namespaced"});
  EXPECT_EQ(summary_ids(select_dead_letter_due_for_retry(d(), 100, 1, {}, std::nullopt, 50)), V{});
}

TEST_P(SqlDeadLetterDb, KeysetPagesAndOptionalNamespaceFilter) {
  for (const char* id : {"a", "b", "c"}) store(entry(id, 100));
  store(entry("n1", 90, "n"));
  using V = std::vector<std::string>;
  EXPECT_EQ(summary_ids(select_dead_letter_page_after(d(), std::nullopt, {}, 2)), (V{"c", "b"}));
  // "n1" follows "a" although it has a namespace: an empty filter here means every namespace,
  // while the count further down takes a missing one to mean rows without any.
  EXPECT_EQ(summary_ids(select_dead_letter_page_after(d(), records::KeysetCursor{100, "b"}, {}, 2)), (V{"a", "n1"}));
  EXPECT_EQ(summary_ids(select_dead_letter_page_after(d(), std::nullopt, {"n", {}, {}}, 10)), V{"n1"});
  // A negative offset is treated as 0, so all four rows return. PostgreSQL would reject a negative
  // OFFSET outright.
  EXPECT_EQ(summary_ids(select_dead_letter_page_by_task(d(), "t", std::nullopt, 10, -5)).size(), 4u);
  EXPECT_EQ(count(select_dead_letter_count_in_namespace(d(), std::nullopt)), 3);
  // The entries at 100 are not before 100, which leaves only `n1` at 90. The next call moves the
  // bound to 101 and relies on the namespace to keep the others out.
  EXPECT_EQ(ids(select_dead_letter_ids_failed_before(d(), 100, std::nullopt, 500)), V{"n1"});
  EXPECT_EQ(ids(select_dead_letter_ids_failed_before(d(), 101, "n", 500)), V{"n1"});
}

TEST_P(SqlDeadLetterDb, DeletesByFilterReachEveryNamespaceOnlyWithoutOne) {
  store(entry("a", 100, "n"));
  store(entry("b", 100, "m"));
  store(entry("c", 100));
  // The id exists but in namespace "n", so a delete scoped to "m" must not touch it.
  EXPECT_EQ(exec(delete_from_dead_letter_by_filter(d(), DeadLetterKey::Id, "a", "m")), 0);
  EXPECT_EQ(exec(delete_from_dead_letter_by_filter(d(), DeadLetterKey::Id, "a", std::nullopt)), 1);
  EXPECT_EQ(exec(delete_from_dead_letter_by_filter(d(), DeadLetterKey::TaskName, "t", "m")), 1);
  // Only `c` is left by now. Each count here depends on the deletes before it.
  EXPECT_EQ(exec(delete_from_dead_letter_by_filter(d(), DeadLetterKey::TaskName, "t", std::nullopt)), 1);
  store(entry("x"));
  store(entry("y"));
  EXPECT_EQ(exec(delete_from_dead_letter_by_ids(d(), {"x", "y", "missing"})), 2);
}

TEST_P(SqlDeadLetterDb, RetentionReadsSplitByOwnTimeToLive) {
  store(entry("window", 100));
  DeadJobEntry zero = entry("zero_ttl", 100);
  // A lifetime of 0 is a value, not a missing one: the entry belongs to the second group of
  // queries and expires once the time is past 100 + 0, that is from 101 on.
  zero.result_ttl_ms = 0;
  store(zero);
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(select_dead_letter_ids_by_result_ttl_ms_null_failed_at(d(), 101, 500)), V{"window"});
  EXPECT_EQ(ids(select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d(), 100, 500)), V{});
  EXPECT_EQ(ids(select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d(), 101, 500)),
            V{"zero_ttl"});
  EXPECT_EQ(count(select_dead_letter_count_by_result_ttl_ms_null_failed_at(d(), 100)), 0);
  EXPECT_EQ(count(select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d(), 101)), 1);
}

TEST_P(SqlDeadLetterDb, JobErrorHistoryAndDependencyEdges) {
  // The second attempt is stored first, so the history comes out right only if the query sorts by
  // attempt.
  EXPECT_EQ(exec(insert_into_job_errors(d(), JobError{"e2", "j", 2, "second", 200})), 1);
  EXPECT_EQ(exec(insert_into_job_errors(d(), JobError{"e1", "j", 1, "first", 100})), 1);
  auto history = rows<JobError>(select_job_errors_rows_by_job_id_order_attempt_asc(d(), "j"),
                                [](const auto& r) { return read_job_error(r); });
  EXPECT_EQ(history, (std::vector<JobError>{{"e1", "j", 1, "first", 100}, {"e2", "j", 2, "second", 200}}));
  // The bound is strict: the error at 200 is not older than 200.
  EXPECT_EQ(ids(select_job_errors_ids_by_failed_at(d(), 200, 500)), std::vector<std::string>{"e1"});
  EXPECT_EQ(count(select_job_errors_count_by_failed_at(d(), 201)), 2);
  EXPECT_EQ(exec(delete_from_job_errors_by_job_id(d(), {"j"})), 2);

  EXPECT_EQ(exec(insert_into_job_dependencies(d(), "d1", "child", "purged")), 1);
  EXPECT_EQ(exec(insert_into_job_dependencies(d(), "d2", "purged", "parent")), 1);
  EXPECT_EQ(exec(insert_into_job_dependencies(d(), "d3", "child", "parent")), 1);
  // `purged` is the dependent job in one edge and the dependency in another, and both must go. The
  // edge from `child` to `parent` stays.
  EXPECT_EQ(exec(delete_from_job_dependencies_by_job_id_depends_on_job_id(d(), {"purged"})), 2);
  EXPECT_EQ(exec(delete_from_job_dependencies_by_job_id_depends_on_job_id(d(), {})), 0);
}

INSTANTIATE_TEST_SUITE_P(SqlDeadLetterOn, SqlDeadLetterDb, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace korvel::sql
