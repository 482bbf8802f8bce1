#include "core/redis/command.h"

#include <cmath>

#include <fmt/format.h>

namespace korvel::redis {

std::string number_text(double v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

}  // namespace korvel::redis
