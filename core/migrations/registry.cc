/*
 * Lists the core migrations in the order they must run and gives them plain_index, a shorthand for
 * indexes whose columns carry no sort direction. The order matters because later entries build on
 * tables, columns and indexes that earlier ones made.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {

MigrationList all() {
  MigrationList list;
  list.reserve(28);
  // unique_ptr cannot be copied, so the list is filled by push_back instead of a braced
  // initializer.
  list.push_back(make_m0001_initial());
  list.push_back(make_m0002_scaling_indexes());
  list.push_back(make_m0003_retention_indexes());
  list.push_back(make_m0004_postgres_tuning());
  list.push_back(make_m0005_topic_messages());
  list.push_back(make_m0006_topics());
  list.push_back(make_m0007_topic_deliveries());
  list.push_back(make_m0008_observability_namespace());
  list.push_back(make_m0009_worker_sdk());
  list.push_back(make_m0010_debounce());
  list.push_back(make_m0011_dlq_shed());
  list.push_back(make_m0012_worker_registry_fingerprint());
  list.push_back(make_m0013_job_steps());
  list.push_back(make_m0014_dead_letter_origin());
  list.push_back(make_m0015_dead_letter_job_metadata());
  list.push_back(make_m0016_claim_epoch());
  list.push_back(make_m0017_unique_key_namespace());
  list.push_back(make_m0018_periodic_task_namespace());
  list.push_back(make_m0019_claim_settle_deadline());
  list.push_back(make_m0020_queue_state_namespace());
  list.push_back(make_m0021_worker_namespace());
  list.push_back(make_m0022_audit_log());
  list.push_back(make_m0023_jobs_namespace_status());
  list.push_back(make_m0024_namespace_row_trim());
  list.push_back(make_m0025_job_enqueued_by());
  // Alters the audit_log table that 0022 creates, as 0027 does after it.
  list.push_back(make_m0026_audit_principal_kind());
  list.push_back(make_m0027_audit_access());
  list.push_back(make_m0028_jobs_task_claim());
  // Drops idx_jobs_task_claim, which 0028 creates just before; 0030 and 0032 then each replace
  // idx_jobs_task_status in turn.
  list.push_back(make_m0029_jobs_ready_claims());
  list.push_back(make_m0030_jobs_task_index_without_id());
  list.push_back(make_m0031_topic_heads());
  list.push_back(make_m0032_jobs_task_index_with_id());
  return list;
}

MigrationStatement plain_index(std::string name, std::string table, std::vector<std::string> columns,
                               sql::Dialect dialect, std::optional<Expr> condition) {
  IndexDefinition index;
  index.name = std::move(name);
  index.table = std::move(table);
  // A null order makes create_index_sql write neither ASC nor DESC, so the database's ascending
  // default applies.
  for (std::string& c : columns) index.columns.push_back(IndexColumn{std::move(c), std::nullopt});
  index.condition = std::move(condition);
  return create_index_sql(index, dialect);
}

}  // namespace korvel::migrations
