// Compiled statements and their binding.
//
// `Template::compile` walks a description once for one dialect and keeps what the text of every
// call shares: fixed text with identifiers already quoted, merged into runs, and the few places
// that depend on the call (markers, SQLite list expansions, optional parts, batch rows). Binding
// a template with the call's values (`Args`) produces the `Statement`: the text plus the ordered,
// typed bind list. A template whose text depends on no value (the common case) holds its final
// text and binding only reorders the values; the text is shared, not copied. One whose text depends
// only on which values are present (optional columns and conditions) renders each such shape once
// and keeps it (up to 64 shapes), so later calls of that shape share its text the same way.
//
// Templates are immutable after compilation, apart from that shape cache, which has its own lock;
// they are safe to bind from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/builder/bind.h"
#include "core/sql/builder/statement.h"
#include "core/sql/identifier.h"

namespace korvel::sql {

// The values of one call, by slot. A slot is present (holds a value, possibly NULL) or absent.
// Absent means: an optional insert field takes its default, an optional assignment or condition
// is left out, a `choose` takes its second operand. A marker whose slot is absent fails the bind.
class Args {
 public:
  Args() = default;

  // Slot i takes the i-th argument: a BindValue, or a std::optional<BindValue> (empty = absent).
  template <class... V>
  static Args of(V&&... values) {
    Args a;
    a.v_.reserve(sizeof...(values));
    (a.v_.emplace_back(std::forward<V>(values)), ...);
    return a;
  }

  Args& set(Slot s, BindValue v);
  Args& set(Slot s, std::optional<BindValue> v);
  // Marks a slot present without a value to bind: for conditions that bind nothing.
  Args& flag(Slot s, bool present = true);
  bool present(Slot s) const { return s < v_.size() && v_[s].has_value(); }
  size_t size() const { return v_.size(); }

 private:
  friend class Expansion;
  friend class Template;
  std::vector<std::optional<BindValue>> v_;
};

// A rendered statement: text and bound values in marker order.
class Statement {
 public:
  Statement(std::shared_ptr<const std::string> shared_text, BindList binds)
      : shared_(std::move(shared_text)), binds_(std::move(binds)) {}
  Statement(std::string text, BindList binds) : own_(std::move(text)), binds_(std::move(binds)) {}

  std::string_view text() const { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }
  const BindList& binds() const { return binds_; }
  BindList take_binds() { return std::move(binds_); }
  // The text is shared by every call of its template (of the same shape, for a template whose text
  // depends on which values are present): worth keeping prepared.
  bool fixed_text() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<const std::string> shared_;
  std::string own_;
  BindList binds_;
};

struct Op;
using Ops = std::vector<Op>;
struct ShapeCache;

class Template {
 public:
  static Template compile(const StatementDesc& desc, Dialect d);

  Dialect dialect() const { return dialect_; }
  // The text when it does not depend on the values; null otherwise.
  const std::string* fixed_text() const { return fixed_ ? fixed_.get() : nullptr; }

  // Binds one call. Fails with a storage error for an UPDATE that writes no assignment ("There
  // are no changes to save. This query cannot be built"), and for a value missing from a slot a
  // marker needs or of another type than the marker's (a fault of the calling code).
  Result<Statement> bind(Args args) const;

  // Binds the rows of a batch INSERT (`Insert::multi_row`). PostgreSQL: one multi-row statement per
  // chunk of rows under the bind limit (chunk.h), or "SELECT 1 FROM <t> WHERE 1=0" alone for no
  // rows. SQLite: one single-row statement per row, none for no rows; with
  // `Insert::multi_row_on_sqlite_too`, runs of rows that fill the same optional columns share
  // statements. Run them in order in one transaction. `max_rows` (0: no limit of its own) lowers
  // the rows per PostgreSQL statement.
  Result<std::vector<Statement>> bind_batch(std::vector<Args> rows, size_t max_rows = 0) const;

  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

 private:
  Template();

  // Binds `args` to a rendered text and its markers (slot and type, in order); `uses` counts the
  // markers of each slot, so a value's last use moves it.
  static Result<Statement> bind_rendered(const std::shared_ptr<const std::string>& text,
                                         const std::vector<std::pair<Slot, BindType>>& markers,
                                         const std::vector<uint16_t>& uses, Args& args);

  // SQLite: the rows of `rows` from `start` that go in one statement with it, and that statement.
  Result<Statement> bind_sqlite_rows(std::vector<Args>& rows, size_t start, size_t count) const;

  Dialect dialect_ = Dialect::Postgres;
  std::unique_ptr<Ops> ops_;       // whole statement; for a batch: up to the first row's values
  std::unique_ptr<Ops> first_row_;  // SQLite batch of rows together: the statement up to the first row's values
  std::unique_ptr<Ops> more_row_;  // batch: ", (" values ")" of each further row
  std::unique_ptr<Ops> tail_;      // batch: what follows the last row
  bool batch_ = false;
  size_t row_width_ = 0;
  std::string empty_batch_text_;
  // Fixed-text fast path: the text and, per marker in order, its slot and type.
  std::shared_ptr<const std::string> fixed_;
  std::vector<std::pair<Slot, BindType>> fixed_markers_;
  // Markers per slot in `ops_` and `more_row_`, so the last use of a value moves it.
  std::vector<uint16_t> uses_;
  std::vector<uint16_t> more_row_uses_;
  std::vector<uint16_t> first_row_uses_;
  // Rendered texts by presence shape; null when the text depends on values, not only on presence.
  std::unique_ptr<ShapeCache> shapes_;
};

// One description compiled for both dialects; meant to live in a function-local static of the
// family function that binds it.
class CachedStatement {
 public:
  explicit CachedStatement(const StatementDesc& desc)
      : pg_(Template::compile(desc, Dialect::Postgres)), sqlite_(Template::compile(desc, Dialect::Sqlite)) {}

  const Template& operator[](Dialect d) const { return d == Dialect::Postgres ? pg_ : sqlite_; }
  Result<Statement> bind(Dialect d, Args args) const { return (*this)[d].bind(std::move(args)); }
  Result<std::vector<Statement>> bind_batch(Dialect d, std::vector<Args> rows, size_t max_rows = 0) const {
    return (*this)[d].bind_batch(std::move(rows), max_rows);
  }
  // bind_batch with one row per item, its values made by `values(item)`.
  template <class T, class Values>
  Result<std::vector<Statement>> bind_rows(Dialect d, std::span<const T> items, Values values) const {
    std::vector<Args> rows;
    rows.reserve(items.size());
    for (const T& item : items) rows.push_back(values(item));
    return bind_batch(d, std::move(rows));
  }

 private:
  Template pg_;
  Template sqlite_;
};

}  // namespace korvel::sql
