/*
 * Runs migrations against a SQLite database file and checks which ones are applied, in what order,
 * and what remains when one fails. Tests describe migrations as pairs of a name and its SQL texts,
 * list_of wraps them as Migration objects, and run_sqlite returns the applied names or an error.
 * The outcome is then read back over the same connection, from the record table and from
 * sqlite_master, so the returned value is held against what the database contains. The last two
 * tests leave the runner aside and call the statement helpers directly.
 */
#include <gtest/gtest.h>

#include "core/migrations/runner.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::migrations {
namespace {

class FakeMigration final : public Migration {
 public:
  FakeMigration(std::string name, std::vector<MigrationStatement> statements)
      : name_(std::move(name)), statements_(std::move(statements)) {}
  std::string_view name() const override { return name_; }
  // Ignores the dialect and returns a copy, so the same list can be run a second time.
  std::vector<MigrationStatement> up(sql::Dialect) const override { return statements_; }

 private:
  std::string name_;
  std::vector<MigrationStatement> statements_;
};

MigrationList list_of(std::vector<std::pair<std::string, std::vector<std::string>>> specs) {
  MigrationList out;
  for (auto& [name, sqls] : specs) {
    std::vector<MigrationStatement> statements;
    // Strict forgives no column error, so a failing statement in these lists fails its migration.
    for (auto& s : sqls) statements.push_back({s, Tolerance::Strict});
    out.push_back(std::make_unique<FakeMigration>(name, std::move(statements)));
  }
  return out;
}

class MigrationRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::SqliteConnection::open(dir_.file("runner.db"));
    // A fatal failure in SetUp keeps the test body from running, which is why the tests
    // dereference conn_ without checking it.
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    conn_.emplace(std::move(c).value());
  }
  std::vector<std::string> rows(const std::string& query) {
    auto r = conn_->query_texts(query);
    // The fatal ASSERT macros cannot be used in a function that returns a value, hence EXPECT and
    // the empty list on failure. The streamed text is evaluated only when the check fails, so
    // error() is not reached on a good result.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::vector<std::string>{};
  }
  // Sorted by the query, so this shows which names were recorded but not the order in which they
  // were applied.
  std::vector<std::string> recorded() { return rows("SELECT version FROM schema_migrations ORDER BY version"); }

  // Declared before conn_ and therefore destroyed after it, so the connection is gone before its
  // directory object is.
  testing::TempDir dir_;
  std::optional<sql::SqliteConnection> conn_;
};

TEST_F(MigrationRunnerTest, AppliesInNameOrderOnceAndRecordsEach) {
  // Listed out of order on purpose. 0001_a is a prefix of 0001_a_longer and so sorts before it,
  // although it comes last here.
  auto list = list_of({{"0002_b", {"CREATE TABLE b (x)"}},
                       {"0001_a_longer", {"CREATE TABLE a2 (x)"}},
                       {"0001_a", {"CREATE TABLE a (x)"}}});
  auto first = run_sqlite(*conn_, "schema_migrations", list);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, (std::vector<std::string>{"0001_a", "0001_a_longer", "0002_b"}));
  EXPECT_EQ(recorded(), *first);
  // The CREATE TABLE statements have no IF NOT EXISTS and would fail if executed again, so success
  // with an empty result means the recorded names were skipped.
  auto second = run_sqlite(*conn_, "schema_migrations", list);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
}

TEST_F(MigrationRunnerTest, EmptyListCreatesTheRecordTableOnly) {
  auto r = run_sqlite(*conn_, "workflow_schema_migrations", MigrationList{});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // SQLite keeps the text of the CREATE statement in sqlite_master, but drops any IF NOT EXISTS
  // from it.
  EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = 'workflow_schema_migrations'"),
            std::vector<std::string>{"CREATE TABLE \"workflow_schema_migrations\" ( \"version\" text NOT NULL "
                                     "PRIMARY KEY, \"applied_at\" integer NOT NULL )"});
}

TEST_F(MigrationRunnerTest, FillsGapsAndIgnoresUnknownRecordedNames) {
  ASSERT_TRUE(conn_->execute(create_record_table_sql("schema_migrations", sql::Dialect::Sqlite)).ok());
  // Records a later name before the earlier ones are applied. A runner that only compared against
  // the highest recorded name would skip 0001_a and 0002_b.
  ASSERT_TRUE(conn_->execute("INSERT INTO schema_migrations VALUES ('0003_c', 1), ('9999_gone', 1)").ok());
  // The SQL of 0003_c cannot succeed, so a good result proves that a recorded migration is not
  // executed again.
  auto list = list_of({{"0003_c", {"SELECT no_such_function()"}},
                       {"0002_b", {"CREATE TABLE b (x)"}},
                       {"0001_a", {"CREATE TABLE a (x)"}}});
  auto r = run_sqlite(*conn_, "schema_migrations", list);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"0001_a", "0002_b"}));
}

