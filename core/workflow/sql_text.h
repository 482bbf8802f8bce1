// A fixed workflow statement text in both dialects, made once: "?" placeholders numbered for
// PostgreSQL, and the marker {C} (after a text column that a listing orders or pages by) written as
// COLLATE "C" on PostgreSQL and dropped on SQLite, so ids compare as bytes on both.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/sql/connection.h"

namespace korvel::workflow_sql {

std::string to_pg_placeholders(std::string_view sql);

class SqlText {
 public:
  explicit SqlText(std::string_view text)
      : sqlite_(std::make_shared<const std::string>(expand(text, ""))),
        pg_(std::make_shared<const std::string>(to_pg_placeholders(expand(text, " COLLATE \"C\"")))) {}

  sql::Statement bind(sql::Dialect d, sql::BindList binds) const {
    return sql::Statement(d == sql::Dialect::Postgres ? pg_ : sqlite_, std::move(binds));
  }

 private:
  static std::string expand(std::string_view text, std::string_view collate) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 3, "{C}") == 0) {
        out += collate;
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  std::shared_ptr<const std::string> sqlite_;
  std::shared_ptr<const std::string> pg_;
};

// The node insert, shared by insert_node and the transaction of insert_nodes.
const SqlText& node_insert_text();
// The run insert, shared by insert_run and insert_run_with_nodes.
const SqlText& run_insert_text();

}  // namespace korvel::workflow_sql
