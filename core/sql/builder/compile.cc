// Compilation of statement descriptions into templates.
#include <algorithm>

#include "core/sql/builder/ops.h"
#include "core/sql/builder/template.h"

namespace korvel::sql {

namespace {

// Counts, per slot, the markers and SQLite lists that draw on it: markers for slots 0, 2 and 2
// give {1, 0, 2}. Both arms of a choice are counted although a rendered statement holds only one,
// so a count is an upper bound. Slots that merely decide presence are not counted.
void count_uses(const Ops& ops, std::vector<uint16_t>& uses) {
  for (const Op& o : ops) {
    if (o.kind == Op::Kind::Marker || o.kind == Op::Kind::SqliteList) {
      if (uses.size() <= o.slot) uses.resize(o.slot + 1, 0);
      ++uses[o.slot];
    }
    count_uses(o.sub, uses);
    count_uses(o.alt, uses);
    for (const OpItem& i : o.items) {
      count_uses(i.ops, uses);
      count_uses(i.otherwise, uses);
    }
  }
}

bool has_list(const Ops& ops) {
  return std::any_of(ops.begin(), ops.end(), [](const Op& o) {
    return o.kind == Op::Kind::SqliteList || has_list(o.sub) || has_list(o.alt) ||
           std::any_of(o.items.begin(), o.items.end(),
                       [](const OpItem& i) { return has_list(i.ops) || has_list(i.otherwise); });
  });
}

// Looking at the top level is enough: Text and Marker ops carry no nested ops, and a construct
// that depends on the call becomes an op of another kind.
bool all_static(const Ops& ops) {
  return std::all_of(ops.begin(), ops.end(),
                     [](const Op& o) { return o.kind == Op::Kind::Text || o.kind == Op::Kind::Marker; });
}

// Lowers a description to ops. What the dialect alone decides is settled here as text; what
// depends on the values of a call stays behind as a Seq, Guard, Choice, Chain or SqliteList op.
// The methods append to the `out` they are given and keep no state but the dialect, so a part can
// be built in its own Ops and then spliced, guarded or nested.
class Compiler {
 public:
  explicit Compiler(Dialect d) : d_(d) {}

  void text(Ops& out, std::string_view s) const {
    if (s.empty()) return;
    // Merging with a preceding text op keeps a fixed stretch of SQL in one op, however many calls
    // wrote it.
    if (!out.empty() && out.back().kind == Op::Kind::Text) {
      out.back().text.append(s);
    } else {
      Op o;
      o.text.assign(s);
      out.push_back(std::move(o));
    }
  }

  void ident(Ops& out, std::string_view name) const {
    std::string s;
    append_identifier(s, name, d_);
    text(out, s);
  }

  void column(Ops& out, Column c) const {
    std::string s;
    append_identifier(s, c.table(), d_);
    s.push_back('.');
    append_identifier(s, c.name(), d_);
    text(out, s);
  }

  // No "$n" is written yet: the number depends on the marker's place in the finished text, which
  // shifts when parts before it are absent.
  void marker(Ops& out, Slot slot, BindType type) const {
    Op o;
    o.kind = Op::Kind::Marker;
    o.slot = slot;
    o.type = type;
    out.push_back(std::move(o));
  }

  // Appends `sub` in place when it is all text and markers.
  static void splice(Ops& out, Ops sub) {
    for (auto& o : sub) {
      if (o.kind == Op::Kind::Text && !out.empty() && out.back().kind == Op::Kind::Text) {
        out.back().text.append(o.text);
      } else {
        out.push_back(std::move(o));
      }
    }
  }

  // Items joined by `sep`; items with a `when` slot are written only when it is present (or
  // write `otherwise`). All items always present compile to plain text.
  void seq(Ops& out, std::string_view sep, std::vector<OpItem> items) const {
    // One conditional item is enough to postpone the separators: for a, b and c with b conditional
    // the result is "a, b, c" or "a, c", depending on the call.
    bool dynamic = std::any_of(items.begin(), items.end(), [](const OpItem& i) { return i.when.has_value(); });
    if (!dynamic) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text(out, sep);
        splice(out, std::move(items[i].ops));
      }
      return;
    }
    Op o;
    o.kind = Op::Kind::Seq;
    o.text.assign(sep);
    o.items = std::move(items);
    out.push_back(std::move(o));
  }

