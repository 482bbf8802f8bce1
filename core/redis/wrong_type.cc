/*
 * Adds the missing facts to a WRONGTYPE refusal before it is turned into a CoreError. For a single
 * command, alone or in a pipeline, the detail comes from the command itself: its second part is
 * the key and its name tells the expected type, so the server is not asked again. For a script the
 * failing key is not known, so a second round trip asks the server what the script's keys hold.
 * When no detail can be worked out, the plain error goes back, so the extra work does not hide the
 * refusal.
 */
#include "core/redis/wrong_type.h"

#include <strings.h>

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/redis/reply.h"

namespace korvel::redis {
namespace {

// Upper bound on the TYPE commands sent for one failed script; keys after the first 16 are left
// out of the error.
constexpr size_t kScriptKeysNamed = 16;

bool is(std::string_view name, std::string_view other) {
  return name.size() == other.size() && strncasecmp(name.data(), other.data(), name.size()) == 0;
}

bool is_any(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (is(name, n)) return true;
  }
  return false;
}

// The type a command on one key (its first argument) works on; none for another command.
std::optional<std::string_view> expected_type(std::string_view name) {
  // The four names go first because their first argument is not a key (XINFO, for one, starts with
  // a subcommand), and the 'X' test below would otherwise claim them. The empty check also guards
  // front().
  if (name.empty() || is_any(name, {"XREAD", "XREADGROUP", "XGROUP", "XINFO"})) return std::nullopt;
  // Clearing bit 0x20 upper-cases an ASCII letter: 'z' (0x7A) becomes 'Z' (0x5A), so lower-case
  // commands match too.
  const char first = static_cast<char>(name.front() & ~0x20);
  if (first == 'Z') return "a sorted set";
  if (first == 'X') return "a stream";
  if (first == 'H') return "a hash";
  if (is_any(name, {"GET", "SET", "SETNX", "SETEX", "PSETEX", "GETSET", "GETDEL", "GETEX", "INCR", "INCRBY",
                    "INCRBYFLOAT", "DECR", "DECRBY", "APPEND", "STRLEN", "GETRANGE", "SETRANGE"})) {
    return "a text";
  }
  if (is_any(name, {"LPUSH", "RPUSH", "LPUSHX", "RPUSHX", "LPOP", "RPOP", "LRANGE", "LLEN", "LREM", "LTRIM", "LINDEX",
                    "LSET", "LINSERT", "LPOS", "LMOVE", "RPOPLPUSH"})) {
    return "a list";
  }
  if (is_any(name, {"SADD", "SREM", "SMEMBERS", "SCARD", "SISMEMBER", "SMISMEMBER", "SPOP", "SRANDMEMBER", "SSCAN",
                    "SMOVE"})) {
    return "a set";
  }
  return std::nullopt;
}

// The server's TYPE answer in the words of `expected_type`.
std::string_view type_words(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kWords{{
      {"string", "a text"},
      {"hash", "a hash"},
      {"list", "a list"},
      {"set", "a set"},
      {"zset", "a sorted set"},
      {"stream", "a stream"},
  }};
  for (const auto& [name, words] : kWords) {
    if (name == type) return words;
  }
  // A type outside the table is shown under the server's own name for it.
  return type;
}

// A refusal is never transient: the same command meets the same key again.
CoreError with_detail(std::string_view error_text, std::string_view detail) {
  return CoreError::redis(RedisError{fmt::format("{} ({})", error_text, detail)});
}

}  // namespace

bool is_wrong_type(std::string_view error_text) { return error_text.starts_with("WRONGTYPE"); }

namespace {

// "key "<key>", expected <type>" for a WRONGTYPE refusal of a command on one key; none otherwise.
std::optional<std::string> command_detail(const Command& command, std::string_view error_text) {
  if (!is_wrong_type(error_text) || command.parts().size() < 2) return std::nullopt;
  const std::optional<std::string_view> expected = expected_type(command.name());
  if (!expected) return std::nullopt;
  return fmt::format("key {:?}, expected {}", command.parts()[1], *expected);
}

}  // namespace

CoreError command_error(const Command& command, std::string_view error_text) {
  const std::optional<std::string> detail = command_detail(command, error_text);
  return detail ? with_detail(error_text, *detail) : server_error(error_text);
}

std::optional<CoreError> named_refusal(const PipelineReplies& all, const Pipeline& pipeline) {
  std::optional<CoreError> refused = all.refusal();
  if (!refused) return refused;
  const size_t first = all.failed_positions().front();
  // With no command at that position there is nothing to name, so the refusal goes back unchanged.
  if (first >= pipeline.size()) return refused;
  const std::optional<std::string> detail = command_detail(pipeline.command(first), all.replies[first].raw_text());
  if (!detail) return refused;
  return with_detail(refused->redis_error()->text, *detail);
}

CoreError script_error(Connection& conn, const std::vector<std::string>& keys, std::string_view error_text) {
  if (!is_wrong_type(error_text) || keys.empty()) return server_error(error_text);
  Pipeline types;
  // Replies come back in the order the commands were added, so replies[i] below is the type of
  // keys[i].
  for (size_t i = 0; i < keys.size() && i < kScriptKeysNamed; ++i) types.add(Command("TYPE").arg(keys[i]));
  Result<PipelineReplies> typed = types.send(conn);
  // A failed lookup must not replace the script's own error, which is what the caller needs to
  // see.
  if (!typed.ok()) return server_error(error_text);
  std::string held;
  for (size_t i = 0; i < typed->replies.size(); ++i) {
    const std::string_view type = typed->replies[i].raw_text();
    // TYPE answers "none" for a key that does not exist; such a key cannot have caused the
    // refusal.
    if (type.empty() || type == "none" || typed->replies[i].is_error()) continue;
    if (!held.empty()) held += ", ";
    held += fmt::format("{:?} holds {}", keys[i], type_words(type));
  }
  if (held.empty()) return server_error(error_text);
  return with_detail(error_text, "script keys: " + held);
}

}  // namespace korvel::redis
