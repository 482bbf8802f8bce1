/*
 * Turns descriptions of tables, columns, indexes, expressions and row copies into SQL text for
 * SQLite or PostgreSQL. Small builders fill the description structs; the functions ending in _sql
 * then walk them, quoting names with quote_identifier and writing values inline through
 * render_literal. Expr is a tree whose render calls itself on its children and adds the
 * parentheses. Dialect differences are settled here: type names, string escapes and the IF [NOT]
 * EXISTS of column changes. Statements are Strict except column additions and removals, which
 * carry a tolerance.
 */
#include "core/migrations/render.h"

#include <fmt/format.h>

#include <type_traits>

namespace korvel::migrations {
namespace {

// Text without these characters keeps the plain quoted form. Bytes of 128 and above do not trigger
// the escape form, so UTF-8 text stays as it is.
bool pg_needs_escape_string(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte is negative and would pass for a control character
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\' || u < 32 || u == 127) return true;
  }
  return false;
}

// Builds PostgreSQL's E'...' form, where a backslash starts an escape, so a\b comes out as
// E'a\\b'.
std::string pg_escape_string(std::string_view text) {
  std::string out = "E'";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 32 || u == 127) {
          // Two digits are written even for small values: byte 1 followed by the letter a gives
          // \x01a, and the escape, which takes at most two digits, ends before the a.
          out += fmt::format("\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('\'');
  return out;
}

// On SQLite single quotes are doubled, so it's becomes 'it''s', and backslashes are ordinary
// characters. On PostgreSQL only strings with nothing to escape reach the loop.
std::string text_literal(std::string_view text, sql::Dialect dialect) {
  if (dialect == sql::Dialect::Postgres && pg_needs_escape_string(text)) return pg_escape_string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_identifier(names[i]);
  }
  return out;
}

MigrationStatement strict(std::string sql) { return MigrationStatement{std::move(sql), Tolerance::Strict}; }

}  // namespace

// Sets only name and type; callers chain not_null, default_to or key onto the result for the rest.
ColumnDefinition column(std::string name, SqlType type) {
  ColumnDefinition c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// The length shows up only in SQLite's type, as in blob(16); PostgreSQL's bytea has no place for
// it.
ColumnDefinition fixed_blob_column(std::string name, uint32_t length) {
  ColumnDefinition c = column(std::move(name), SqlType::FixedBlob);
  c.fixed_length = length;
  return c;
}

// --- expressions -------------------------------------------------------------------------------

Expr Expr::column(std::string name) {
  Expr e;
  e.kind_ = Kind::Column;
  e.text_ = std::move(name);
  return e;
}

Expr Expr::literal(Literal value) {
  Expr e;
  e.kind_ = Kind::Literal;
  e.literal_ = std::move(value);
  return e;
}

Expr Expr::compare(Expr lhs, std::string op, Expr rhs) {
  Expr e;
  e.kind_ = Kind::Compare;
  e.text_ = std::move(op);
  e.children_.push_back(std::move(lhs));
  e.children_.push_back(std::move(rhs));
  return e;
}

Expr Expr::is_not_null(Expr operand) {
  Expr e;
  e.kind_ = Kind::IsNotNull;
  e.children_.push_back(std::move(operand));
  return e;
}

Expr Expr::like(Expr operand, std::string pattern, std::string escape) {
  Expr e;
  e.kind_ = Kind::Like;
  // For Like, text_ holds the pattern and text2_ the escape character; for InSelect they hold a
  // column and a table name.
  e.text_ = std::move(pattern);
  e.text2_ = std::move(escape);
  e.children_.push_back(std::move(operand));
  return e;
}

Expr Expr::in_list(Expr operand, std::vector<Literal> values) {
  Expr e;
  e.kind_ = Kind::InList;
  e.values_ = std::move(values);
  e.children_.push_back(std::move(operand));
  return e;
}

Expr Expr::in_select(Expr operand, std::string column, std::string table) {
  Expr e;
  e.kind_ = Kind::InSelect;
  e.text_ = std::move(column);
  e.text2_ = std::move(table);
  e.children_.push_back(std::move(operand));
  return e;
}

Expr Expr::all_of(std::vector<Expr> members) {
  Expr e;
  e.kind_ = Kind::And;
  e.children_ = std::move(members);
  return e;
}

Expr Expr::any_of(std::vector<Expr> members) {
  Expr e;
  e.kind_ = Kind::Or;
  e.children_ = std::move(members);
  return e;
}

std::string Expr::render(sql::Dialect dialect) const {
  // Operands that are not a bare column or literal get parentheses, so a nested expression keeps
  // its grouping whatever the precedence of the operator around it.
  auto operand = [&](const Expr& x) {
    bool simple = x.kind_ == Kind::Column || x.kind_ == Kind::Literal;
    return simple ? x.render(dialect) : "(" + x.render(dialect) + ")";
  };
  switch (kind_) {
    case Kind::Column:
      return quote_identifier(text_);
    case Kind::Literal:
      return render_literal(*literal_, dialect);
    case Kind::Compare:
      return fmt::format("{} {} {}", operand(children_[0]), text_, operand(children_[1]));
    case Kind::IsNotNull:
      return fmt::format("{} IS NOT NULL", operand(children_[0]));
    case Kind::Like:
      return fmt::format("{} LIKE {} ESCAPE {}", operand(children_[0]), text_literal(text_, dialect),
                         text_literal(text2_, dialect));
    case Kind::InList: {
      std::string list;
      for (size_t i = 0; i < values_.size(); ++i) {
        if (i > 0) list += ", ";
        list += render_literal(values_[i], dialect);
      }
      return fmt::format("{} IN ({})", operand(children_[0]), list);
    }
    case Kind::InSelect:
      return fmt::format("{} IN (SELECT {} FROM {})", operand(children_[0]), quote_identifier(text_),
                         quote_identifier(text2_));
    case Kind::And:
    case Kind::Or: {
      std::string out;
      for (size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) out += kind_ == Kind::And ? " AND " : " OR ";
        const Expr& m = children_[i];
        // Nested AND and OR groups are parenthesised, since AND binds tighter than OR: any_of(a,
        // b) inside all_of with c renders as (a OR b) AND c. Comparisons, LIKE and IN bind tighter
        // than both and need none.
        bool group = m.kind_ == Kind::And || m.kind_ == Kind::Or;
        out += group ? "(" + m.render(dialect) + ")" : m.render(dialect);
      }
      return out;
    }
  }
  return {};
}

