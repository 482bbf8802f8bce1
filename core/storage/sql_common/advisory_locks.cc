/*
 * Turns a pair of names into a 64-bit number and takes PostgreSQL's transaction-scoped advisory
 * lock on it. Debounced enqueues and topic leases share one hash and one statement; a prefix of
 * their own separates their key spaces. A caller must already be inside a transaction, as the lock
 * otherwise ends with the statement.
 */
#include "core/storage/sql_common/advisory_locks.h"

#include <memory>

namespace korvel::sql_common {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (char c : bytes) {
    // The cast keeps a byte such as 0xE9 from being sign-extended and flipping the upper bits of
    // the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

// FNV-1a 64 of `space`, `first`, the byte 0x1F and `second`, as a signed advisory lock key.
int64_t lock_key(std::string_view space, std::string_view first, std::string_view second) {
  uint64_t hash = fnv1a(kFnvOffset, space);
  hash = fnv1a(hash, first);
  // The separator keeps ("ab", "c") and ("a", "bc") from hashing the same bytes.
  hash = fnv1a(hash, std::string_view("\x1f", 1));
  hash = fnv1a(hash, second);
  return static_cast<int64_t>(hash);
}

sql::Statement advisory_xact_lock_statement(int64_t key) {
  static const auto text = std::make_shared<const std::string>("SELECT pg_advisory_xact_lock($1)");
  return sql::Statement(text, sql::BindList{sql::BindValue::i64(key)});
}

Status advisory_xact_lock(sql::Connection& conn, int64_t key) {
  // The returned row carries nothing of use; success means the lock is held.
  return conn.each_row(advisory_xact_lock_statement(key), [](const sql::Row&) -> Status { return {}; });
}

}  // namespace

int64_t debounce_lock_key(const std::optional<std::string>& ns, std::string_view key) {
  return lock_key("korvel:debounce:", ns ? std::string_view(*ns) : std::string_view(), key);
}

Status lock_debounce_key(sql::Connection& conn, const std::optional<std::string>& ns, const std::string& key) {
  return advisory_xact_lock(conn, debounce_lock_key(ns, key));
}

int64_t topic_lease_lock_key(std::string_view topic, std::string_view subscription_name) {
  return lock_key("korvel:lease:", topic, subscription_name);
}

Status lock_topic_lease(sql::Connection& conn, const std::string& topic, const std::string& subscription_name) {
  return advisory_xact_lock(conn, topic_lease_lock_key(topic, subscription_name));
}

}  // namespace korvel::sql_common
