// A database file of another application is never changed by migrating it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/sqlite/migrate.h"
#include "core/sql/sqlite.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel {
namespace {

using testing::TempDir;

// Turns each schema object into one string so that two snapshots compare with ==. sqlite_master
// has NULL in sql for automatic indexes, and joining NULL with || gives NULL, hence the COALESCE.
constexpr const char* kSchemaQuery = "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name";

// Opens a connection for this one query and closes it on return, so none is left on the file when
// the migration runs.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  auto conn = sql::SqliteConnection::open(path);
  EXPECT_TRUE(conn.ok()) << conn.error().to_string();
  auto rows = conn->query_texts(sql);
  EXPECT_TRUE(rows.ok()) << rows.error().to_string();
  return rows.ok() ? *rows : std::vector<std::string>{};
}

void run(const std::string& path, const std::string& sql) {
  auto conn = sql::SqliteConnection::open(path);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  ASSERT_TRUE(conn->execute(sql).ok()) << sql;
}

// The pool lasts for this call. A failed open comes back through the same Result as a failed
// migration, so callers check one error.
Result<migrations::MigrateReport> migrate_file(const std::string& path) {
  auto pool = sql::open_sqlite_pool(path);
  if (!pool.ok()) return pool.error();
  return sqlite::migrate(**pool);
}

TEST(SqliteForeignTables, EveryTableOfOursInAForeignFileIsRefusedBeforeAnyWrite) {
  const std::vector<std::string> ours = sqlite::tables_created_by_migrations();
  ASSERT_FALSE(ours.empty());
  for (const std::string& name : ours) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir.file("app.db");
    // Shares nothing with our table but its name, and the file has no schema_migrations table.
    run(path, "CREATE TABLE \"" + name + "\" (id INTEGER PRIMARY KEY, what TEXT)");
    run(path, "INSERT INTO \"" + name + "\" VALUES (1, 'theirs')");
    const std::vector<std::string> before = query(path, kSchemaQuery);

    auto report = migrate_file(path);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), ErrorKind::Config);
    EXPECT_NE(report.error().to_string().find("the database holds a table '" + name +
                                              "' that korvel did not create; refusing to change it"),
              std::string::npos)
        << report.error().to_string();
    // Comparing the whole schema also shows that none of our other tables was created before the
    // refusal.
    EXPECT_EQ(query(path, kSchemaQuery), before);
    EXPECT_EQ(query(path, "SELECT what FROM \"" + name + "\""), std::vector<std::string>{"theirs"});
  }
}

TEST(SqliteForeignTables, TheListCoversEveryTableAMigratedFileHolds) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  auto report = migrate_file(path);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const std::vector<std::string> ours = sqlite::tables_created_by_migrations();
  // The underscore is a wildcard in LIKE, so it is escaped: the filter drops names starting with
  // sqlite_ and would keep one like sqlitex.
  for (const std::string& table :
       query(path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
    // The record table is exempt from the list: its presence is what tells a file of ours from
    // another application's.
    if (table == "schema_migrations") continue;
    EXPECT_NE(std::ranges::find(ours, table), ours.end()) << table;
  }
}

TEST(SqliteForeignTables, OtherTablesAreSharedAndOurOwnFileMigratesAgain) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  run(path, "CREATE TABLE inventory (sku TEXT PRIMARY KEY, count INTEGER)");
  run(path, "INSERT INTO inventory VALUES ('a-1', 4)");
  auto first = migrate_file(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_FALSE(first->applied.empty());
  // The file now holds our tables, but also the record table written by the first run, so it is
  // accepted and nothing is left to apply.
  auto again = migrate_file(path);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(query(path, "SELECT sku || ':' || count FROM inventory"), std::vector<std::string>{"a-1:4"});
}

}  // namespace
}  // namespace korvel