TEST_F(MigrationRunnerTest, DuplicateNamesAreRefusedBeforeAnythingIsApplied) {
  // The valid 0001_a sorts before the duplicates, so the absence of table a shows that the names
  // are checked before the first migration runs.
  auto list = list_of({{"0001_a", {"CREATE TABLE a (x)"}}, {"0002_b", {}}, {"0002_b", {}}});
  auto r = run_sqlite(*conn_, "schema_migrations", list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  EXPECT_EQ(r.error().to_string(), "config error: duplicate migration version: 0002_b");
  EXPECT_TRUE(recorded().empty()) << "the record table exists and holds nothing";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), std::vector<std::string>{"0"});
}

TEST_F(MigrationRunnerTest, StopsAtTheFirstFailureKeepingEarlierMigrations) {
  // The first statement of 0003_c succeeds and the second fails. Table c must vanish with it,
  // because a migration's statements and its record row stand or fall together, and the two later
  // migrations must not be tried.
  auto list = list_of({{"0001_a", {"CREATE TABLE a (x)"}},
                       {"0002_b", {"CREATE TABLE b (x)"}},
                       {"0003_c", {"CREATE TABLE c (x)", "INSERT INTO missing VALUES (1)"}},
                       {"0004_d", {"CREATE TABLE d (x)"}},
                       {"0005_e", {"CREATE TABLE e (x)"}}});
  auto r = run_sqlite(*conn_, "schema_migrations", list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "storage error: error returned from database: no such table: missing");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"0001_a", "0002_b"}));
  // The length filter keeps the record table out of the result and leaves only the one-letter
  // tables of this test.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' AND length(name) = 1 ORDER BY name"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(conn_->in_transaction());
}

// A unique violation raised by the migration's own statement, not by its record row, is a failure.
TEST_F(MigrationRunnerTest, UniqueViolationOfAMigrationStatementIsNotTakenForAConcurrentRun) {
  // The two equal rows make the unique index impossible to build, which raises the same error kind
  // as a record row inserted twice.
  ASSERT_TRUE(conn_->execute("CREATE TABLE t (k text); INSERT INTO t VALUES ('x'), ('x')").ok());
  auto list = list_of({{"0001_unique", {"CREATE UNIQUE INDEX t_k ON t (k)"}}});
  auto r = run_sqlite(*conn_, "schema_migrations", list);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_db_error(DbErrorKind::UniqueViolation));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(MigrationRunnerTest, TolerancesForgiveOnlyTheirColumnError) {
  ASSERT_TRUE(conn_->execute("CREATE TABLE t (a integer)").ok());
  struct Case {
    const char* sql;
    Tolerance tolerance;
    bool ok;
  };
  // No row changes t: column a already exists, zz never does, and the last row names another
  // table. The cases therefore stay independent of their order. That last row also shows that
  // DuplicateColumnOk does not cover a missing table.
  const Case cases[] = {
      {"ALTER TABLE t ADD COLUMN a integer", Tolerance::DuplicateColumnOk, true},
      {"ALTER TABLE t ADD COLUMN a integer", Tolerance::Strict, false},
      {"ALTER TABLE t ADD COLUMN a integer", Tolerance::NoSuchColumnOk, false},
      {"ALTER TABLE t DROP COLUMN zz", Tolerance::NoSuchColumnOk, true},
      {"ALTER TABLE t DROP COLUMN zz", Tolerance::DuplicateColumnOk, false},
      {"ALTER TABLE missing ADD COLUMN a integer", Tolerance::DuplicateColumnOk, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execute_tolerating_column_error(*conn_, c.sql, c.tolerance).ok(), c.ok) << c.sql;
  }
}

TEST_F(MigrationRunnerTest, RecordStatementTexts) {
  // The timestamp argument needs more than 32 bits, which is why applied_at is declared bigint for
  // Postgres below.
  EXPECT_EQ(record_applied_sql("schema_migrations", "0025_job_enqueued_by", 1700000000123, sql::Dialect::Postgres),
            R"(INSERT INTO "schema_migrations" ("version", "applied_at") VALUES ('0025_job_enqueued_by', 1700000000123))");
  EXPECT_EQ(select_applied_sql("schema_migrations", sql::Dialect::Sqlite), R"(SELECT "version" FROM "schema_migrations")");
  EXPECT_EQ(create_record_table_sql("schema_migrations", sql::Dialect::Postgres),
            R"(CREATE TABLE IF NOT EXISTS "schema_migrations" ( "version" text NOT NULL PRIMARY KEY, "applied_at" bigint NOT NULL ))");
}

}  // namespace
}  // namespace korvel::migrations
