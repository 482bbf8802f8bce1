// Binding compiled templates: the per-call pass that writes markers and the parts that depend
// on the call's values.
#include <fmt/format.h>

#include "core/sql/builder/chunk.h"
#include "core/sql/builder/ops.h"
#include "core/sql/builder/template.h"

namespace korvel::sql {

Args& Args::set(Slot s, BindValue v) {
  // Growing leaves the slots in between absent: setting slot 3 first gives size 4 with slots 0 to
  // 2 empty. A later `set` on the same slot replaces its value.
  if (v_.size() <= s) v_.resize(s + 1);
  v_[s] = std::move(v);
  return *this;
}

Args& Args::set(Slot s, std::optional<BindValue> v) {
  if (v_.size() <= s) v_.resize(s + 1);
  // nullopt makes the slot absent, which also clears a value set earlier. This differs from a
  // present value that is SQL null.
  v_[s] = std::move(v);
  return *this;
}

Args& Args::flag(Slot s, bool present) {
  if (v_.size() <= s) v_.resize(s + 1);
  if (present) {
    // Only presence counts for a flag, so false is stored as an absent slot and not as a boolean
    // false, which would count as present.
    v_[s] = BindValue::boolean(true);
  } else {
    v_[s].reset();
  }
  return *this;
}

namespace {

CoreError builder_error(std::string message) {
  return CoreError::storage(SqlError{.database = false, .db_kind = DbErrorKind::Other, .code = {}, .message = std::move(message)});
}

}  // namespace

// One bind pass over a template's ops.
class Expansion {
 public:
  // `counter` is the last marker number already used; starting from 0 makes the first PostgreSQL
  // marker $1.
  Expansion(Dialect d, uint32_t counter) : d_(d), counter_(counter) {}

  // Markers written are also appended to `markers` when given.
  void record(std::vector<std::pair<Slot, BindType>>* markers) { markers_ = markers; }

  // Values are taken from `args`; `uses` counts the markers of each slot in the ops about to run,
  // so a value's last use moves it instead of copying.
  void use(Args* args, const std::vector<uint16_t>* uses) {
    // Held by pointer and moved from during the run, so the arguments must outlive it and can't be
    // bound again afterwards.
    args_ = args;
    // A copy, because the counts run down during the pass while the template's own counts serve
    // other binds.
    if (uses != nullptr) left_ = *uses;
  }
  std::string& out() { return out_; }
  BindList& binds() { return binds_; }
  uint32_t counter() const { return counter_; }

  bool present(Slot s) const { return args_ != nullptr && args_->present(s); }

  Status run(const Ops& ops) {
    for (const Op& o : ops) KORVEL_TRY(step(o));
    return {};
  }

 private:
  Status step(const Op& o) {
    switch (o.kind) {
      case Op::Kind::Text:
        out_ += o.text;
        return {};
      case Op::Kind::Marker: {
        KORVEL_ASSIGN_OR_RETURN(BindValue* v, value(o.slot, o.type));
        write_marker();
        if (markers_ != nullptr) markers_->emplace_back(o.slot, o.type);
        // The count covers markers in branches that may not run, so it may stay above zero; the
        // value is then copied, never moved too early. With two uses, the first marker copies and
        // the second moves.
        bool last = o.slot < left_.size() && --left_[o.slot] == 0;
        binds_.push_back(last ? std::move(*v) : *v);
        return {};
      }
      case Op::Kind::SqliteList:
        return sqlite_list(o);
      case Op::Kind::Seq: {
        bool first = true;
        for (const OpItem& item : o.items) {
          const Ops& ops = !item.when || present(*item.when) ? item.ops : item.otherwise;
          // Skipped before the joiner, so an absent item with no replacement leaves no stray
          // separator: with the first of two items absent the output is "b", not ", b".
          if (ops.empty()) continue;
          if (!first) out_ += o.text;
          first = false;
          KORVEL_TRY(run(ops));
        }
        return {};
      }
      case Op::Kind::Chain: {
        // Left nesting puts all opening parentheses in front, so the present items are counted
        // before any is written. Three items p, q, r give "((p AND q) AND r)"; one gives plain p,
        // and none writes nothing.
        size_t n = 0;
        for (const OpItem& item : o.items) n += !item.when || present(*item.when);
        for (size_t i = 1; i < n; ++i) out_ += '(';
        bool first = true;
        for (const OpItem& item : o.items) {
          if (item.when && !present(*item.when)) continue;
          if (!first) out_ += o.text;
          KORVEL_TRY(run(item.ops));
          if (!first) out_ += ')';
          first = false;
        }
        return {};
      }
      case Op::Kind::Choice:
        return run(present(o.slot) ? o.sub : o.alt);
      case Op::Kind::Guard: {
        bool any = false;
        // Guard items must have `when` set, since it is dereferenced without a test.
        for (const OpItem& item : o.items) any = any || present(*item.when);
        if (!any && o.error_if_empty) {
          return builder_error("There are no changes to save. This query cannot be built");
        }
        return run(any ? o.sub : o.alt);
      }
    }
    return {};
  }

