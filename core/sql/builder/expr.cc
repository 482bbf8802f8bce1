/*
 * Builds the nodes of SQL expression trees and renders no text itself. Each builder fills a node
 * with its kind, text, operands and slots, then freezes it behind a shared pointer to const, so a
 * fragment can be reused in several trees without a copy. Parentheses around comparisons, AND/OR
 * pairs and list tests are nodes of their own, wrapped around the inner node by `group`. Run-time
 * values never enter a tree: it records slot numbers, and a chain or choice also records which
 * slot decides what gets written.
 */
#include "core/sql/builder/expr.h"

#include <algorithm>

#include "core/sql/builder/statement.h"

namespace korvel::sql {
namespace {

using Kind = Expr::Kind;

Expr make(Expr::Node n) { return Expr(std::make_shared<const Expr::Node>(std::move(n))); }

Expr::Node node(Kind k, std::string_view a = {}, std::vector<Expr> args = {}) {
  Expr::Node n;
  n.kind = k;
  // Stores a view, not a copy, so the text must outlive every tree that holds the node. The
  // callers here pass string literals or names held by compile-time constants.
  n.a = a;
  n.args = std::move(args);
  return n;
}

Expr make_list(Kind k, Slot slot, BindType type, bool negated, Expr a) {
  Expr::Node n = node(k, {}, {std::move(a)});
  n.slot = slot;
  n.type = type;
  n.negated = negated;
  return make(std::move(n));
}

Expr make_select(Kind k, std::vector<Expr> args, std::shared_ptr<const Select> s) {
  Expr::Node n = node(k, {}, std::move(args));
  n.select = std::move(s);
  return make(std::move(n));
}

Expr binary(Expr a, std::string_view op, Expr b) {
  return make(node(Kind::Binary, op, {std::move(a), std::move(b)}));
}

// The operator carries its own surrounding spaces, as in " = ", because the node keeps it exactly
// as given.
Expr grouped_binary(Expr a, std::string_view op, Expr b) { return group(binary(std::move(a), op, std::move(b))); }

Expr postfix(Expr a, std::string_view suffix) {
  return make(node(Kind::Postfix, suffix, {std::move(a)}));
}

// `args` and `present` are parallel: entry i of `present` belongs to operand i, and nullopt there
// means the operand is always written. An empty `conds` still yields a node, so `empty()` is false
// for it.
Expr chain(std::string_view joiner, std::vector<Cond> conds) {
  Expr::Node n = node(Kind::Chain, joiner);
  for (auto& c : conds) {
    n.args.push_back(std::move(c.expr));
    n.present.push_back(c.when);
  }
  return make(std::move(n));
}

std::shared_ptr<const Select> share(Select s) { return std::make_shared<const Select>(std::move(s)); }

}  // namespace

Expr col(Column c) {
  Expr::Node n = node(Kind::ColumnRef, c.table());
  n.b = c.name();
  return make(std::move(n));
}
Expr excluded(Column c) {
  Expr::Node n = node(Kind::Excluded);
  // Only the column name is kept; the table is dropped because the reference is written against
  // `excluded`.
  n.b = c.name();
  return make(std::move(n));
}
Expr param(Slot s, BindType t) {
  Expr::Node n = node(Kind::Param);
  n.slot = s;
  n.type = t;
  return make(std::move(n));
}
Expr fixed(FixedText t) { return make(node(Kind::Fixed, t.text)); }
Expr func(FixedText name, std::vector<Expr> args) { return make(node(Kind::Func, name.text, std::move(args))); }
Expr count_star() { return fixed("COUNT(*)"); }
Expr case_when(Expr condition, Expr then, Expr otherwise) {
  // Operand order is fixed: condition, then result, then the ELSE result.
  return make(node(Kind::Case, {}, {std::move(condition), std::move(then), std::move(otherwise)}));
}
Expr plus(Expr a, Expr b) { return grouped_binary(std::move(a), " + ", std::move(b)); }
Expr group(Expr e) { return make(node(Kind::Group, {}, {std::move(e)})); }
Expr subquery(Select s) { return make_select(Kind::Subquery, {}, share(std::move(s))); }
Expr bytewise(Expr a) { return make(node(Kind::Bytewise, {}, {std::move(a)})); }
Expr unindexed(Expr a) { return make(node(Kind::Unindexed, {}, {std::move(a)})); }

Expr eq(Expr a, Expr b) { return grouped_binary(std::move(a), " = ", std::move(b)); }
Expr ne(Expr a, Expr b) { return grouped_binary(std::move(a), " != ", std::move(b)); }
Expr lt(Expr a, Expr b) { return grouped_binary(std::move(a), " < ", std::move(b)); }
Expr le(Expr a, Expr b) { return grouped_binary(std::move(a), " <= ", std::move(b)); }
Expr gt(Expr a, Expr b) { return grouped_binary(std::move(a), " > ", std::move(b)); }
Expr ge(Expr a, Expr b) { return grouped_binary(std::move(a), " >= ", std::move(b)); }
Expr like(Expr a, Expr b) { return grouped_binary(std::move(a), " LIKE ", std::move(b)); }
Expr is_null(Expr a) { return group(postfix(std::move(a), " IS NULL")); }
Expr is_not_null(Expr a) { return group(postfix(std::move(a), " IS NOT NULL")); }
Expr and_(Expr a, Expr b) { return grouped_binary(std::move(a), " AND ", std::move(b)); }
Expr or_(Expr a, Expr b) { return grouped_binary(std::move(a), " OR ", std::move(b)); }
// No `group` here: the Not kind writes its own pair, and another would double it.
Expr not_(Expr a) { return make(node(Kind::Not, {}, {std::move(a)})); }

Expr in_list(Expr a, Slot slot, BindType list_type) {
  return group(make_list(Kind::InList, slot, list_type, false, std::move(a)));
}
Expr not_in_list(Expr a, Slot slot, BindType list_type) {
  return group(make_list(Kind::InList, slot, list_type, true, std::move(a)));
}
Expr in_select(Expr a, Select s) { return group(make_select(Kind::InSelect, {std::move(a)}, share(std::move(s)))); }
Expr exists(Select s) { return make_select(Kind::Exists, {}, share(std::move(s))); }

Expr all_of(std::vector<Cond> conds) { return chain(" AND ", std::move(conds)); }
Expr any_of(std::vector<Cond> conds) { return chain(" OR ", std::move(conds)); }
Expr choose(Slot slot, Expr if_present, Expr otherwise) {
  // Both alternatives stay in the tree, operand 0 for a filled slot and operand 1 for an empty
  // one.
  Expr::Node n = node(Kind::Choice, {}, {std::move(if_present), std::move(otherwise)});
  n.slot = slot;
  return make(std::move(n));
}

// The slot is the field's index in the full row, skipped fields included. With fields id, name,
// size and id skipped, name still reads slot 1 and size slot 2, matching the VALUES list.
std::vector<Assignment> assignments_from_fields(const std::vector<InsertField>& fields,
                                                std::initializer_list<Column> skip) {
  std::vector<Assignment> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const InsertField& f = fields[i];
    bool skipped = std::any_of(skip.begin(), skip.end(), [&](const Column& c) {
      return c.table() == f.column.table() && c.name() == f.column.name();
    });
    if (skipped) continue;
    auto slot = static_cast<Slot>(i);
    // An optional field uses one slot twice: as the value and as the test for writing the
    // assignment.
    out.push_back({f.column, param(slot, f.type), f.optional ? std::optional<Slot>(slot) : std::nullopt});
  }
  return out;
}

}  // namespace korvel::sql
