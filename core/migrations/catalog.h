// The core migrations, one source file each (m<name>.cc), and the up steps that other code names.
#pragma once

#include <memory>
#include <vector>

#include "core/migrations/migration.h"
#include "core/migrations/render.h"

namespace korvel::migrations {

// "0001_initial": the 17 core tables, the 36 column additions that bring older tables up to the
// same columns, the 26 indexes, the backfill of jobs.has_deps and the removal of job_payloads.
void initial_tables(sql::Dialect dialect, std::vector<MigrationStatement>& out);
void initial_added_columns(sql::Dialect dialect, std::vector<MigrationStatement>& out);
void initial_indexes(sql::Dialect dialect, std::vector<MigrationStatement>& out);
// "id" IN (SELECT "job_id" FROM "job_dependencies"): the job has at least one dependency row.
Expr has_dependencies_expr();
std::vector<MigrationStatement> up_0001_initial(sql::Dialect dialect);
std::vector<MigrationStatement> up_0004_postgres_tuning(sql::Dialect dialect);
std::vector<MigrationStatement> up_0022_audit_log(sql::Dialect dialect);

std::unique_ptr<Migration> make_m0001_initial();
std::unique_ptr<Migration> make_m0002_scaling_indexes();
std::unique_ptr<Migration> make_m0003_retention_indexes();
std::unique_ptr<Migration> make_m0004_postgres_tuning();
std::unique_ptr<Migration> make_m0005_topic_messages();
std::unique_ptr<Migration> make_m0006_topics();
std::unique_ptr<Migration> make_m0007_topic_deliveries();
std::unique_ptr<Migration> make_m0008_observability_namespace();
std::unique_ptr<Migration> make_m0009_worker_sdk();
std::unique_ptr<Migration> make_m0010_debounce();
std::unique_ptr<Migration> make_m0011_dlq_shed();
std::unique_ptr<Migration> make_m0012_worker_registry_fingerprint();
std::unique_ptr<Migration> make_m0013_job_steps();
std::unique_ptr<Migration> make_m0014_dead_letter_origin();
std::unique_ptr<Migration> make_m0015_dead_letter_job_metadata();
std::unique_ptr<Migration> make_m0016_claim_epoch();
std::unique_ptr<Migration> make_m0017_unique_key_namespace();
std::unique_ptr<Migration> make_m0018_periodic_task_namespace();
std::unique_ptr<Migration> make_m0019_claim_settle_deadline();
std::unique_ptr<Migration> make_m0020_queue_state_namespace();
std::unique_ptr<Migration> make_m0021_worker_namespace();
std::unique_ptr<Migration> make_m0022_audit_log();
std::unique_ptr<Migration> make_m0023_jobs_namespace_status();
std::unique_ptr<Migration> make_m0024_namespace_row_trim();
std::unique_ptr<Migration> make_m0025_job_enqueued_by();
std::unique_ptr<Migration> make_m0026_audit_principal_kind();
std::unique_ptr<Migration> make_m0027_audit_access();
std::unique_ptr<Migration> make_m0028_jobs_task_claim();
std::unique_ptr<Migration> make_m0029_jobs_ready_claims();
std::unique_ptr<Migration> make_m0030_jobs_task_index_without_id();
std::unique_ptr<Migration> make_m0031_topic_heads();
std::unique_ptr<Migration> make_m0032_jobs_task_index_with_id();

// Shorthands shared by the migration files.
MigrationStatement plain_index(std::string name, std::string table, std::vector<std::string> columns,
                               sql::Dialect dialect, std::optional<Expr> condition = std::nullopt);

}  // namespace korvel::migrations
