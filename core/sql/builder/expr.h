// Expression fragments of statement descriptions.
//
// An `Expr` is an immutable tree node. It holds no value: a bound value is a `param` naming the
// slot the caller fills when binding the compiled statement (template.h), so one description
// serves every call. Identifiers come from `Column`/`Table` constants (names.h); the only other
// text a fragment writes is fixed SQL given as a literal (`FixedText`).
//
// Parentheses. The builders below add exactly the pairs the statements show, so the fully
// parenthesised shapes come out by construction:
//   eq(a, b) ... like(a, b)   "(" a " = " b ")"   (each comparison in its own pair)
//   is_null(a)                "(" a " IS NULL)"
//   and_(p, q), or_(p, q)     "(" p " AND " q ")"
//   all_of({p, q, r})         "(((" p " AND " q ")" " AND " r ")"   (left-nested)
//   in_list(a, slot, type)    "(" a " = ANY($n))" on PostgreSQL, "(" a " IN (?, ?))" or "(1=0)"
//                             on SQLite (one "?" per element of the bound list)
//   not_in_list(...)          "(" a " != ALL($n))", "(" a " NOT IN (?, ?))" or "(1=1)"
//   plus(a, b)                "(" a " + " b ")"
//   not_(p)                   " NOT (" p ")"
//   group(e)                  "(" e ")"   (for the few places that add one more pair)
//   bytewise(a)               a " COLLATE \"C\"" on PostgreSQL, a on SQLite (no parentheses)
//   unindexed(a)              "+" a on SQLite, a on PostgreSQL (no parentheses)
// Operands (col, param, fixed, func, case_when, ...) write no parentheses of their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sql/builder/bind.h"
#include "core/sql/builder/names.h"

namespace korvel::sql {

// Index of a value supplied when a compiled statement is bound (see `Args`).
using Slot = uint16_t;

// Fixed SQL text: keywords, operators, function names, the few literals statements write
// ("1", "1=0", "COUNT(*)"). Only a compile-time constant converts to it, never a run-time value.
struct FixedText {
  consteval FixedText(const char* s) : text(s) {}
  std::string_view text;
};

struct Select;

class Expr {
 public:
  enum class Kind : uint8_t {
    ColumnRef,  // "t"."c"
    Excluded,   // excluded."c"
    Param,      // one marker
    Fixed,      // fixed text
    Binary,     // lhs op rhs
    Postfix,    // operand suffix
    Group,      // "(" operand ")"
    Not,        // " NOT (" operand ")"
    Func,       // name "(" args ")"
    Case,       // CASE WHEN c THEN a ELSE b END
    InList,     // membership in a bound list
    Subquery,   // "(" select ")"
    Exists,     // "EXISTS (" select ")"
    InSelect,   // lhs " IN (" select ")"
    Chain,      // left-nested conjunction/disjunction of conditions, each possibly optional
    Choice,     // one of two operands, chosen by whether a slot holds a value
    Bytewise,   // operand compared by its bytes (PostgreSQL: operand COLLATE "C")
    Unindexed,  // operand no SQLite index serves (SQLite: "+" operand)
  };

  struct Node {
    Kind kind;
    std::string_view a;  // table, column, fixed text, operator, suffix, function name, joiner
    std::string_view b;  // column of a ColumnRef
    Slot slot = 0;       // Param, InList, Choice
    BindType type = BindType::Text;
    bool negated = false;                     // InList
    std::vector<Expr> args;                   // operands, chain items
    std::vector<std::optional<Slot>> present; // Chain: slot whose value makes the item present
    std::shared_ptr<const Select> select;     // Subquery, Exists, InSelect
  };

  Expr() = default;
  // Nodes are immutable and shared by every tree that reuses a fragment.
  explicit Expr(std::shared_ptr<const Node> n) : n_(std::move(n)) {}

  bool empty() const { return n_ == nullptr; }
  const Node& node() const { return *n_; }