  // `then` when any of `whens` is present (an always-present entry makes it static), else `alt`.
  void guard(Ops& out, const std::vector<std::optional<Slot>>& whens, Ops then, Ops alt,
             bool error_if_empty) const {
    bool always = whens.empty() ? false
                                : std::any_of(whens.begin(), whens.end(),
                                              [](const std::optional<Slot>& w) { return !w.has_value(); });
    if (always) {
      splice(out, std::move(then));
      return;
    }
    Op o;
    o.kind = Op::Kind::Guard;
    o.error_if_empty = error_if_empty;
    // These items carry only the slots to test; their ops stay empty, and the text sits in `sub`
    // and `alt`.
    for (const auto& w : whens) o.items.push_back(OpItem{w, {}, {}});
    o.sub = std::move(then);
    o.alt = std::move(alt);
    out.push_back(std::move(o));
  }

  // Recurses over the tree in text order, which also fixes the order of the markers and so of the
  // bound values. An empty expression writes nothing.
  void expr(Ops& out, const Expr& e) const {
    if (e.empty()) return;
    const Expr::Node& n = e.node();
    using K = Expr::Kind;
    switch (n.kind) {
      case K::ColumnRef: {
        std::string s;
        append_identifier(s, n.a, d_);
        s.push_back('.');
        append_identifier(s, n.b, d_);
        text(out, s);
        return;
      }
      case K::Excluded:
        text(out, "excluded.");
        ident(out, n.b);
        return;
      case K::Param:
        marker(out, n.slot, n.type);
        return;
      case K::Fixed:
        text(out, n.a);
        return;
      case K::Binary:
        // Operands get no parentheses of their own, so precedence has to come from the tree, for
        // example from a Group node.
        expr(out, n.args[0]);
        text(out, n.a);
        expr(out, n.args[1]);
        return;
      case K::Postfix:
        expr(out, n.args[0]);
        text(out, n.a);
        return;
      case K::Group:
        text(out, "(");
        expr(out, n.args[0]);
        text(out, ")");
        return;
      case K::Not:
        text(out, " NOT (");
        expr(out, n.args[0]);
        text(out, ")");
        return;
      case K::Func:
        text(out, n.a);
        text(out, "(");
        list(out, n.args);
        text(out, ")");
        return;
      case K::Case:
        text(out, "CASE WHEN ");
        expr(out, n.args[0]);
        text(out, " THEN ");
        expr(out, n.args[1]);
        text(out, " ELSE ");
        expr(out, n.args[2]);
        text(out, " END");
        return;
      case K::InList:
        in_list(out, n);
        return;
      case K::Subquery:
        text(out, "(");
        select(out, *n.select);
        text(out, ")");
        return;
      case K::Exists:
        text(out, "EXISTS (");
        select(out, *n.select);
        text(out, ")");
        return;
      case K::InSelect:
        expr(out, n.args[0]);
        text(out, " IN (");
        select(out, *n.select);
        text(out, ")");
        return;
      case K::Chain:
        chain(out, n);
        return;
      case K::Bytewise:
        expr(out, n.args[0]);
        // PostgreSQL compares text by the collation in force; "C" forces byte order, which
        // SQLite's default BINARY collation already uses.
        if (d_ == Dialect::Postgres) text(out, " COLLATE \"C\"");
        return;
      case K::Unindexed:
        // A unary plus leaves the value alone but keeps SQLite from using an index for the term.
        if (d_ == Dialect::Sqlite) text(out, "+");
        expr(out, n.args[0]);
        return;
      case K::Choice: {
        Op o;
        o.kind = Op::Kind::Choice;
        o.slot = n.slot;
        expr(o.sub, n.args[0]);
        expr(o.alt, n.args[1]);
        out.push_back(std::move(o));
        return;
      }
    }
  }

