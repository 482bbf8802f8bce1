// A Redis command: its name and arguments, each a byte string.
//
// Text goes as its bytes, integers in decimal, floating-point numbers in the shortest form that
// reads back to the same value ("inf" and "-inf" for the infinities).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel::redis {

class Command {
 public:
  explicit Command(std::string_view name) { args_.emplace_back(name); }
  Command(std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) args_.emplace_back(p);
  }

  Command& arg(std::string_view s) {
    args_.emplace_back(s);
    return *this;
  }
  Command& arg(const std::string& s) { return arg(std::string_view(s)); }
  Command& arg(const char* s) { return arg(std::string_view(s)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Command& arg(I v) {
    args_.push_back(std::to_string(v));
    return *this;
  }
  Command& arg(double v);
  template <class Range>
  Command& args(const Range& values) {
    for (const auto& v : values) arg(v);
    return *this;
  }

  // The command name as given ("SET", "evalsha", ...).
  std::string_view name() const { return args_.front(); }
  const std::vector<std::string>& parts() const { return args_; }

 private:
  std::vector<std::string> args_;
};

}  // namespace korvel::redis
