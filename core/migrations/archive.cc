/*
 * Copies finished jobs into the archive table and deletes them from the live one, with one
 * function for each database. Both build their SQL from the same column list and condition,
 * differing in bind markers and in the spelling of the proposed row. The copy runs before the
 * delete inside one transaction, so a failure in either leaves the jobs where they were.
 */
#include "core/migrations/archive.h"

#include <fmt/format.h>

#include <string>

namespace korvel::migrations {
namespace {

// Names the columns for both the INSERT and the SELECT, so the two tables need not share a column
// order. Each name must exist in both tables, and a jobs column left out here is lost once the row
// is deleted.
constexpr const char* kColumns[] = {
    "id",          "queue",       "task_name", "payload",    "status",   "priority",         "created_at",
    "scheduled_at", "started_at", "completed_at", "retry_count", "max_retries", "result",     "error",
    "timeout_ms",  "unique_key",  "progress",  "metadata",   "notes",    "cancel_requested", "expires_at",
    "result_ttl_ms", "namespace", "enqueued_by",
};

// Ends at the comparison so that the bind marker can be appended directly. The cutoff itself is
// excluded: a job completed exactly at cutoff_ms stays.
constexpr const char* kFinished = "status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < ";

// The shared upsert text; `marker` is the cutoff's bind marker and `excluded` the name of the
// proposed row in the conflict update.
std::string upsert_text(const char* marker, const char* excluded) {
  std::string cols;
  std::string updates;
  for (const char* c : kColumns) {
    if (!cols.empty()) cols += ", ";
    cols += c;
    // The id is the conflict key and already equal in both rows; the other columns become pairs
    // such as "queue = excluded.queue".
    if (std::string_view(c) == "id") continue;
    if (!updates.empty()) updates += ", ";
    updates += fmt::format("{} = {}.{}", c, excluded, c);
  }
  return fmt::format(
      "INSERT INTO archived_jobs ({0}) SELECT {0} FROM jobs WHERE {1}{2} ON CONFLICT (id) DO UPDATE SET {3}", cols,
      kFinished, marker, updates);
}

}  // namespace

Result<uint64_t> archive_finished_jobs_sqlite(sql::SqliteConnection& conn, int64_t cutoff_ms) {
  static const std::string kInsert = upsert_text("?1", "excluded");
  static const std::string kDelete = fmt::format("DELETE FROM jobs WHERE {}?1", kFinished);
  const sql::BindValue cutoff = sql::BindValue::i64(cutoff_ms);

  KORVEL_ASSIGN_OR_RETURN(sql::SqliteTransaction txn, sql::SqliteTransaction::begin(conn));
  // Gathers the steps in a lambda so that an error from any of them arrives at the single abort
  // below instead of leaving the function directly.
  auto body = [&]() -> Result<uint64_t> {
    KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement insert, conn.prepare_cached(kInsert));
    KORVEL_TRY(insert.bind(1, cutoff));
    KORVEL_ASSIGN_OR_RETURN(int64_t moved, insert.run());
    KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement del, conn.prepare_cached(kDelete));
    KORVEL_TRY(del.bind(1, cutoff));
    KORVEL_TRY(del.run());
    return static_cast<uint64_t>(moved);
  };
  Result<uint64_t> moved = body();
  if (!moved.ok()) return txn.abort(std::move(moved).error());
  KORVEL_TRY(txn.commit());
  return moved;
}

Result<uint64_t> archive_finished_jobs_postgres(sql::PgConnection& conn, int64_t cutoff_ms) {
  static const std::string kInsert = upsert_text("$1", "EXCLUDED");
  static const std::string kDelete = fmt::format("DELETE FROM jobs WHERE {}$1", kFinished);
  const sql::BindValue cutoff[] = {sql::BindValue::i64(cutoff_ms)};

  KORVEL_ASSIGN_OR_RETURN(sql::PgTransaction txn, sql::PgTransaction::begin(conn));
  auto body = [&]() -> Result<uint64_t> {
    KORVEL_ASSIGN_OR_RETURN(sql::PgResult inserted, conn.query(kInsert, cutoff));
    KORVEL_TRY(conn.query(kDelete, cutoff));
    // PostgreSQL counts rows inserted and rows updated on conflict alike, so replacing an archived
    // row still counts as a move.
    return inserted.affected_rows();
  };
  Result<uint64_t> moved = body();
  if (!moved.ok()) return txn.abort(std::move(moved).error());
  KORVEL_TRY(txn.commit());
  return moved;
}

}  // namespace korvel::migrations