  void in_list(Ops& out, const Expr::Node& n) const {
    // PostgreSQL takes the list as one array value, so the text is the same for any length; an
    // empty array makes = ANY false and != ALL true without a special case. SQLite needs a marker
    // per element, so its list stays an op until the length is known.
    if (d_ == Dialect::Postgres) {
      expr(out, n.args[0]);
      text(out, n.negated ? " != ALL(" : " = ANY(");
      marker(out, n.slot, n.type);
      text(out, ")");
      return;
    }
    Op o;
    o.kind = Op::Kind::SqliteList;
    o.slot = n.slot;
    o.type = n.type;
    o.negated = n.negated;
    expr(o.sub, n.args[0]);
    out.push_back(std::move(o));
  }

  void chain(Ops& out, const Expr::Node& n) const {
    bool dynamic = std::any_of(n.present.begin(), n.present.end(),
                               [](const std::optional<Slot>& w) { return w.has_value(); });
    if (!dynamic) {
      // Nests to the left: the opening parentheses come first and each item after the first closes
      // one, so A, B and C joined by " AND " give "((A AND B) AND C)". A single item gets no
      // parentheses.
      for (size_t i = 1; i < n.args.size(); ++i) text(out, "(");
      for (size_t i = 0; i < n.args.size(); ++i) {
        if (i > 0) text(out, n.a);
        expr(out, n.args[i]);
        if (i > 0) text(out, ")");
      }
      return;
    }
    Op o;
    o.kind = Op::Kind::Chain;
    o.text.assign(n.a);
    for (size_t i = 0; i < n.args.size(); ++i) {
      // `present` runs parallel to `args`: entry i holds the slot that decides item i, or nothing
      // when the item is unconditional.
      OpItem item{n.present[i], {}, {}};
      expr(item.ops, n.args[i]);
      o.items.push_back(std::move(item));
    }
    out.push_back(std::move(o));
  }

