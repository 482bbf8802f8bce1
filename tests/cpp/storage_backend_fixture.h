// The fixture of the storage behaviour suite: every test of it runs once per storage backend, on a
// fresh migrated storage handle, through the storage facade.
//
// A backend joins the suite by one value of `Backend`, its entry in the lists below and its case in
// StorageBackendTest::open. Each suite names the backends it runs on: KORVEL_INSTANTIATE_BACKENDS
// runs it on the SQL backends, KORVEL_INSTANTIATE_BACKENDS_ON on a list of its own (kAllBackends
// adds Redis, which the Redis areas built so far run on). The raw SQL helpers run dialect-neutral text on a connection of the
// handle's pool (sql::Connection), for the tests that set up or check a stored row itself.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <tuple>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/metric.h"
#include "core/records/task_log.h"
#include "core/records/uuid.h"
#include "core/redis/connection.h"
#include "core/sql/connection.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/handle.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/sql_common/dependency_waits.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/storage.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::testing {

enum class Backend { Sqlite, Postgres, Redis };

inline constexpr std::array kSqlBackends{Backend::Sqlite, Backend::Postgres};
inline constexpr std::array kAllBackends{Backend::Sqlite, Backend::Postgres, Backend::Redis};

inline std::optional<std::string> redis_url_for_tests() {
  const char* url = std::getenv("KORVEL_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

inline std::string backend_name(Backend b) {
  switch (b) {
    case Backend::Sqlite:
      return "Sqlite";
    case Backend::Postgres:
      return "Postgres";
    case Backend::Redis:
      return "Redis";
  }
  return "Unknown";
}

// A schema name no other test of any process uses.
inline std::string fresh_pg_schema() { return "korvel_suite_" + random_suffix(); }

inline std::string backend_param_name(const ::testing::TestParamInfo<Backend>& info) {
  return backend_name(info.param);
}

// One instantiation of a StorageBackendTest suite over the SQL backends.
#define KORVEL_INSTANTIATE_BACKENDS(Suite) KORVEL_INSTANTIATE_BACKENDS_ON(Suite, ::korvel::testing::kSqlBackends)
// Skips a test of a suite run on every backend when it runs on Redis, saying why: such a test sets
// up or checks stored SQL rows (the Redis forms of its rule are in the redis_*_test.cc files), or
// rests on a rule Redis keeps differently.
#define KORVEL_SKIP_ON_REDIS(why) \
  if (!this->sql_backend()) GTEST_SKIP() << why

// One instantiation of a StorageBackendTest suite over the backends listed in `backends`.
#define KORVEL_INSTANTIATE_BACKENDS_ON(Suite, backends)                            \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::ValuesIn(backends), \
                           ::korvel::testing::backend_param_name)

// A request for task "task" on queue "default", due now unless `scheduled_at` is given.
inline NewJob request(std::optional<std::string> ns = std::nullopt,
                      std::optional<int64_t> scheduled_at = std::nullopt) {
  NewJob r;
  r.queue = "default";
  r.task_name = "task";
  r.payload = Bytes{1, 2, 3};
  r.ns = std::move(ns);
  r.scheduled_at = scheduled_at.value_or(clock::now_ms());
  r.timeout_ms = 300000;
  r.max_retries = 3;
  return r;
}

// A fresh migrated storage handle of one backend and the helpers over it; the gtest fixtures below
// open it in their SetUp.
class StorageFixture {
 public:
  // A PostgreSQL handle's schema is dropped with the handle, on a connection of its own (a test
  // may have stopped the pool).
  ~StorageFixture() {
    if (!storage_ || backend_ != Backend::Postgres) return;
    storage_.reset();
    auto conn = sql::PgConnection::connect(*pg_test_url(), std::chrono::seconds(5));
    if (conn.ok()) (void)conn->execute("DROP SCHEMA IF EXISTS \"" + pg_schema_ + "\" CASCADE");
  }

  void open_backend(Backend b) {
    if (b == Backend::Postgres && !pg_test_url()) {
      GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    }
    if (b == Backend::Redis && !redis_url_for_tests()) {
      GTEST_SKIP() << "KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)";
    }
    auto opened = open(b);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    storage_.emplace(std::move(opened).value());
  }

  const storage::Storage& storage() const { return *storage_; }
  // Whether the handle is an SQL one (the raw SQL helpers below need it).
  bool sql_backend() const { return backend_ != Backend::Redis; }
  // The handle's pool, for the operations the facade does not expose and the raw SQL helpers.
  sql::SqlPool pool() const {
    return std::visit(storage::Overloaded{[](const storage::SqliteBackend& b) { return b.sql(); },
                                          [](const storage::PostgresBackend& b) { return b.sql(); },
                                          [](const storage::RedisBackend&) -> sql::SqlPool {
                                            ADD_FAILURE() << "a Redis handle has no SQL pool";
                                            std::abort();
                                          }},
                      storage_->backend);
  }
  sql::Dialect dialect() const { return pool().dialect(); }

  // ---- Raw SQL: setting up and checking stored rows ----

  // Runs dialect-neutral SQL text without parameters.
  void exec(const std::string& text) {
    auto conn = checkout();
    ASSERT_TRUE(conn.has_value());
    Status s = (*conn)->execute_text(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().to_string();
  }

  // An empty byte string as an SQL literal of the backend's dialect, for rows written as text.
  std::string empty_bytes_literal() const { return dialect() == sql::Dialect::Sqlite ? "x''" : "'\\x'"; }
  // Bytes given in hexadecimal as an SQL literal of the backend's dialect.
  std::string bytes_literal(const std::string& hex) const {
    return dialect() == sql::Dialect::Sqlite ? "X'" + hex + "'" : "'\\x" + hex + "'::bytea";
  }

  // Runs a rendered statement.
  void run(const Result<sql::Statement>& stmt) {
    auto conn = checkout();
    ASSERT_TRUE(conn.has_value());
    auto n = (*conn)->execute(stmt);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
  }

  // The first column of the first row of a query, as an integer (-1 after a failure).
  int64_t scalar(const std::string& text) {
    auto conn = checkout();
    if (!conn) return -1;
    auto n = sql::query_count(**conn, sql::Statement(text, {}));
    EXPECT_TRUE(n.ok()) << text << ": " << n.error().to_string();
    return n.ok() ? *n : -1;
  }

  // The first column of the first row of a query, as text (empty after a failure).
  std::string text(const std::string& sql_text) {
    auto rows = this->rows<std::string>(sql_text, [](const sql::Row& r) { return r.text(0); });
    EXPECT_FALSE(rows.empty()) << sql_text;
    return rows.empty() ? std::string() : rows.front();
  }

  // Every row of a query, each read by `read(const sql::Row&)` returning Result<T>.
  template <class T, class Read>
  std::vector<T> rows(const std::string& text, Read read) {
    auto conn = checkout();
    if (!conn) return {};
    auto out = sql::query_all<T>(**conn, sql::Statement(text, {}), read);
    EXPECT_TRUE(out.ok()) << text << ": " << out.error().to_string();
    return out.ok() ? std::move(out).value() : std::vector<T>{};
  }

  // Makes every later `event` ("INSERT" or "UPDATE") of a `table` row whose new `column` equals
  // `value` fail with `message`: a fault injected at one row, in the backend's own trigger form.
  void refuse(const std::string& table, const std::string& event, const std::string& column,
              const std::string& value, const std::string& message) {
    const std::string name = "refuse_" + table + "_" + std::to_string(++refusals_);
    const std::string when = "NEW." + column + " = " + quoted(value);
    switch (dialect()) {
      case sql::Dialect::Sqlite:
        exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + when +
             " BEGIN SELECT RAISE(ABORT, " + quoted(message) + "); END");
        return;
      case sql::Dialect::Postgres:
        exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + when +
             " THEN RAISE EXCEPTION " + quoted(message) + "; END IF; RETURN NEW; END $$");
        exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " +
             name + "()");
        return;
    }
  }

  // Runs `body(sql::Connection&)`, returning Status, in one write transaction on a pooled
  // connection; committed when it succeeds.
  template <class F>
  void in_transaction(F&& body) {
    auto conn = checkout();
    ASSERT_TRUE(conn.has_value());
    sql::Connection& c = **conn;
    Status s = sql::in_transaction(c, sql::TxnKind::Write, [&]() -> Status { return body(c); });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  // ---- Jobs written and read as rows ----

  // A job as the enqueue would store it, created and due at 1000.
  static Job make_job(std::string queue = "default", std::string task = "task",
                      std::optional<std::string> ns = std::nullopt) {
    Job j;
    j.id = records::new_uuid_v7();
    j.queue = std::move(queue);
    j.task_name = std::move(task);
    j.payload = Bytes{1, 2, 3};
    j.created_at = 1000;
    j.scheduled_at = 1000;
    j.max_retries = 3;
    j.timeout_ms = 300000;
    j.ns = std::move(ns);
    return j;
  }


  Job enqueue_one(NewJob r) {
    auto jobs = storage::enqueue(storage(), {std::move(r)});
    EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
    return jobs.ok() && !jobs->empty() ? jobs->front() : Job{};
  }

  // Stores the job as given, with one dependency row per id it waits for (on Redis: the document,
  // its live indexes and the dependency sets). On SQL its has_deps flag is then kept as the store
  // keeps it: cleared when those dependencies are all met already.
  Job insert(Job job, const std::vector<std::string>& waits_for = {}) {
    job.has_deps = job.has_deps || !waits_for.empty();
    if (!sql_backend()) {
      redis::Pipeline p;
      storage::redis_backend::pipe_insert_job(redis_store(), p, job, job.write_json(), waits_for);
      run_redis(p);
      return job;
    }
    auto conn = checkout();
    if (!conn) return job;
    auto r = (*conn)->execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(job)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    for (const std::string& dep : waits_for) {
      auto d = (*conn)->execute(sql::insert_into_job_dependencies(dialect(), records::new_uuid_v7(), job.id, dep));
      EXPECT_TRUE(d.ok()) << d.error().to_string();
    }
    if (!waits_for.empty()) {
      Status released = sql_common::release_jobs(**conn, {job.id});
      EXPECT_TRUE(released.ok()) << released.error().to_string();
    }
    return job;
  }

  // Stores `n` jobs of the queue and task in one transaction.
  std::vector<Job> insert_many(int n, const std::string& queue, const std::string& task) {
    std::vector<Job> out;
    if (!sql_backend()) {
      for (int i = 0; i < n; ++i) out.push_back(insert(make_job(queue, task)));
      return out;
    }
    in_transaction([&](sql::Connection& conn) -> Status {
      for (int i = 0; i < n; ++i) {
        Job j = make_job(queue, task);
        KORVEL_TRY(conn.execute(sql::insert_into_jobs(dialect(), sql::job_insert_row(j))));
        out.push_back(std::move(j));
      }
      return {};
    });
    return out;
  }

  // The live job row, read whole.
  std::optional<Job> live(const std::string& id) {
    if (!sql_backend()) {
      std::optional<Job> out;
      on_redis([&](redis::Connection& c) -> Status {
        KORVEL_ASSIGN_OR_RETURN(out, storage::redis_backend::load_job(c, redis_store(), id));
        return {};
      });
      return out;
    }
    auto conn = checkout();
    if (!conn) return std::nullopt;
    auto r = sql_common::query_job(**conn, sql::select_jobs_rows_by_id(dialect(), id), sql::JobRowList::Full);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }

  // The archived job row.
  std::optional<Job> archived(const std::string& id) {
    if (!sql_backend()) {
      std::optional<Job> out;
      on_redis([&](redis::Connection& c) -> Status {
        KORVEL_ASSIGN_OR_RETURN(out, storage::redis_backend::load_archived_job(c, redis_store(), id));
        return {};
      });
      return out;
    }
    auto conn = checkout();
    if (!conn) return std::nullopt;
    auto r = sql_common::query_archived_job(**conn, sql::select_archived_jobs_by_id(dialect(), id));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }

  int64_t live_count() { return sql_backend() ? scalar("SELECT COUNT(*) FROM jobs") : redis_count("jobs:all"); }
  int64_t archived_count() {
    return sql_backend() ? scalar("SELECT COUNT(*) FROM archived_jobs") : redis_count("archived:all");
  }
  int64_t dead_count() { return sql_backend() ? scalar("SELECT COUNT(*) FROM dead_letter") : redis_count("dlq:all"); }

  // Stores the job in the archive as given.
  void insert_archived(const Job& job) { insert_archived(std::vector<Job>{job}); }

  // Stores the jobs in the archive as given, in one transaction (on Redis: one pipeline).
  void insert_archived(const std::vector<Job>& jobs) {
    if (!sql_backend()) {
      redis::Pipeline p;
      for (const Job& j : jobs) storage::redis_backend::pipe_archive_entries(redis_store(), p, j, j.write_json());
      run_redis(p);
      return;
    }
    in_transaction([&](sql::Connection& conn) -> Status {
      for (const Job& j : jobs) KORVEL_TRY(conn.execute(sql::insert_into_archived_jobs(dialect(), j)));
      return {};
    });
  }

  // Stores the dead-letter entries as given, in one transaction (on Redis: each document and its
  // two index entries, one pipeline).
  void insert_dead(const std::vector<DeadJobEntry>& entries) {
    if (!sql_backend()) {
      namespace rb = storage::redis_backend;
      redis::Pipeline p;
      for (const DeadJobEntry& e : entries) {
        p.add(redis::Command("SET").arg(rb::dlq_key(redis_store(), e.id)).arg(e.write_json()));
        p.add(redis::Command("ZADD").arg(rb::dlq_all_key(redis_store())).arg(e.failed_at).arg(e.id));
        p.add(redis::Command("ZADD").arg(rb::dlq_by_ns_key(redis_store(), e.ns)).arg(e.failed_at).arg(e.id));
      }
      run_redis(p);
      return;
    }
    in_transaction([&](sql::Connection& conn) -> Status {
      for (const DeadJobEntry& e : entries) {
        KORVEL_TRY(conn.execute(sql::insert_into_dead_letter(dialect(), {&e, std::nullopt})));
      }
      return {};
    });
  }

  // The archived jobs, the dead letters of one namespace (none: those without one).
  int64_t archived_count_in(const std::optional<std::string>& ns) {
    if (!sql_backend()) return redis_zcard(storage::redis_backend::archived_by_ns_key(redis_store(), ns));
    return scalar("SELECT COUNT(*) FROM archived_jobs WHERE " + namespace_is(ns));
  }
  int64_t dead_count_in(const std::optional<std::string>& ns) {
    if (!sql_backend()) return redis_zcard(storage::redis_backend::dlq_by_ns_key(redis_store(), ns));
    return scalar("SELECT COUNT(*) FROM dead_letter WHERE " + namespace_is(ns));
  }

  // The task log lines ("task_logs") or metrics ("task_metrics") stored in one namespace (none:
  // those without one).
  int64_t history_count_in(const std::string& table, const std::optional<std::string>& ns) {
    if (sql_backend()) return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + namespace_is(ns));
    const bool logs = table == "task_logs";
    int64_t n = 0;
    for (const std::string& doc : redis_documents(logs ? "logs:all" : "metrics:all", logs ? "log" : "metric")) {
      std::optional<std::string> stored;
      if (logs) {
        auto e = LogEntry::read_json(doc);
        EXPECT_TRUE(e.ok()) << doc;
        if (e.ok()) stored = e->ns;
      } else {
        auto e = MetricEntry::read_json(doc);
        EXPECT_TRUE(e.ok()) << doc;
        if (e.ok()) stored = e->ns;
      }
      n += stored == ns ? 1 : 0;
    }
    return n;
  }

  // ---- Redis: the handle's store and its keys ----

  const redis::Store& redis_store() const { return std::get<storage::RedisBackend>(storage_->backend); }
  // Runs `body(redis::Connection&)`, returning Status, on a connection of the handle's pool.
  template <class F>
  void on_redis(F&& body) {
    Status s = storage::redis_backend::with_connection(redis_store(), [&](redis::Connection& c) { return body(c); });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
  // Sends the pipeline on a connection of the handle's pool; a refusal fails the test.
  void run_redis(const redis::Pipeline& p) {
    on_redis([&](redis::Connection& c) -> Status {
      KORVEL_TRY(p.run(c));
      return Status();
    });
  }
  // The integer answer to one command.
  int64_t redis_integer(const redis::Command& command) {
    int64_t n = -1;
    on_redis([&](redis::Connection& c) -> Status {
      KORVEL_ASSIGN_OR_RETURN(redis::Reply r, c.query(command));
      KORVEL_ASSIGN_OR_RETURN(n, r.view().integer());
      return {};
    });
    return n;
  }
  // The number of members of the sorted set `key`, of "korvel:<name>".
  int64_t redis_zcard(const std::string& key) { return redis_integer(redis::Command("ZCARD").arg(key)); }
  int64_t redis_count(const std::string& name) { return redis_zcard(redis_store().prefix + name); }
  // The present documents "korvel:<family>:<id>" of the members of the sorted set "korvel:<index>".
  std::vector<std::string> redis_documents(const std::string& index, const std::string& family) {
    std::vector<std::string> out;
    on_redis([&](redis::Connection& c) -> Status {
      KORVEL_ASSIGN_OR_RETURN(redis::Reply ids, c.query(redis::Command("ZRANGE").arg(redis_store().prefix + index).arg(0).arg(-1)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> members, ids.view().text_list());
      if (members.empty()) return {};
      redis::Command mget("MGET");
      for (const std::string& id : members) mget.arg(redis_store().prefix + family + ":" + id);
      KORVEL_ASSIGN_OR_RETURN(redis::Reply docs, c.query(mget));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts, docs.view().optional_text_list());
      for (auto& t : texts) {
        if (t) out.push_back(std::move(*t));
      }
      return {};
    });
    return out;
  }

  // ---- A second handle; the SQLite file ----

  // A second handle on the same database (the same schema on PostgreSQL), with pool and wake
  // parts of its own (as another process of the same deployment would hold).
  Result<storage::Storage> open_second_handle() {
    switch (backend_) {
      case Backend::Sqlite:
        return storage::open_sqlite(path_, false);
      case Backend::Postgres:
        return storage::open_postgres(*pg_test_url(), pg_schema_, quick_pg_settings(kPgPoolSize), false);
      case Backend::Redis:
        return storage::open_redis(*redis_url_for_tests());
    }
    return CoreError::config("unknown storage backend");
  }

  // A path in the test's own temporary directory.
  std::string temp_file(const std::string& name) const { return dir_.file(name); }
  // The database file of an SQLite handle (empty on other backends).
  const std::string& sqlite_path() const { return path_; }
  // The schema of a PostgreSQL handle (empty on other backends).
  const std::string& pg_schema() const { return pg_schema_; }

 private:
  Result<storage::Storage> open(Backend b) {
    backend_ = b;
    switch (b) {
      case Backend::Sqlite:
        path_ = dir_.file("korvel.db");
        return storage::open_sqlite(path_, true);
      case Backend::Postgres: {
        pg_schema_ = fresh_pg_schema();
        return storage::open_postgres(*pg_test_url(), pg_schema_, quick_pg_settings(kPgPoolSize), true);
      }
      case Backend::Redis:
        return open_empty_redis();
    }
    return CoreError::config("unknown storage backend");
  }

  // The test database emptied, then opened. Tests on Redis share one database, one at a time.
  static Result<storage::Storage> open_empty_redis() {
    KORVEL_ASSIGN_OR_RETURN(redis::ConnectSettings settings, redis::parse_url(*redis_url_for_tests()));
    KORVEL_ASSIGN_OR_RETURN(redis::Connection conn, redis::Connection::open(settings, redis::kPooledTimeouts));
    KORVEL_TRY(conn.query(redis::Command("FLUSHDB")));
    return storage::open_redis(*redis_url_for_tests());
  }

  // The SQL condition on a row's namespace column.
  static std::string namespace_is(const std::optional<std::string>& ns) {
    return ns ? "namespace = " + quoted(*ns) : std::string("namespace IS NULL");
  }

  // A test-side literal: the text between single quotes, each quote doubled.
  static std::string quoted(const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  std::optional<sql::PooledConnection> checkout() {
    auto conn = pool().checkout();
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    if (!conn.ok()) return std::nullopt;
    return std::optional<sql::PooledConnection>(std::move(conn).value());
  }

  static constexpr uint32_t kPgPoolSize = 8;

  TempDir dir_;
  std::string path_;
  std::string pg_schema_;
  std::optional<storage::Storage> storage_;
  int refusals_ = 0;
  Backend backend_ = Backend::Sqlite;
};

// The behaviour suite: one run per backend of kAllBackends (KORVEL_INSTANTIATE_BACKENDS).
// `Fixture` is StorageFixture or a class derived from it that adds a file's own helpers.
template <class Fixture = StorageFixture>
class BackendTest : public ::testing::TestWithParam<Backend>, public Fixture {
 public:
  void SetUp() override { this->open_backend(GetParam()); }
};
using StorageBackendTest = BackendTest<>;

// A table of cases run on every SQL backend (KORVEL_INSTANTIATE_BACKEND_CASES); `Case` has a `name`.
template <class Case, class Fixture = StorageFixture>
class BackendCaseTest : public ::testing::TestWithParam<std::tuple<Backend, Case>>, public Fixture {
 public:
  void SetUp() override { this->open_backend(std::get<0>(this->GetParam())); }
  const Case& test_case() const { return std::get<1>(this->GetParam()); }
};

// "<case>_<backend>" as the name of one instantiation of a BackendCaseTest.
struct BackendCaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<Backend, Case>>& info) const {
    return std::string(std::get<1>(info.param).name) + "_" + backend_name(std::get<0>(info.param));
  }
};

// One instantiation of a BackendCaseTest suite over every backend and every case listed.
#define KORVEL_INSTANTIATE_BACKEND_CASES(Suite, ...)                                                    \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                                            \
                           ::testing::Combine(::testing::ValuesIn(::korvel::testing::kSqlBackends),    \
                                              ::testing::Values(__VA_ARGS__)),                         \
                           ::korvel::testing::BackendCaseName())

// The tests that are SQLite's by nature (the database file, two processes on it, the handle's
// in-process wake-ups): an SQLite handle only.
class SqliteStorageTest : public ::testing::Test, public StorageFixture {
 public:
  void SetUp() override { open_backend(Backend::Sqlite); }

  const storage::SqliteBackend& backend() const { return std::get<storage::SqliteBackend>(storage().backend); }
};

}  // namespace korvel::testing
