/*
 * Hashes a namespace and debounce key to 64 bits with FNV-1a and takes PostgreSQL's
 * transaction-level advisory lock on the result, so transactions with the same pair wait for each
 * other until commit or rollback.
 */
#include "core/storage/postgres/debounce_lock.h"

#include <memory>

namespace korvel::postgres {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (char c : bytes) {
    // The cast stops bytes above 0x7f from being sign-extended, which would change the key.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

int64_t debounce_lock_key(const std::optional<std::string>& ns, std::string_view key) {
  uint64_t hash = fnv1a(kFnvOffset, "korvel:debounce:");
  if (ns) hash = fnv1a(hash, *ns);
  // The separator keeps namespace "a" with key "bc" apart from "ab" with "c".
  hash = fnv1a(hash, std::string_view("\x1f", 1));
  hash = fnv1a(hash, key);
  return static_cast<int64_t>(hash);
}

Status lock_debounce_key(sql::Connection& conn, const std::optional<std::string>& ns, const std::string& key) {
  static const auto text = std::make_shared<const std::string>("SELECT pg_advisory_xact_lock($1)");
  const sql::Statement stmt(text, sql::BindList{sql::BindValue::i64(debounce_lock_key(ns, key))});
  return conn.each_row(stmt, [](const sql::Row&) -> Status { return {}; });
}

}  // namespace korvel::postgres
