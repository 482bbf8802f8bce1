// The statements over the `jobs` table, one family:
//
//   jobs_columns.h  table and column names, the select lists and column tuples
//   jobs_filters.h  predicates, compositions, orderings and the listing filters
//   jobs_write.h    the new-job INSERT, the UPDATEs and the DELETE
//   jobs_read.h     the SELECTs: claims, lookups, batches, counts, statistics, listings
//   job_row.h       a selected row back into a `Job`
//
// Every function renders for the given dialect and returns the text with its bound values; the
// storage operations run them. Status values are bound as 32-bit `JobStatus` codes.
#pragma once

#include <vector>

#include "core/sql/statements/job_row.h"
#include "core/sql/statements/jobs_columns.h"
#include "core/sql/statements/jobs_filters.h"
#include "core/sql/statements/jobs_read.h"
#include "core/sql/statements/jobs_write.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

// Every statement of the family with representative values, for the prepare-everything test.
std::vector<StatementSample> jobs_samples();

}  // namespace korvel::sql
