// Deleting dead letters in batches: by age and down to a namespace's row quota (the retention
// batches by window and by result TTL are purge_batch.h's).
#include <algorithm>
#include <functional>
#include <utility>

#include "core/sql/statements/dead_letters_history.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sqlite/dead_letters.h"
#include "core/storage/sqlite/statement_exec.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kSqlite = sql::Dialect::Sqlite;
constexpr int64_t kBatchRows = purge::kBatchRows;

// One batch: the ids the select finds, then their DELETE, in one immediate transaction.
Result<uint64_t> delete_selected(sql::SqlitePool& pool, const std::function<Result<sql::Statement>()>& select_ids) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  return exec::immediate(*conn, [&](sql::SqliteConnection& c) -> Result<uint64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, exec::texts(c, select_ids()));
    // Nothing matched, so the delete is skipped and zero is reported.
    if (ids.empty()) return uint64_t{0};
    KORVEL_ASSIGN_OR_RETURN(int64_t removed, exec::run(c, sql::delete_from_dead_letter_by_ids(kSqlite, std::move(ids))));
    return static_cast<uint64_t>(removed);
  });
}

// Adapts a batch result to the signed row count that purge_in_batches expects from its callback;
// an error passes through unchanged.
Result<int64_t> as_rows(Result<uint64_t> n) {
  if (!n.ok()) return std::move(n).error();
  return static_cast<int64_t>(*n);
}

// The way back from the signed total. The clamp keeps a negative value from turning into a huge
// unsigned one: -1 becomes 0.
Result<uint64_t> as_count(Result<int64_t> n) {
  if (!n.ok()) return std::move(n).error();
  return static_cast<uint64_t>(std::max<int64_t>(*n, 0));
}

}  // namespace

Result<uint64_t> purge_dead_batch(sql::SqlitePool& pool, int64_t cutoff, const std::optional<std::string>& ns) {
  return delete_selected(pool, [&] { return sql::select_dead_letter_ids_failed_before(kSqlite, cutoff, ns, kBatchRows); });
}

Result<uint64_t> trim_dead_batch(sql::SqlitePool& pool, const std::optional<std::string>& ns, int64_t batch_size) {
  return delete_selected(pool,
                         [&] { return sql::select_dead_letter_ids_oldest_in_namespace(kSqlite, ns, batch_size); });
}

Result<uint64_t> purge_dead(sql::SqlitePool& pool, int64_t cutoff, const std::optional<std::string>& ns) {
  // The size offered by the loop is ignored, because purge_dead_batch always selects with
  // kBatchRows.
  return as_count(purge::purge_in_batches(std::nullopt, [&](int64_t) { return as_rows(purge_dead_batch(pool, cutoff, ns)); }));
}

Result<uint64_t> trim_dead_over(sql::SqlitePool& pool, const std::optional<std::string>& ns, int64_t max_rows) {
  int64_t count = 0;
  {
    // The inner scope gives the connection back before trimming starts, since each batch checks
    // out its own. Otherwise this call would hold two at once.
    KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
    KORVEL_ASSIGN_OR_RETURN(count, exec::count(*conn, sql::select_dead_letter_count_in_namespace(kSqlite, ns)));
  }
  // A negative quota counts as zero, which makes every counted row excess. With 1200 rows and
  // max_rows = 1000 the excess is 200; with 900 rows it is -100 and nothing is deleted.
  const int64_t excess = count - std::max<int64_t>(max_rows, 0);
  if (excess <= 0) return uint64_t{0};
  // The excess is the total for the whole run, and each batch takes the size it is given, so the
  // last one need not be a full batch.
  return as_count(
      purge::purge_in_batches(excess, [&](int64_t size) { return as_rows(trim_dead_batch(pool, ns, size)); }));
}

}  // namespace korvel::sqlite