 private:
  std::shared_ptr<const Node> n_;
};

// Operands.
Expr col(Column c);
Expr excluded(Column c);
Expr param(Slot s, BindType t);
inline Expr text_param(Slot s) { return param(s, BindType::Text); }
inline Expr i32_param(Slot s) { return param(s, BindType::Int32); }
inline Expr i64_param(Slot s) { return param(s, BindType::Int64); }
inline Expr bool_param(Slot s) { return param(s, BindType::Bool); }
inline Expr f64_param(Slot s) { return param(s, BindType::Double); }
inline Expr blob_param(Slot s) { return param(s, BindType::Blob); }
Expr fixed(FixedText t);
Expr func(FixedText name, std::vector<Expr> args);  // name "(" args joined ", " ")"
inline Expr count(Expr e) { return func("count", {std::move(e)}); }
inline Expr min(Expr e) { return func("min", {std::move(e)}); }
inline Expr max(Expr e) { return func("max", {std::move(e)}); }
inline Expr coalesce(std::vector<Expr> args) { return func("COALESCE", std::move(args)); }
Expr count_star();  // "COUNT(*)"
Expr case_when(Expr condition, Expr then, Expr otherwise);
Expr plus(Expr a, Expr b);
Expr group(Expr e);
Expr subquery(Select s);
// A text operand that orders and compares by its bytes, whatever the database's locale. PostgreSQL
// compares text in the database's collation (under an ICU or glibc locale 'a' < 'B' and '-' is
// ignored at the first level), so it gets " COLLATE \"C\""; SQLite's default BINARY collation
// already compares bytes and the operand is written unchanged. Every ORDER BY item and comparison
// on a text column that a keyset cursor or an in-memory merge relies on goes through this, so
// the database's order agrees with the cursor's and with `std::string` comparison.
Expr bytewise(Expr a);
// An operand that SQLite may not look up through an index (its unary "+", which leaves the value
// as it is); PostgreSQL gets the operand unchanged. For a condition beside a lookup by key, such as
// `id IN (...) AND status = ?`: without planner statistics SQLite guesses that an equality on any
// index selects a handful of rows, and would walk every row of that status in place of the keys.
Expr unindexed(Expr a);

// Conditions (each writes its own pair of parentheses, see above).
Expr eq(Expr a, Expr b);
Expr ne(Expr a, Expr b);
Expr lt(Expr a, Expr b);
Expr le(Expr a, Expr b);
Expr gt(Expr a, Expr b);
Expr ge(Expr a, Expr b);
Expr like(Expr a, Expr b);
Expr is_null(Expr a);
Expr is_not_null(Expr a);
Expr and_(Expr a, Expr b);
Expr or_(Expr a, Expr b);
Expr not_(Expr a);
// `slot` holds a TextList or Int32List value; `list_type` says which.
Expr in_list(Expr a, Slot slot, BindType list_type);
Expr not_in_list(Expr a, Slot slot, BindType list_type);
Expr in_select(Expr a, Select s);  // "(" a " IN (" select "))"
Expr exists(Select s);             // "EXISTS (" select ")"

// Shorthand for the most common condition: "(" "t"."c" " = " marker ")".
inline Expr col_eq(Column c, Slot s, BindType t) { return eq(col(c), param(s, t)); }

// A condition of a run-time composition: always present, or present only when `when` holds a
// value at bind time (for a condition that binds nothing, the caller sets the slot as a flag).
struct Cond {
  Cond(Expr e) : expr(std::move(e)) {}  // NOLINT: implicit, an always-present condition
  Cond(Expr e, Slot when) : expr(std::move(e)), when(when) {}
  Expr expr;
  std::optional<Slot> when;
};

// Left-nested AND (OR) of the present conditions: the first present one unchanged, each further
// one C turning P into "(" P " AND " C ")". With no condition present it writes nothing; a WHERE
// built of such a chain is then left out.
Expr all_of(std::vector<Cond> conds);
Expr any_of(std::vector<Cond> conds);
// `if_present` when `slot` holds a value at bind time, else `otherwise` (the namespace scope:
// equal to the bound namespace, or IS NULL without one).
Expr choose(Slot slot, Expr if_present, Expr otherwise);

}  // namespace korvel::sql