  // Returns a pointer into the arguments so that the marker step can move the value out. Without
  // arguments every slot counts as missing, so ops run after `use(nullptr, nullptr)` can't contain
  // markers.
  Result<BindValue*> value(Slot s, BindType t) const {
    if (!present(s)) return builder_error(fmt::format("statement value {} is missing", s));
    BindValue& v = *args_->v_[s];
    if (v.type() != t) return builder_error(fmt::format("statement value {} has the wrong type", s));
    return &v;
  }

  void write_marker() {
    if (d_ == Dialect::Postgres) {
      out_ += '$';
      out_ += std::to_string(++counter_);
    } else {
      // SQLite markers are unnumbered, so values must be appended to `binds_` in the order their
      // markers appear in the text.
      out_ += '?';
    }
  }

  Status sqlite_list(const Op& o) {
    KORVEL_ASSIGN_OR_RETURN(const BindValue* v, value(o.slot, o.type));
    size_t n = 0;
    // A null list value counts as empty, and the accessors are reached only for non-null ones.
    if (!v->is_null()) n = o.type == BindType::TextList ? v->as_text_list().size() : v->as_i32_list().size();
    if (n == 0) {
      // The left operand is left out entirely, along with any values it would bind. An empty IN
      // matches no row and an empty NOT IN matches every row.
      out_ += o.negated ? "1=1" : "1=0";
      return {};
    }
    // The operand runs before the elements are bound, keeping its own values ahead of theirs. A
    // list of 4 and 9 then gives " IN (?, ?)" with two more binds.
    KORVEL_TRY(run(o.sub));
    out_ += o.negated ? " NOT IN (" : " IN (";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ", ";
      out_ += '?';
      if (o.type == BindType::TextList) {
        binds_.push_back(BindValue::text(v->as_text_list()[i]));
      } else {
        binds_.push_back(BindValue::i32(v->as_i32_list()[i]));
      }
    }
    out_ += ')';
    return {};
  }

  Dialect d_;
  uint32_t counter_;
  Args* args_ = nullptr;
  std::vector<std::pair<Slot, BindType>>* markers_ = nullptr;
  std::vector<uint16_t> left_;
  std::string out_;
  BindList binds_;
};

namespace {

// The presence shape of `args` into `mask`; false when it has more slots than a shape key holds.
bool presence_mask(const Args& args, uint64_t& mask) {
  // Shifting a 64-bit value by 64 or more is undefined, so larger argument sets get no mask. The
  // size counts absent slots too.
  if (args.size() > ShapeCache::kMaxSlots) return false;
  mask = 0;
  for (Slot s = 0; s < args.size(); ++s) {
    // Slots 0 and 2 present give mask 5. Trailing absent slots add no bits, so they don't change
    // the key.
    if (args.present(s)) mask |= uint64_t{1} << s;
  }
  return true;
}

std::shared_ptr<const Shape> find_shape(ShapeCache& cache, uint64_t mask) {
  std::shared_lock lk(cache.mu);
  auto it = cache.by_mask.find(mask);
  // Copying the shared pointer under the lock keeps the shape alive after the lock is released.
  return it == cache.by_mask.end() ? nullptr : it->second;
}

std::shared_ptr<const Shape> keep_shape(ShapeCache& cache, uint64_t mask, Shape shape) {
  auto kept = std::make_shared<const Shape>(std::move(shape));
  std::unique_lock lk(cache.mu);
  // If another thread stored this mask first, its entry stays and this caller uses its own equal
  // copy. Once the cache is full nothing is evicted; further shapes are rendered on each bind.
  if (cache.by_mask.size() < ShapeCache::kMaxShapes) cache.by_mask.try_emplace(mask, kept);
  return kept;
}

}  // namespace

// Fast path for text that is already rendered: the string is shared and only the bind list is
// built, in marker order.
Result<Statement> Template::bind_rendered(const std::shared_ptr<const std::string>& text,
                                          const std::vector<std::pair<Slot, BindType>>& markers,
                                          const std::vector<uint16_t>& uses, Args& args) {
  BindList binds;
  binds.reserve(markers.size());
  std::vector<uint16_t> left = uses;
  for (const auto& [slot, type] : markers) {
    if (!args.present(slot)) return builder_error(fmt::format("statement value {} is missing", slot));
    BindValue& v = *args.v_[slot];
    if (v.type() != type) return builder_error(fmt::format("statement value {} has the wrong type", slot));
    // For markers on slots 1, 0, 1 the first use of slot 1 copies, and the other two move. A
    // moved-from slot still counts as present, but no later marker reads it.
    binds.push_back(--left[slot] == 0 ? std::move(v) : v);
  }
  return Statement(text, std::move(binds));
}