  void list(Ops& out, const std::vector<Expr>& items) const {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text(out, ", ");
      expr(out, items[i]);
    }
  }

  // " WHERE " and the predicate; nothing for no predicate or a chain with no condition present.
  void where(Ops& out, const Expr& p) const {
    if (p.empty()) return;
    const Expr::Node& n = p.node();
    // A chain can lose all its conditions, so the keyword is guarded by the same slots. With one
    // unconditional entry the guard dissolves and " WHERE " becomes plain text, even if a Chain op
    // follows it.
    if (n.kind == Expr::Kind::Chain) {
      Ops then;
      text(then, " WHERE ");
      expr(then, p);
      guard(out, n.present, std::move(then), {}, false);
      return;
    }
    text(out, " WHERE ");
    expr(out, p);
  }

  void select(Ops& out, const Select& s) const {
    text(out, "SELECT ");
    if (s.is_distinct) text(out, "DISTINCT ");
    list(out, s.select_list);
    text(out, " FROM ");
    if (const auto* t = std::get_if<Table>(&s.source)) {
      ident(out, t->name());
    } else {
      const auto& j = std::get<LeftJoin>(s.source);
      text(out, "(");
      ident(out, j.left.name());
      text(out, " LEFT OUTER JOIN ");
      ident(out, j.right.name());
      text(out, " ON ");
      expr(out, j.on);
      text(out, ")");
    }
    where(out, s.predicate);
    if (!s.grouping.empty()) {
      text(out, " GROUP BY ");
      list(out, s.grouping);
    }
    if (!s.ordering.empty()) {
      text(out, " ORDER BY ");
      for (size_t i = 0; i < s.ordering.size(); ++i) {
        if (i > 0) text(out, ", ");
        expr(out, s.ordering[i].expr);
        text(out, s.ordering[i].descending ? " DESC" : " ASC");
        // Without an explicit placement the databases differ: in ascending order PostgreSQL puts
        // NULLs last and SQLite puts them first.
        if (s.ordering[i].nulls == Nulls::First) text(out, " NULLS FIRST");
        if (s.ordering[i].nulls == Nulls::Last) text(out, " NULLS LAST");
      }
    }
    paging(out, s);
    // SQLite has no row-locking clauses, so the request is dropped there.
    if (d_ == Dialect::Postgres && s.row_lock == RowLock::ForUpdate) text(out, " FOR UPDATE");
    if (d_ == Dialect::Postgres && s.row_lock == RowLock::ForUpdateSkipLocked) text(out, " FOR UPDATE SKIP LOCKED");
    if (d_ == Dialect::Postgres && s.row_lock == RowLock::ForShare) text(out, " FOR SHARE");
  }

  void paging(Ops& out, const Select& s) const {
    // An optional clause becomes a Choice on its own slot with an empty `alt`, so an absent value
    // removes the keyword along with the marker.
    auto optional_clause = [&](Ops& o, bool optional, Slot slot, Ops clause) {
      if (!optional) {
        splice(o, std::move(clause));
        return;
      }
      Op c;
      c.kind = Op::Kind::Choice;
      c.slot = slot;
      c.sub = std::move(clause);
      o.push_back(std::move(c));
    };
    if (s.limit_slot) {
      Ops clause;
      text(clause, " LIMIT ");
      marker(clause, *s.limit_slot, BindType::Int64);
      optional_clause(out, s.limit_optional, *s.limit_slot, std::move(clause));
    }
    if (s.offset_slot) {
      Ops clause;
      if (d_ == Dialect::Sqlite) {
        // SQLite takes OFFSET only after a LIMIT.
        if (!s.limit_slot) {
          text(clause, " LIMIT -1 ");
        } else if (s.limit_optional) {
          // A limit of -1 means no limit. It is needed only when the optional LIMIT is absent, so
          // `sub` stays empty. The op sits inside the OFFSET clause, and an absent optional offset
          // takes it along.
          Op c;
          c.kind = Op::Kind::Choice;
          c.slot = *s.limit_slot;
          text(c.alt, " LIMIT -1 ");
          clause.push_back(std::move(c));
        }
      }
      text(clause, " OFFSET ");
      marker(clause, *s.offset_slot, BindType::Int64);
      optional_clause(out, s.offset_optional, *s.offset_slot, std::move(clause));
    }
  }

  std::vector<std::optional<Slot>> whens(const std::vector<Assignment>& set) const {
    std::vector<std::optional<Slot>> w;
    for (const auto& a : set) w.push_back(a.when);
    return w;
  }

  void assignments(Ops& out, const std::vector<Assignment>& set) const {
    std::vector<OpItem> items;
    for (const auto& a : set) {
      OpItem item{a.when, {}, {}};
      ident(item.ops, a.column.name());
      text(item.ops, " = ");
      expr(item.ops, a.value);
      items.push_back(std::move(item));
    }
    seq(out, ", ", std::move(items));
  }

  void update(Ops& out, const Update& u) const {
    text(out, "UPDATE ");
    ident(out, u.table.name());
    Ops then;
    text(then, " SET ");
    assignments(then, u.assignments);
    // An UPDATE without assignments is not valid SQL, so the guard carries error_if_empty instead
    // of an alternative text.
    guard(out, whens(u.assignments), std::move(then), {}, true);
    where(out, u.predicate);
    returning(out, u.returning_list);
  }

  void returning(Ops& out, const std::vector<Expr>& items) const {
    if (items.empty()) return;
    text(out, " RETURNING ");
    list(out, items);
  }

  void del(Ops& out, const Delete& d) const {
    text(out, "DELETE FROM ");
    ident(out, d.from.name());
    where(out, d.predicate);
  }

  // "(" columns ") VALUES (" values ")" of one row; `with_columns` false gives "(" values ")".
  void values_clause(Ops& out, const Insert& ins, bool with_columns) const {
    const auto& f = ins.fields;
    // The field's index is its slot, here and in sqlite_row_values, so a row's values have to be
    // bound in field order.
    auto when = [&](size_t i) { return f[i].optional ? std::optional<Slot>(static_cast<Slot>(i)) : std::nullopt; };
    if (d_ == Dialect::Postgres) {
      if (with_columns) {
        text(out, "(");
        for (size_t i = 0; i < f.size(); ++i) {
          if (i > 0) text(out, ", ");
          ident(out, f[i].column.name());
        }
        text(out, ") VALUES ");
      }
      text(out, "(");
      std::vector<OpItem> items;
      for (size_t i = 0; i < f.size(); ++i) {
        OpItem item{when(i), {}, {}};
        marker(item.ops, static_cast<Slot>(i), f[i].type);
        // An absent value keeps its column: with a and optional b the text is "(a, b) VALUES ($1,
        // DEFAULT)". The column list thus suits every row of a batch, whichever values it fills.
        text(item.otherwise, "DEFAULT");
        items.push_back(std::move(item));
      }
      seq(out, ", ", std::move(items));
      text(out, ")");
      return;
    }
    // SQLite has no DEFAULT inside a VALUES list, so the absent column is left out instead: "(a)
    // VALUES (?)". Columns and values test the same slots and therefore stay aligned.
    std::vector<OpItem> cols;
    std::vector<std::optional<Slot>> whens;
    for (size_t i = 0; i < f.size(); ++i) {
      OpItem c{when(i), {}, {}};
      ident(c.ops, f[i].column.name());
      cols.push_back(std::move(c));
      whens.push_back(when(i));
    }
    Ops then;
    text(then, "(");
    seq(then, ", ", std::move(cols));
    text(then, ") VALUES ");
    sqlite_row_values(then, ins);
    Ops alt;
    // Used when every field is optional and absent; an empty column list would not parse.
    text(alt, "DEFAULT VALUES");
    guard(out, whens, std::move(then), std::move(alt), false);
  }

  // SQLite: "(" the present values ")" of one row (also each further row of a multi-row VALUES
  // list, for rows that fill the same optional columns as the first).
  void sqlite_row_values(Ops& out, const Insert& ins) const {
    const auto& f = ins.fields;
    std::vector<OpItem> vals;
    for (size_t i = 0; i < f.size(); ++i) {
      OpItem v{f[i].optional ? std::optional<Slot>(static_cast<Slot>(i)) : std::nullopt, {}, {}};
      marker(v.ops, static_cast<Slot>(i), f[i].type);
      vals.push_back(std::move(v));
    }
    text(out, "(");
    seq(out, ", ", std::move(vals));
    text(out, ")");
  }

  void insert_head(Ops& out, const Insert& ins) const {
    text(out, ins.verb == InsertVerb::Replace ? "REPLACE" : "INSERT");
    text(out, " INTO ");
    ident(out, ins.into.name());
    text(out, " ");
  }

  void insert_tail(Ops& out, const Insert& ins) const {
    if (ins.conflict) {
      const OnConflict& oc = *ins.conflict;
      text(out, " ON CONFLICT");
      if (!oc.target.empty()) {
        text(out, " (");
        for (size_t i = 0; i < oc.target.size(); ++i) {
          if (i > 0) text(out, ", ");
          ident(out, oc.target[i].name());
        }
        text(out, ")");
      }
      // DO UPDATE needs at least one assignment. An empty `set` is settled here; when conditional
      // assignments may all be absent, the guard below decides per call.
      if (oc.do_nothing || oc.set.empty()) {
        text(out, " DO NOTHING");
      } else {
        Ops then;
        text(then, " DO UPDATE SET ");
        assignments(then, oc.set);
        Ops alt;
        text(alt, " DO NOTHING");
        guard(out, whens(oc.set), std::move(then), std::move(alt), false);
      }
    }
    returning(out, ins.returning_list);
  }

  void insert_select(Ops& out, const Insert& ins) const {
    text(out, "INSERT INTO ");
    ident(out, ins.into.name());
    text(out, " (");
    // The n-th column receives the n-th expression of the select list; names are not compared.
    for (size_t i = 0; i < ins.select_columns.size(); ++i) {
      if (i > 0) text(out, ", ");
      ident(out, ins.select_columns[i].name());
    }
    text(out, ") ");
    select(out, *ins.source);
    insert_tail(out, ins);
  }

 private:
  Dialect d_;
};

}  // namespace

