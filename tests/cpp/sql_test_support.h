// Helpers of the SQL tests: throwaway SQLite files and PostgreSQL schemas.
//
// PostgreSQL tests read the server URL from KORVEL_TEST_PG_URL (scripts/pg_server.sh writes one)
// and skip when it is unset. Each test works in a schema of its own, dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "core/migrations/postgres_bootstrap.h"
#include "core/sql/pg_pool.h"
#include "core/sql/postgres.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"

namespace korvel::testing {

inline std::string random_suffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(digits[rng() % 16]);
  return s;
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("korvel-test-" + random_suffix())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::string> pg_test_url() {
  const char* url = std::getenv("KORVEL_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// Small, quick pool settings for tests.
inline sql::PoolSettings quick_pg_settings(uint32_t size = 4) {
  sql::PoolSettings s = sql::pg_pool_settings(size);
  s.connection_timeout = std::chrono::seconds(5);
  return s;
}

// A PostgreSQL schema name of its own; the schema is dropped when the fixture ends.
class PgSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = pg_test_url();
    if (!url) GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    url_ = *url;
    schema_ = "korvel_test_" + random_suffix();
  }
  void TearDown() override {
    if (url_.empty()) return;
    auto conn = sql::PgConnection::connect(url_, std::chrono::seconds(5));
    if (conn.ok()) (void)conn->execute("DROP SCHEMA IF EXISTS " + postgres::quote_ident(schema_) + " CASCADE");
  }

  // A plain connection with the schema first on its search path (the schema need not exist).
  sql::PgConnection direct() {
    auto conn = sql::PgConnection::connect(url_, std::chrono::seconds(5));
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    EXPECT_TRUE(conn->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
    return std::move(conn).value();
  }

  std::string url_;
  std::string schema_;
};

}  // namespace korvel::testing
