// Golden-text checks shared by the statement family tests: one case is a statement rendered in
// both dialects, its PostgreSQL text and binds, and its SQLite text and binds when they differ
// from the PostgreSQL ones by more than quoting and markers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/builder/builder.h"

namespace korvel::sql::golden {

// The PostgreSQL text with its identifiers in backticks, every "$n" as "?" and every
// ` COLLATE "C"` left out (SQLite's default collation already compares bytes).
inline std::string as_sqlite(const std::string& pg) {
  static constexpr std::string_view kBytewise = " COLLATE \"C\"";
  std::string out;
  for (size_t i = 0; i < pg.size(); ++i) {
    if (std::string_view(pg).substr(i, kBytewise.size()) == kBytewise) {
      i += kBytewise.size() - 1;
    } else if (pg[i] == '"') {
      out += '`';
    } else if (pg[i] == '$') {
      out += '?';
      while (i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) ++i;
    } else {
      out += pg[i];
    }
  }
  return out;
}

struct Case {
  std::string name;
  std::function<Result<Statement>(Dialect)> render;
  std::string pg;
  BindList binds;
  std::string lite = {};                   // empty: as_sqlite(pg)
  std::optional<BindList> lite_binds = {};  // absent: the PostgreSQL binds
};

inline void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto pg = c.render(Dialect::Postgres);
  ASSERT_TRUE(pg.ok()) << pg.error().to_string();
  EXPECT_EQ(pg->text(), c.pg);
  EXPECT_EQ(pg->binds(), c.binds);
  auto lite = c.render(Dialect::Sqlite);
  ASSERT_TRUE(lite.ok()) << lite.error().to_string();
  EXPECT_EQ(lite->text(), c.lite.empty() ? as_sqlite(c.pg) : c.lite);
  EXPECT_EQ(lite->binds(), c.lite_binds ? *c.lite_binds : c.binds);
}

// A DELETE over an id list in `column` of `table`: one array on PostgreSQL, one marker per id on
// SQLite, and no row at all for an empty list.
using IdListRender = Result<Statement> (*)(Dialect, std::vector<std::string>);
inline void check_id_list_delete(IdListRender render, const std::string& table, const std::string& column) {
  const std::string qualified = "\"" + table + "\".\"" + column + "\"";
  const BindList abc = {BindValue::text("a"), BindValue::text("b"), BindValue::text("c")};
  check({table + "." + column, [&](Dialect d) { return render(d, {"a", "b", "c"}); },
         "DELETE FROM \"" + table + "\" WHERE (" + qualified + " = ANY($1))", {BindValue::text_list({"a", "b", "c"})},
         "DELETE FROM `" + table + "` WHERE (" + as_sqlite(qualified) + " IN (?, ?, ?))", abc});
  check({table + "." + column + " empty", [&](Dialect d) { return render(d, {}); },
         "DELETE FROM \"" + table + "\" WHERE (" + qualified + " = ANY($1))", {BindValue::text_list({})},
         "DELETE FROM `" + table + "` WHERE (1=0)", BindList{}});
}

inline BindValue t(std::string s) { return BindValue::text(std::move(s)); }
inline BindValue i64(int64_t v) { return BindValue::i64(v); }
inline BindValue i32(int32_t v) { return BindValue::i32(v); }
inline BindValue b(bool v) { return BindValue::boolean(v); }
inline BindValue null(BindType type) { return BindValue::null(type); }

}  // namespace korvel::sql::golden
