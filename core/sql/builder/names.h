// Table and column names of the program's schema.
//
// The constructors are consteval: a `Table` or `Column` can only be made from a constant known at
// compile time, so no text that arrives at run time can ever become an identifier in a statement.
#pragma once

#include <string_view>

namespace korvel::sql {

class Table {
 public:
  consteval explicit Table(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Column {
 public:
  consteval Column(Table table, std::string_view name) : table_(table.name()), name_(name) {}
  constexpr std::string_view table() const { return table_; }
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view table_;
  std::string_view name_;
};

}  // namespace korvel::sql