Result<Statement> Template::bind(Args args) const {
  if (fixed_) return bind_rendered(fixed_, fixed_markers_, uses_, args);
  if (batch_ && dialect_ == Dialect::Postgres) {
    std::vector<Args> rows;
    rows.push_back(std::move(args));
    // One row always produces exactly one statement, so `front()` is valid.
    KORVEL_ASSIGN_OR_RETURN(auto stmts, bind_batch(std::move(rows)));
    return std::move(stmts.front());
  }
  uint64_t mask = 0;
  const bool shaped = shapes_ != nullptr && presence_mask(args, mask);
  if (shaped) {
    if (auto shape = find_shape(*shapes_, mask)) return bind_rendered(shape->text, shape->markers, shape->uses, args);
  }
  Shape shape;
  Expansion x(dialect_, 0);
  x.use(&args, &uses_);
  // Must be set before the run, as markers are recorded while they are written.
  if (shaped) x.record(&shape.markers);
  KORVEL_TRY(x.run(*ops_));
  if (!shaped) return Statement(std::move(x.out()), std::move(x.binds()));
  // Counts only the markers this shape wrote, unlike `uses_`, which covers the whole template. It
  // also sizes `uses` to reach every recorded slot, as `bind_rendered` indexes it unchecked.
  for (const auto& [slot, type] : shape.markers) {
    if (shape.uses.size() <= slot) shape.uses.resize(slot + 1, 0);
    ++shape.uses[slot];
  }
  shape.text = std::make_shared<const std::string>(std::move(x.out()));
  auto kept = keep_shape(*shapes_, mask, std::move(shape));
  // The run has already consumed the arguments, so this first bind uses the values it collected;
  // later binds of the shape go through `bind_rendered`.
  return Statement(kept->text, std::move(x.binds()));
}

Result<Statement> Template::bind_sqlite_rows(std::vector<Args>& rows, size_t start, size_t count) const {
  // A single row takes the ordinary path, where its shape can be cached.
  if (count == 1) return bind(std::move(rows[start]));
  Expansion x(Dialect::Sqlite, 0);
  for (size_t r = start; r < start + count; ++r) {
    x.use(&rows[r], r == start ? &first_row_uses_ : &more_row_uses_);
    KORVEL_TRY(x.run(r == start ? *first_row_ : *more_row_));
  }
  // The tail belongs to no row, so it runs without arguments: optional parts in it count as
  // absent.
  x.use(nullptr, nullptr);
  KORVEL_TRY(x.run(*tail_));
  return Statement(std::move(x.out()), std::move(x.binds()));
}

Result<std::vector<Statement>> Template::bind_batch(std::vector<Args> rows, size_t max_rows) const {
  std::vector<Statement> out;
  if (batch_ && dialect_ == Dialect::Sqlite && first_row_ != nullptr) {
    // Runs of rows with one presence shape (a row with no value at all is its own "DEFAULT
    // VALUES"), cut into pieces of 64, 32, .. 1 rows so that few texts cover every count.
    constexpr size_t kMostRows = 64;
    const size_t most = std::min(kMostRows, rows_per_statement(Dialect::Sqlite, row_width_));
    for (size_t start = 0; start < rows.size();) {
      uint64_t mask = 0;
      size_t run = 1;
      if (presence_mask(rows[start], mask) && mask != 0) {
        uint64_t next = 0;
        while (start + run < rows.size() && presence_mask(rows[start + run], next) && next == mask) ++run;
      }
      while (run > 0) {
        // Takes the largest power of two within both limits: 100 equal rows with `most` at 64 go
        // out as 64, 32 and 4. Starting from 1 guarantees progress.
        size_t piece = 1;
        while (piece * 2 <= std::min(run, most)) piece *= 2;
        KORVEL_ASSIGN_OR_RETURN(Statement s, bind_sqlite_rows(rows, start, piece));
        out.push_back(std::move(s));
        start += piece;
        run -= piece;
      }
    }
    return out;
  }
  if (!batch_ || dialect_ == Dialect::Sqlite) {
    out.reserve(rows.size());
    for (Args& r : rows) {
      KORVEL_ASSIGN_OR_RETURN(Statement s, bind(std::move(r)));
      out.push_back(std::move(s));
    }
    return out;
  }
  if (rows.empty()) {
    // Callers still get one statement for an empty batch here, whereas the SQLite paths return an
    // empty vector.
    out.emplace_back(std::string(empty_batch_text_), BindList{});
    return out;
  }
  size_t per = rows_per_statement(Dialect::Postgres, row_width_);
  // Zero means no extra cap. With `per` at 100, 250 rows become statements of 100, 100 and 50.
  if (max_rows > 0) per = std::min(per, max_rows);
  for (size_t start = 0; start < rows.size(); start += per) {
    const size_t end = std::min(rows.size(), start + per);
    // A new expansion per statement restarts numbering at $1; within it numbering runs on across
    // rows, so two rows of three values use $1 to $3 and $4 to $6.
    Expansion x(Dialect::Postgres, 0);
    for (size_t r = start; r < end; ++r) {
      x.use(&rows[r], r == start ? &uses_ : &more_row_uses_);
      KORVEL_TRY(x.run(r == start ? *ops_ : *more_row_));
    }
    x.use(nullptr, nullptr);
    KORVEL_TRY(x.run(*tail_));
    out.emplace_back(std::move(x.out()), std::move(x.binds()));
  }
  return out;
}

}  // namespace korvel::sql
