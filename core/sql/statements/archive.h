// Statements over the `archived_jobs` table.
#pragma once

#include <string>
#include <vector>

#include "core/sql/builder/builder.h"

namespace korvel::sql {

namespace schema::archived_jobs {
inline constexpr Table table{"archived_jobs"};
inline constexpr Column id{table, "id"};
}  // namespace schema::archived_jobs

// DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1)); SQLite one "?" per id, or
// (1=0) for none. Callers pass at most `kIdChunk` ids per statement (see `chunks`).
Result<Statement> delete_from_archived_jobs_by_id(Dialect d, std::vector<std::string> ids);

}  // namespace korvel::sql
