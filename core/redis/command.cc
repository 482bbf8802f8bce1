/*
 * Turns a floating-point command argument into text, spelling infinities "inf" or "-inf" by sign.
 */
#include "core/redis/command.h"

#include <cmath>

#include <fmt/format.h>

namespace korvel::redis {

Command& Command::arg(double v) {
  if (std::isinf(v)) {
    args_.emplace_back(v > 0 ? "inf" : "-inf");
  } else {
    args_.push_back(fmt::format("{}", v));
  }
  return *this;
}

}  // namespace korvel::redis
