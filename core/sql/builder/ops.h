// The compiled form of a statement: what `Template::compile` produces and `Template::bind`
// interprets. Internal to the builder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sql/builder/template.h"

namespace korvel::sql {

struct OpItem;

struct Op {
  enum class Kind : uint8_t {
    Text,        // text
    Marker,      // one marker bound to slot (of type)
    SqliteList,  // sub: the left operand; " IN (?, ...)" / " NOT IN (...)", or "1=0" / "1=1"
    Seq,         // items joined by text, absent items (with nothing to write instead) skipped
    Chain,       // items left-nested with the joiner in text (" AND " / " OR ")
    Choice,      // sub when slot is present, alt otherwise
    Guard,       // sub when any item's slot is present, alt otherwise (items hold only presence)
  };
  Kind kind = Kind::Text;
  std::string text;
  Slot slot = 0;
  BindType type = BindType::Text;
  bool negated = false;
  bool error_if_empty = false;  // Guard: no item present fails the bind (empty SET list)
  Ops sub;
  Ops alt;
  std::vector<OpItem> items;
};

struct OpItem {
  std::optional<Slot> when;  // absent: always present
  Ops ops;
  Ops otherwise;  // written in place of `ops` when absent (the "DEFAULT" of an insert value)
};

// One rendered text of a template whose text depends only on which slots are present.
struct Shape {
  std::shared_ptr<const std::string> text;
  std::vector<std::pair<Slot, BindType>> markers;  // in text order
  std::vector<uint16_t> uses;                       // markers per slot
};

// A template's shapes, keyed by presence (bit s set: slot s present), at most kMaxShapes of them.
struct ShapeCache {
  static constexpr size_t kMaxShapes = 64;
  static constexpr size_t kMaxSlots = 64;

  std::shared_mutex mu;  // guards by_mask
  std::unordered_map<uint64_t, std::shared_ptr<const Shape>> by_mask;
};

}  // namespace korvel::sql
