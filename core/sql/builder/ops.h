// The compiled form of a statement: what `Template::compile` produces and `Template::bind`
// interprets. Internal to the builder.
#pragma once

#include <optional>
#include <string>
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

}  // namespace korvel::sql
