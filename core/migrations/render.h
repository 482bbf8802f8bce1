// Rendering of migration statements.
//
// Migrations describe their statements (tables, columns, indexes, updates, copies between tables)
// or give fixed texts; this file turns a description into the complete SQL text for one dialect.
// Identifiers are always double-quoted (a double quote inside is doubled) and never schema-
// qualified; values are written inline as literals. The dialects differ only in type names,
// IF [NOT] EXISTS on column additions and removals, and PostgreSQL's E'...' literals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/migrations/migration.h"
#include "core/sql/identifier.h"

namespace korvel::migrations {

enum class SqlType : uint8_t { Text, Blob, Integer, BigInteger, Double, Boolean, FixedBlob };
enum class Nullability : uint8_t { Unspecified, NotNull, Null };

// A literal value: boolean (TRUE/FALSE), integer, double or text.
using Literal = std::variant<bool, int64_t, double, std::string>;

struct ColumnDefinition {
  std::string name;
  SqlType type = SqlType::Text;
  uint32_t fixed_length = 0;  // the length of a FixedBlob
  Nullability nullability = Nullability::Unspecified;
  std::optional<Literal> default_value;
  bool primary_key = false;
  bool unique = false;

  ColumnDefinition& not_null() {
    nullability = Nullability::NotNull;
    return *this;
  }
  ColumnDefinition& default_to(Literal v) {
    default_value = std::move(v);
    return *this;
  }
  ColumnDefinition& key() {
    primary_key = true;
    return *this;
  }
};

// Column definition shorthands.
ColumnDefinition column(std::string name, SqlType type);
ColumnDefinition fixed_blob_column(std::string name, uint32_t length);

enum class KeyKind : uint8_t { PrimaryKey, Unique };

struct TableKey {
  std::optional<std::string> name;
  KeyKind kind = KeyKind::PrimaryKey;
  std::vector<std::string> columns;
};

struct TableDefinition {
  std::string name;
  bool if_not_exists = true;
  std::vector<ColumnDefinition> columns;
  std::vector<TableKey> keys;
};

enum class SortOrder : uint8_t { Asc, Desc };

struct IndexColumn {
  std::string name;
  std::optional<SortOrder> order;
};

// An expression of a condition or an assigned value: a column, a literal, a comparison, IS NOT
// NULL, LIKE ... ESCAPE, IN over literals or over a one-column SELECT, and AND / OR groups.
class Expr {
 public:
  static Expr column(std::string name);
  static Expr literal(Literal value);
  static Expr compare(Expr lhs, std::string op, Expr rhs);
  static Expr is_not_null(Expr operand);
  static Expr like(Expr operand, std::string pattern, std::string escape);
  static Expr in_list(Expr operand, std::vector<Literal> values);
  static Expr in_select(Expr operand, std::string column, std::string table);
  static Expr all_of(std::vector<Expr> members);
  static Expr any_of(std::vector<Expr> members);

  // A member of an AND / OR group that is itself a group is enclosed in parentheses; an operand of
  // a comparison that is neither a column nor a literal is too.
  std::string render(sql::Dialect dialect) const;

 private:
  enum class Kind : uint8_t { Column, Literal, Compare, IsNotNull, Like, InList, InSelect, And, Or };

  Kind kind_ = Kind::Column;
  std::string text_;        // column name, operator, LIKE pattern, or the SELECT's column
  std::string text2_;       // LIKE escape, or the SELECT's table
  std::optional<Literal> literal_;
  std::vector<Literal> values_;
  std::vector<Expr> children_;
};

// `"column" = literal`.
Expr column_equals(std::string column, Literal value);

struct IndexDefinition {
  std::string name;
  std::string table;
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool if_not_exists = true;
  std::optional<Expr> condition;
};

struct UpdateStatement {
  std::string table;
  std::vector<std::pair<std::string, Expr>> assignments;
  std::optional<Expr> condition;
};

struct SelectStatement {
  std::string table;
  std::vector<std::string> columns;
};

struct InsertStatement {
  std::string table;
  std::vector<std::string> columns;
  std::optional<SelectStatement> select;
};

// Builders of the copy and update descriptions used by the table rebuilds and backfills.
// Set the INSERT's column list, replacing any list set before.
void insert_columns_10(InsertStatement& insert, const std::array<std::string_view, 10>& columns);
void insert_columns_vec(InsertStatement& insert, const std::vector<std::string_view>& columns);
// Append plain column references to the SELECT's list.
void select_columns_10(SelectStatement& select, const std::array<std::string_view, 10>& columns);
void select_columns_vec(SelectStatement& select, const std::vector<std::string_view>& columns);
// The INSERT taking its rows from the SELECT; fails, changing nothing, when the two name different
// numbers of columns.
Result<InsertStatement> insert_from_select(InsertStatement insert, SelectStatement select);
// Sets the INSERT's target table.
InsertStatement insert_statement_table(InsertStatement insert, std::string table);
// Sets the UPDATE's table.
void update_statement_table(UpdateStatement& update, std::string table);
// Appends `"column" = TRUE` (flag 1) or `"column" = FALSE` (flag 0) to the UPDATE's assignments.
void update_set_value(UpdateStatement& update, std::string column, int flag);

// Pieces of the texts.
using sql::quote_identifier;
std::string render_literal(const Literal& value, sql::Dialect dialect);
std::string render_type(SqlType type, uint32_t fixed_length, sql::Dialect dialect);
std::string render_column_definition(const ColumnDefinition& column, sql::Dialect dialect);

// Statements, each with the tolerance it carries in every dialect: column additions
// `DuplicateColumnOk`, column removals `NoSuchColumnOk`, everything else `Strict`.
MigrationStatement create_table_sql(const TableDefinition& table, sql::Dialect dialect);
MigrationStatement create_index_sql(const IndexDefinition& index, sql::Dialect dialect);
MigrationStatement drop_index_sql(std::string_view index, sql::Dialect dialect);
MigrationStatement add_column_sql(std::string_view table, const ColumnDefinition& column, sql::Dialect dialect);
MigrationStatement drop_column_sql(std::string_view table, std::string_view column, sql::Dialect dialect);
MigrationStatement rename_table_sql(std::string_view from, std::string_view to, sql::Dialect dialect);
MigrationStatement drop_table_sql(std::string_view table, sql::Dialect dialect);
MigrationStatement update_sql(const UpdateStatement& update, sql::Dialect dialect);
MigrationStatement insert_from_select_sql(const InsertStatement& insert, sql::Dialect dialect);
// A fixed text, the same in both dialects.
MigrationStatement fixed_sql(std::string text);

}  // namespace korvel::migrations