Expr column_equals(std::string column, Literal value) {
  return Expr::compare(Expr::column(std::move(column)), "=", Expr::literal(std::move(value)));
}

// --- description builders ----------------------------------------------------------------------

void insert_columns_10(InsertStatement& insert, const std::array<std::string_view, 10>& columns) {
  // assign replaces names set earlier, while the select builders below append to theirs.
  insert.columns.assign(columns.begin(), columns.end());
}

void insert_columns_vec(InsertStatement& insert, const std::vector<std::string_view>& columns) {
  insert.columns.assign(columns.begin(), columns.end());
}

void select_columns_10(SelectStatement& select, const std::array<std::string_view, 10>& columns) {
  select.columns.insert(select.columns.end(), columns.begin(), columns.end());
}

void select_columns_vec(SelectStatement& select, const std::vector<std::string_view>& columns) {
  select.columns.insert(select.columns.end(), columns.begin(), columns.end());
}

// Joins the two halves after checking that they name equally many columns. Values pair up by
// position in SQL and the names are not compared, so both lists must be in the same order.
Result<InsertStatement> insert_from_select(InsertStatement insert, SelectStatement select) {
  if (insert.columns.size() != select.columns.size()) {
    return CoreError::other(fmt::format("the insert names {} columns and the select {}", insert.columns.size(),
                                        select.columns.size()));
  }
  insert.select = std::move(select);
  return insert;
}

// Works on its own copy and returns it, so an insert passed by name keeps its table.
InsertStatement insert_statement_table(InsertStatement insert, std::string table) {
  insert.table = std::move(table);
  return insert;
}

void update_statement_table(UpdateStatement& update, std::string table) { update.table = std::move(table); }

void update_set_value(UpdateStatement& update, std::string column, int flag) {
  // The comparison makes the literal a bool, so 1 is written as TRUE rather than as a number.
  update.assignments.emplace_back(std::move(column), Expr::literal(flag != 0));
}

// --- texts -------------------------------------------------------------------------------------