Template::Template() = default;
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

// Picks the form by what can vary: one fixed text when nothing does, ops with a shape cache when
// only presence does, bare ops when a SQLite list is involved, and separate row pieces for
// batches.
Template Template::compile(const StatementDesc& desc, Dialect d) {
  Template t;
  t.dialect_ = d;
  t.ops_ = std::make_unique<Ops>();
  Compiler c(d);
  Ops& ops = *t.ops_;
  if (const auto* s = std::get_if<Select>(&desc)) {
    c.select(ops, *s);
  } else if (const auto* u = std::get_if<Update>(&desc)) {
    c.update(ops, *u);
  } else if (const auto* del = std::get_if<Delete>(&desc)) {
    c.del(ops, *del);
  } else {
    const auto& ins = std::get<Insert>(desc);
    if (ins.source) {
      c.insert_select(ops, ins);
    } else if (ins.batch && d == Dialect::Postgres) {
      // The row count is known only per call, so the statement is kept in pieces: three rows are
      // `ops_` (head and first row), `more_row_` twice and `tail_`. The early return skips the
      // fixed text and shape cache, which suit statements complete in `ops_`.
      t.batch_ = true;
      t.row_width_ = ins.fields.size();
      c.insert_head(ops, ins);
      c.values_clause(ops, ins, true);
      t.more_row_ = std::make_unique<Ops>();
      c.text(*t.more_row_, ", ");
      c.values_clause(*t.more_row_, ins, false);
      t.tail_ = std::make_unique<Ops>();
      c.insert_tail(*t.tail_, ins);
      // A batch of no rows still gets a statement that runs; it returns no rows and changes
      // nothing.
      t.empty_batch_text_ = "SELECT 1 FROM ";
      append_identifier(t.empty_batch_text_, ins.into.name(), d);
      t.empty_batch_text_ += " WHERE 1=0";
      count_uses(ops, t.uses_);
      count_uses(*t.more_row_, t.more_row_uses_);
      return t;
    } else {
      t.batch_ = ins.batch;
      t.row_width_ = ins.fields.size();
      c.insert_head(ops, ins);
      c.values_clause(ops, ins, true);
      c.insert_tail(ops, ins);
      if (ins.batch && ins.sqlite_rows_together) {
        // These pieces come in addition to `ops_`, which stays a complete statement for one row.
        // The column list is written once, in `first_row_`, and `more_row_` adds only values, so
        // rows joined this way must have the same optional fields present.
        t.first_row_ = std::make_unique<Ops>();
        c.insert_head(*t.first_row_, ins);
        c.values_clause(*t.first_row_, ins, true);
        t.more_row_ = std::make_unique<Ops>();
        c.text(*t.more_row_, ", ");
        c.sqlite_row_values(*t.more_row_, ins);
        t.tail_ = std::make_unique<Ops>();
        c.insert_tail(*t.tail_, ins);
        count_uses(*t.first_row_, t.first_row_uses_);
        count_uses(*t.more_row_, t.more_row_uses_);
      }
    }
  }
  count_uses(ops, t.uses_);
  if (all_static(ops)) {
    std::string text;
    uint32_t n = 0;
    for (const Op& o : ops) {
      if (o.kind == Op::Kind::Text) {
        text += o.text;
        continue;
      }
      if (d == Dialect::Postgres) {
        // Each marker gets a new number even when its slot repeats: slot 0 used twice becomes $1
        // and $2, and fixed_markers_ lists slot 0 twice. Its n-th entry thus describes the n-th
        // marker of the text.
        text += '$';
        text += std::to_string(++n);
      } else {
        text += '?';
      }
      t.fixed_markers_.emplace_back(o.slot, o.type);
    }
    t.fixed_ = std::make_shared<const std::string>(std::move(text));
  } else if (!has_list(ops)) {
    // Without lists the text depends only on which slots are present, so calls of the same shape
    // share one text; a list would add its length as a variable.
    t.shapes_ = std::make_unique<ShapeCache>();
  }
  return t;
}

}  // namespace korvel::sql
