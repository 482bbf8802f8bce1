// Statement descriptions: SELECT, INSERT (with REPLACE, upsert, batch and INSERT ... SELECT
// forms), UPDATE and DELETE. A description is plain data built once; `Template::compile`
// (template.h) turns it into the text of one dialect.
//
// Shapes written (each clause only when the description has it):
//   SELECT [DISTINCT ]<columns> FROM <table | (<l> LEFT OUTER JOIN <r> ON <cond>)>
//          [ WHERE p][ GROUP BY ..][ ORDER BY ..][ LIMIT m][ OFFSET m][ FOR UPDATE[ SKIP LOCKED]]
//   INSERT|REPLACE INTO <t> (<cols>) VALUES (<values>)[, (<values>)...]
//          [ ON CONFLICT[ (<cols>)] DO NOTHING | DO UPDATE SET <assignments>][ RETURNING ..]
//   INSERT INTO <t> (<cols>) SELECT ...
//   UPDATE <t> SET <assignments>[ WHERE p][ RETURNING ..]
//   DELETE FROM <t>[ WHERE p]
// Dialect differences handled by compilation: quoting, markers, membership tests, absent insert
// values (PostgreSQL "DEFAULT", SQLite leaves the column out, "DEFAULT VALUES" when nothing is
// left), SQLite " LIMIT -1 " before an OFFSET without LIMIT, row locks (PostgreSQL only).
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/sql/builder/expr.h"

namespace korvel::sql {

enum class RowLock : uint8_t { None, ForUpdate, ForUpdateSkipLocked, ForShare };
enum class Nulls : uint8_t { Default, First, Last };

struct OrderItem {
  Expr expr;
  bool descending = false;
  Nulls nulls = Nulls::Default;
};
inline OrderItem asc(Expr e, Nulls n = Nulls::Default) { return {std::move(e), false, n}; }
inline OrderItem desc(Expr e, Nulls n = Nulls::Default) { return {std::move(e), true, n}; }
inline OrderItem asc(Column c) { return asc(col(c)); }
inline OrderItem desc(Column c) { return desc(col(c)); }

struct LeftJoin {
  Table left;
  Table right;
  Expr on;  // written as given after " ON "; give it its grouping (e.g. all_of)
};

// Descriptions are built with the chained setters and then only read by compilation.
struct Select {
  explicit Select(Table t) : source(t) {}
  explicit Select(LeftJoin j) : source(std::move(j)) {}

  Select& distinct() { is_distinct = true; return *this; }
  Select& columns(std::vector<Expr> c) { select_list = std::move(c); return *this; }
  Select& where(Expr p) { predicate = std::move(p); return *this; }
  Select& group_by(std::vector<Expr> g) { grouping = std::move(g); return *this; }
  Select& order_by(std::vector<OrderItem> o) { ordering = std::move(o); return *this; }
  // Paging counts are always bound (Int64). An optional one is left out when its slot is absent.
  Select& limit(Slot s, bool optional = false) { limit_slot = s; limit_optional = optional; return *this; }
  Select& offset(Slot s, bool optional = false) { offset_slot = s; offset_optional = optional; return *this; }
  Select& lock(RowLock l) { row_lock = l; return *this; }  // PostgreSQL only; SQLite writes none

  bool is_distinct = false;
  std::vector<Expr> select_list;
  std::variant<Table, LeftJoin> source;
  Expr predicate;  // empty: no WHERE
  std::vector<Expr> grouping;
  std::vector<OrderItem> ordering;
  std::optional<Slot> limit_slot;
  bool limit_optional = false;
  std::optional<Slot> offset_slot;
  bool offset_optional = false;
  RowLock row_lock = RowLock::None;
};

// One column of an insert row. Its slot is its position in the row.
struct InsertField {
  Column column;
  BindType type;
  bool optional = false;  // an absent value: "DEFAULT" on PostgreSQL, left out on SQLite
};

// One "col" = value of a SET list. With `when` set the assignment is optional: it is written
// only when that slot holds a value at bind time.
struct Assignment {
  Column column;
  Expr value;
  std::optional<Slot> when;
};

struct OnConflict {
  std::vector<Column> target;  // empty: ON CONFLICT DO NOTHING
  bool do_nothing = true;
  std::vector<Assignment> set;  // DO UPDATE SET; " DO NOTHING" when no assignment is written
};

enum class InsertVerb : uint8_t { Insert, Replace };  // REPLACE is SQLite only

struct Insert {
  explicit Insert(Table t) : into(t) {}

