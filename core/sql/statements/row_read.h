// One result row of either SQL backend behind the same typed reads, for the row-to-record readers
// of the statement families.
//
// Every read fails with a storage error when the column is missing or holds NULL where a value is
// required; the `opt_` reads give NULL as an absent value. A reader checks the column count first
// (`expect_columns`), so a row shorter than its select list fails instead of reading absent values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/sql/postgres.h"
#include "core/sql/sqlite.h"

namespace korvel::sql {

// The current row of a stepped SQLite statement (borrowed).
class SqliteRow {
 public:
  explicit SqliteRow(const SqliteStatement& s) : s_(&s) {}

  Status expect_columns(int n) const {
    if (s_->column_count() >= n) return {};
    return sqlite_layer_error(fmt::format("row has {} columns, expected {}", s_->column_count(), n));
  }
  Result<std::string> text(int c) const { return required(c, [&] { return s_->read_text(c); }); }
  Result<int32_t> i32(int c) const { return required(c, [&] { return s_->read_i32(c); }); }
  Result<int64_t> i64(int c) const { return required(c, [&] { return s_->read_i64(c); }); }
  Result<double> f64(int c) const { return required(c, [&] { return s_->read_double(c); }); }
  Result<bool> boolean(int c) const { return required(c, [&] { return s_->read_bool(c); }); }
  Result<Bytes> bytes(int c) const { return required(c, [&] { return s_->read_bytes(c); }); }
  Result<std::optional<std::string>> opt_text(int c) const { return s_->read_opt_text(c); }
  Result<std::optional<int32_t>> opt_i32(int c) const { return s_->read_opt_i32(c); }
  Result<std::optional<int64_t>> opt_i64(int c) const { return s_->read_opt_i64(c); }
  Result<std::optional<Bytes>> opt_bytes(int c) const { return s_->read_opt_bytes(c); }
  // The column's integer; none when it holds a value of another kind (SQLite keeps a real or a text
  // in an integer column as it was written). NULL fails like a required read.
  Result<std::optional<int64_t>> stored_integer(int c) const {
    if (s_->is_null(c)) return sqlite_layer_error(fmt::format("NULL in required column {}", c));
    if (!s_->is_integer(c)) return std::optional<int64_t>();
    return std::optional<int64_t>(s_->read_i64(c));
  }

 private:
  template <class F>
  auto required(int c, F read) const -> Result<decltype(read())> {
    if (s_->is_null(c)) return sqlite_layer_error(fmt::format("NULL in required column {}", c));
    return read();
  }

  const SqliteStatement* s_;
};

// Row `row` of a PostgreSQL result (borrowed).
class PgRow {
 public:
  PgRow(const PgResult& r, int row) : r_(&r), row_(row) {}

  Status expect_columns(int n) const {
    if (r_->columns() >= n) return {};
    return pg_layer_error(fmt::format("row has {} columns, expected {}", r_->columns(), n));
  }
  Result<std::string> text(int c) const {
    if (r_->is_null(row_, c)) return pg_layer_error(fmt::format("NULL in required column {}", c));
    return r_->read_text(row_, c);
  }
  Result<int32_t> i32(int c) const { return r_->read_i32(row_, c); }
  Result<int64_t> i64(int c) const { return r_->read_i64(row_, c); }
  Result<double> f64(int c) const { return r_->read_double(row_, c); }
  Result<bool> boolean(int c) const { return r_->read_bool(row_, c); }
  Result<Bytes> bytes(int c) const { return r_->read_bytes(row_, c); }
  Result<std::optional<std::string>> opt_text(int c) const { return r_->read_opt_text(row_, c); }
  Result<std::optional<int32_t>> opt_i32(int c) const { return r_->read_opt_i32(row_, c); }
  Result<std::optional<int64_t>> opt_i64(int c) const { return r_->read_opt_i64(row_, c); }
  Result<std::optional<Bytes>> opt_bytes(int c) const { return r_->read_opt_bytes(row_, c); }
  // The column's integer (a typed integer column always holds one).
  Result<std::optional<int64_t>> stored_integer(int c) const {
    KORVEL_ASSIGN_OR_RETURN(int64_t v, i64(c));
    return std::optional<int64_t>(v);
  }

 private:
  const PgResult* r_;
  int row_;
};

// The current row of either library, for code written once for both. `visit` hands the reader the
// native row (SqliteRow or PgRow); `visit_native` hands it the form the statement-family readers
// take: the stepped statement, or the result and the row index.
class Row {
 public:
  explicit Row(const SqliteStatement& s) : row_(SqliteRow(s)), sqlite_(&s) {}
  Row(const PgResult& r, int row) : row_(PgRow(r, row)), pg_(&r), pg_row_(row) {}

  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), row_);
  }
  template <class F>
  decltype(auto) visit_native(F&& f) const {
    if (sqlite_ != nullptr) return f(*sqlite_);
    return f(*pg_, pg_row_);
  }

  Status expect_columns(int n) const { return visit([&](const auto& r) { return r.expect_columns(n); }); }
  Result<std::string> text(int c) const { return visit([&](const auto& r) { return r.text(c); }); }
  Result<int32_t> i32(int c) const { return visit([&](const auto& r) { return r.i32(c); }); }
  Result<int64_t> i64(int c) const { return visit([&](const auto& r) { return r.i64(c); }); }
  Result<double> f64(int c) const { return visit([&](const auto& r) { return r.f64(c); }); }
  Result<bool> boolean(int c) const { return visit([&](const auto& r) { return r.boolean(c); }); }
  Result<Bytes> bytes(int c) const { return visit([&](const auto& r) { return r.bytes(c); }); }
  Result<std::optional<std::string>> opt_text(int c) const { return visit([&](const auto& r) { return r.opt_text(c); }); }
  Result<std::optional<int32_t>> opt_i32(int c) const { return visit([&](const auto& r) { return r.opt_i32(c); }); }
  Result<std::optional<int64_t>> opt_i64(int c) const { return visit([&](const auto& r) { return r.opt_i64(c); }); }
  Result<std::optional<Bytes>> opt_bytes(int c) const { return visit([&](const auto& r) { return r.opt_bytes(c); }); }


 private:
  std::variant<SqliteRow, PgRow> row_;
  const SqliteStatement* sqlite_ = nullptr;
  const PgResult* pg_ = nullptr;
  int pg_row_ = 0;
};

}  // namespace korvel::sql
