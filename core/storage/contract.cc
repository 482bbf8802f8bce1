/*
 * Reads the stored contract floor, compares it with the level this build speaks, and writes it
 * back when an operator sets it. Parsing and comparison touch no storage, so the SQL and Redis
 * branches share them and report a bad floor alike. A check fetches the raw text, turns it into a
 * level, then accepts or refuses it; a write validates the level first and goes through the
 * ordinary settings call.
 */
#include "core/storage/contract.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/storage/control.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/control.h"
#include "core/storage/sql_common/settings.h"
#include "core/text/quote.h"
#include "core/text/unicode.h"

namespace korvel::contract {
namespace {

// One leading '+' is stripped by hand because std::from_chars does not accept it. "+2" reads as 2,
// while "+" alone and "++2" are rejected.
std::optional<uint32_t> parse_level(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967295 is accepted, 4294967296 sets ec and yields no
  // level.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<uint32_t> stored_floor(const std::optional<std::string>& stored) {
  if (!stored) return kSpeaks;
  // Trimming affects the parse alone; the error below quotes the untrimmed text.
  if (std::optional<uint32_t> level = parse_level(text::trim_unicode_space(*stored))) return *level;
  return CoreError::config(fmt::format(
      "{} holds {}, which is not a contract level;              set it to a whole number to repair the floor",
      kFloorKey, text::quoted_literal(*stored)));
}

Status check_floor(const std::optional<std::string>& stored) {
  KORVEL_ASSIGN_OR_RETURN(const uint32_t level, stored_floor(stored));
  // With kSpeaks at 2, a stored "3" is refused and a stored "1" passes.
  if (level > kSpeaks) return CoreError::contract_floor(level, kSpeaks);
  return {};
}

}  // namespace korvel::contract

namespace korvel::storage {

Status check_contract_floor(const Storage& storage) {
  return dispatch(storage, [](const sql::SqlPool& p) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                            sql_common::get_setting(p, std::string(contract::kFloorKey)));
    return contract::check_floor(stored);
  }, [](const RedisBackend& b) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                            redis_backend::get_setting(b, std::string(contract::kFloorKey)));
    return contract::check_floor(stored);
  });
}

Status set_contract_floor(const storage::Storage& storage, uint32_t level) {
  if (level < contract::kSpeaks) {
    return CoreError::config(fmt::format(
        "cannot require contract {}: {} is the oldest level any build speaks, so a lower floor admits nothing "
        "extra and only obscures the dial",
        level, contract::kSpeaks));
  }
  if (level > contract::kSpeaks) {
    return CoreError::config(
        fmt::format("cannot require contract {}: this build speaks contract {}, so the write would lock it out "
                    "of its own storage",
                    level, contract::kSpeaks));
  }
  return storage::set_setting(storage, std::string(contract::kFloorKey), std::to_string(level));
}

}  // namespace korvel::storage
