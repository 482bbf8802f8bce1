// The workflow store's schema: five migrations of their own, recorded in
// "workflow_schema_migrations" apart from the core schema's record table.
#pragma once

#include <string_view>

#include "core/migrations/migration.h"

namespace korvel::migrations {

inline constexpr std::string_view kWorkflowRecordTable = "workflow_schema_migrations";

// "0001_workflow_initial" (the three tables, seven indexes, the four compensation columns),
// "0002_workflow_indexes", "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data" and
// "0005_workflow_run_trace_context", a fresh list on every call. Every statement is idempotent
// against tables an earlier, unrecorded install left behind.
MigrationList workflow_all();

}  // namespace korvel::migrations
