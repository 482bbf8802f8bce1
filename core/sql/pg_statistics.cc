/*
 * Decides whether a table needs ANALYZE and runs it. One catalog query reads the size at the last
 * count, the size now and whether column statistics exist; the present row count is then estimated
 * from pages or counted up to a limit, and `statistics_out_of_step` judges the two.
 */
#include "core/sql/pg_statistics.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/sql/identifier.h"

namespace korvel::sql {
namespace {

// The table's rows and pages at its last count (VACUUM or ANALYZE; -1 rows when never counted),
// its pages now, and whether the planner holds column statistics for it.
constexpr std::string_view kKnown =
    "SELECT c.reltuples::float8, c.relpages::int8, "
    "pg_relation_size(c.oid) / current_setting('block_size')::int8, "
    "EXISTS (SELECT 1 FROM pg_stats s WHERE s.schemaname = n.nspname AND s.tablename = c.relname) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass($1)";

}  // namespace

Result<bool> refresh_planner_statistics(PgConnection& conn, std::string_view table) {
  const std::string name = quote_identifier(table);
  const BindValue named[] = {BindValue::text(name)};
  KORVEL_ASSIGN_OR_RETURN(PgResult known, conn.query(kKnown, named));
  // `to_regclass` gives NULL for a missing table, which matches no row.
  if (known.rows() == 0) return false;
  KORVEL_ASSIGN_OR_RETURN(double counted_rows, known.read_double(0, 0));
  KORVEL_ASSIGN_OR_RETURN(int64_t counted_pages, known.read_i64(0, 1));
  KORVEL_ASSIGN_OR_RETURN(int64_t pages, known.read_i64(0, 2));
  KORVEL_ASSIGN_OR_RETURN(bool has_statistics, known.read_bool(0, 3));
  std::optional<int64_t> analyzed;
  if (has_statistics && counted_rows >= 0) analyzed = std::llround(counted_rows);
  int64_t rows = 0;
  if (analyzed && *analyzed >= kStatisticsMinRows && counted_pages > 0) {
    // 2000 rows counted on 20 pages, with 100 pages now, gives 10000; that exceeds 4 * 2000, so
    // ANALYZE runs.
    rows = std::llround(counted_rows / static_cast<double>(counted_pages) * static_cast<double>(pages));
  } else {
    // Counting stops at the first number that settles the answer: 1000 without statistics, 2001
    // when they were taken at 500 rows, as 2001 is just over four times 500.
    const int64_t decides = std::max(kStatisticsMinRows, analyzed ? *analyzed * 4 + 1 : 0);
    const BindValue bound[] = {BindValue::i64(decides)};
    KORVEL_ASSIGN_OR_RETURN(PgResult count,
                            conn.query("SELECT count(*) FROM (SELECT 1 FROM " + name + " LIMIT $1) AS \"rows\"", bound));
    KORVEL_ASSIGN_OR_RETURN(rows, count.read_i64(0, 0));
  }
  if (!statistics_out_of_step(rows, analyzed)) return false;
  KORVEL_TRY(conn.execute("ANALYZE (SKIP_LOCKED) " + name));
  return true;
}

}  // namespace korvel::sql