  Insert& replace() { verb = InsertVerb::Replace; return *this; }
  Insert& field(Column c, BindType t) { fields.push_back({c, t, false}); return *this; }
  Insert& optional_field(Column c, BindType t) { fields.push_back({c, t, true}); return *this; }
  Insert& row(std::vector<InsertField> f) { fields = std::move(f); return *this; }
  // PostgreSQL multi-row form, bound with `Template::bind_batch`: every row has every column,
  // absent values DEFAULT, markers numbered on across rows; no rows gives
  // "SELECT 1 FROM <t> WHERE 1=0". On SQLite the same description binds one statement per row.
  Insert& multi_row() { batch = true; return *this; }
  // The multi-row form on SQLite too, for rows the caller needs in no particular order from
  // RETURNING (and with no RETURNING): consecutive rows that fill the same optional columns go in
  // one statement (of 2, 4, .. 64 rows, so a few texts cover every count), other rows alone.
  Insert& multi_row_on_sqlite_too() { batch = true; sqlite_rows_together = true; return *this; }
  // INSERT ... SELECT: the target columns and the source query, in place of a row.
  Insert& from_select(std::vector<Column> cols, Select s) {
    select_columns = std::move(cols);
    source = std::make_shared<const Select>(std::move(s));
    return *this;
  }
  Insert& on_conflict_do_nothing(std::vector<Column> target = {}) {
    conflict = OnConflict{std::move(target), true, {}};
    return *this;
  }
  Insert& on_conflict_do_update(std::vector<Column> target, std::vector<Assignment> set) {
    conflict = OnConflict{std::move(target), false, std::move(set)};
    return *this;
  }
  Insert& returning(std::vector<Expr> r) { returning_list = std::move(r); return *this; }

  InsertVerb verb = InsertVerb::Insert;
  Table into;
  std::vector<InsertField> fields;
  bool batch = false;
  bool sqlite_rows_together = false;
  std::vector<Column> select_columns;
  std::shared_ptr<const Select> source;
  std::optional<OnConflict> conflict;
  std::vector<Expr> returning_list;
};

struct Update {
  explicit Update(Table t) : table(t) {}

  Update& set(Column c, Expr value) { assignments.push_back({c, std::move(value), std::nullopt}); return *this; }
  // Written only when `when` holds a value at bind time.
  Update& set_if(Column c, Expr value, Slot when) { assignments.push_back({c, std::move(value), when}); return *this; }
  Update& where(Expr p) { predicate = std::move(p); return *this; }
  // The changed rows, in no particular order (both dialects; SQLite from 3.35).
  Update& returning(std::vector<Expr> r) { returning_list = std::move(r); return *this; }

  Table table;
  std::vector<Assignment> assignments;  // binding fails when no assignment is written
  Expr predicate;
  std::vector<Expr> returning_list;
};

struct Delete {
  explicit Delete(Table t) : from(t) {}

  Delete& where(Expr p) { predicate = std::move(p); return *this; }

  Table from;
  Expr predicate;
};

using StatementDesc = std::variant<Select, Insert, Update, Delete>;

// The insert row fields as assignments "col" = its VALUES slot, optional fields optional: the
// DO UPDATE SET list of an upsert that writes the row's own values again.
std::vector<Assignment> assignments_from_fields(const std::vector<InsertField>& fields,
                                                std::initializer_list<Column> skip = {});

}  // namespace korvel::sql