std::string render_literal(const Literal& value, sql::Dialect dialect) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Bool and string have their own branches because fmt would write a bool in lower case and
        // text without quotes.
        if constexpr (std::is_same_v<V, bool>) {
          return v ? "TRUE" : "FALSE";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return text_literal(v, dialect);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string render_type(SqlType type, uint32_t fixed_length, sql::Dialect dialect) {
  const bool pg = dialect == sql::Dialect::Postgres;
  switch (type) {
    case SqlType::Text: return "text";
    case SqlType::Blob: return pg ? "bytea" : "blob";
    case SqlType::Integer: return "integer";
    // SQLite's integer already holds 64-bit values, so nothing is lost under the shared name.
    case SqlType::BigInteger: return pg ? "bigint" : "integer";
    case SqlType::Double: return pg ? "double precision" : "double";
    case SqlType::Boolean: return pg ? "bool" : "boolean";
    case SqlType::FixedBlob: return pg ? "bytea" : fmt::format("blob({})", fixed_length);
  }
  return "text";
}

// With not_null and default_to(false), a Boolean column named paused renders on SQLite as "paused"
// boolean NOT NULL DEFAULT FALSE.
std::string render_column_definition(const ColumnDefinition& c, sql::Dialect dialect) {
  std::string out = quote_identifier(c.name) + " " + render_type(c.type, c.fixed_length, dialect);
  // A nullability that matches neither line writes nothing, which leaves an ordinary column
  // nullable.
  if (c.nullability == Nullability::NotNull) out += " NOT NULL";
  if (c.nullability == Nullability::Null) out += " NULL";
  if (c.default_value) out += " DEFAULT " + render_literal(*c.default_value, dialect);
  if (c.primary_key) out += " PRIMARY KEY";
  if (c.unique) out += " UNIQUE";
  return out;
}

MigrationStatement create_table_sql(const TableDefinition& table, sql::Dialect dialect) {
  std::string items;
  for (const ColumnDefinition& c : table.columns) {
    if (!items.empty()) items += ", ";
    items += render_column_definition(c, dialect);
  }
  for (const TableKey& k : table.keys) {
    if (!items.empty()) items += ", ";
    if (k.name) items += "CONSTRAINT " + quote_identifier(*k.name) + " ";
    items += k.kind == KeyKind::PrimaryKey ? "PRIMARY KEY " : "UNIQUE ";
    items += "(" + quoted_list(k.columns) + ")";
  }
  return strict(fmt::format("CREATE TABLE {}{} ( {} )", table.if_not_exists ? "IF NOT EXISTS " : "",
                            quote_identifier(table.name), items));
}

MigrationStatement create_index_sql(const IndexDefinition& index, sql::Dialect dialect) {
  std::string cols;
  for (const IndexColumn& c : index.columns) {
    if (!cols.empty()) cols += ", ";
    cols += quote_identifier(c.name);
    if (c.order) cols += *c.order == SortOrder::Desc ? " DESC" : " ASC";
  }
  std::string sql = fmt::format("CREATE {}INDEX {}{} ON {} ({})", index.unique ? "UNIQUE " : "",
                                index.if_not_exists ? "IF NOT EXISTS " : "", quote_identifier(index.name),
                                quote_identifier(index.table), cols);
  // A condition makes this a partial index: for idx_jobs_task_claim it renders as WHERE "status" <
  // 1, so rows failing it are not stored.
  if (index.condition) sql += " WHERE " + index.condition->render(dialect);
  return strict(std::move(sql));
}

MigrationStatement drop_index_sql(std::string_view index, sql::Dialect) {
  return strict("DROP INDEX IF EXISTS " + quote_identifier(index));
}

// Lets the addition succeed when the column is already there: PostgreSQL skips it through IF NOT
// EXISTS, while SQLite has no such clause and relies on the tolerance. An existing column stays as
// it is, even if its definition differs.
MigrationStatement add_column_sql(std::string_view table, const ColumnDefinition& column, sql::Dialect dialect) {
  return MigrationStatement{
      fmt::format("ALTER TABLE {} ADD COLUMN {}{}", quote_identifier(table),
                  dialect == sql::Dialect::Postgres ? "IF NOT EXISTS " : "", render_column_definition(column, dialect)),
      Tolerance::DuplicateColumnOk};
}

// The reverse of add_column_sql, with IF EXISTS on PostgreSQL and the missing-column error
// tolerated on SQLite.
MigrationStatement drop_column_sql(std::string_view table, std::string_view column, sql::Dialect dialect) {
  return MigrationStatement{fmt::format("ALTER TABLE {} DROP COLUMN {}{}", quote_identifier(table),
                                        dialect == sql::Dialect::Postgres ? "IF EXISTS " : "", quote_identifier(column)),
                            Tolerance::NoSuchColumnOk};
}

MigrationStatement rename_table_sql(std::string_view from, std::string_view to, sql::Dialect) {
  return strict(fmt::format("ALTER TABLE {} RENAME TO {}", quote_identifier(from), quote_identifier(to)));
}

MigrationStatement drop_table_sql(std::string_view table, sql::Dialect) {
  return strict("DROP TABLE IF EXISTS " + quote_identifier(table));
}

MigrationStatement update_sql(const UpdateStatement& update, sql::Dialect dialect) {
  std::string sets;
  for (const auto& [col, value] : update.assignments) {
    if (!sets.empty()) sets += ", ";
    sets += quote_identifier(col) + " = " + value.render(dialect);
  }
  std::string sql = fmt::format("UPDATE {} SET {}", quote_identifier(update.table), sets);
  if (update.condition) sql += " WHERE " + update.condition->render(dialect);
  return strict(std::move(sql));
}

// Writes the insert and select columns in list order, which is how SQL pairs them; no WHERE is
// written, so every row of the source is copied.
MigrationStatement insert_from_select_sql(const InsertStatement& insert, sql::Dialect) {
  std::string sql = fmt::format("INSERT INTO {} ({})", quote_identifier(insert.table), quoted_list(insert.columns));
  if (insert.select) {
    sql += fmt::format(" SELECT {} FROM {}", quoted_list(insert.select->columns),
                       quote_identifier(insert.select->table));
  }
  return strict(std::move(sql));
}

// Passes the text through for either dialect, so the caller must supply SQL that suits the one it
// renders for.
MigrationStatement fixed_sql(std::string text) { return strict(std::move(text)); }

}  // namespace korvel::migrations
