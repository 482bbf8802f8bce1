/*
 * Builds the first migration: statements that create the base tables, add columns that an already
 * existing table may lack, create the indexes, backfill jobs.has_deps and drop job_payloads. The
 * column lists are functions, so same_as() can give an added column the definition its table is
 * created with. up_0001_initial() passes one vector through initial_tables(),
 * initial_added_columns() and initial_indexes(), which append to it in the order the statements
 * have to run. Initial wraps that list as a Migration.
 */
#include <string>
#include <utility>
#include <vector>

#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

constexpr SqlType kText = SqlType::Text;
constexpr SqlType kBlob = SqlType::Blob;
constexpr SqlType kInt = SqlType::Integer;
constexpr SqlType kBig = SqlType::BigInteger;
constexpr SqlType kDouble = SqlType::Double;
constexpr SqlType kBool = SqlType::Boolean;

// NOT NULL is spelled out beside the key because SQLite lets a text primary key hold NULL unless
// the column forbids it.
ColumnDefinition id_key(std::string name = "id") { return column(std::move(name), kText).not_null().key(); }
ColumnDefinition req(std::string name, SqlType type) { return column(std::move(name), type).not_null(); }
ColumnDefinition opt(std::string name, SqlType type) { return column(std::move(name), type); }
// A default lets a NOT NULL column be added to a table that already has rows; the plain req() form
// suits only columns present from the table's creation.
ColumnDefinition req_def(std::string name, SqlType type, Literal value) {
  return column(std::move(name), type).not_null().default_to(std::move(value));
}
// The std::string is built explicitly because a bare const char* converts to bool more readily
// than to a string class.
Literal text(const char* s) { return std::string(s); }
// Taking int64_t widens an int such as 0 before it becomes a Literal, so the integer case is
// chosen rather than bool or double.
Literal num(int64_t v) { return v; }

// These are the columns jobs is created with, not its full set: namespace, topic and
// subscription_name are added by initial_added_columns(). Times and durations are 64-bit integers,
// and the timeout_ms default of 300000 is five minutes. Columns without a default and marked
// required, such as scheduled_at, must be supplied by each insert.
std::vector<ColumnDefinition> jobs_columns() {
  return {
      id_key(),
      req_def("queue", kText, text("default")),
      req("task_name", kText),
      req("payload", kBlob),
      req_def("status", kInt, num(0)),
      req_def("priority", kInt, num(0)),
      req("created_at", kBig),
      req("scheduled_at", kBig),
      opt("started_at", kBig),
      opt("completed_at", kBig),
      req_def("retry_count", kInt, num(0)),
      req_def("max_retries", kInt, num(3)),
      opt("result", kBlob),
      opt("error", kText),
      req_def("timeout_ms", kBig, num(300000)),
      opt("unique_key", kText),
      opt("progress", kInt),
      opt("metadata", kText),
      opt("notes", kText),
      req_def("cancel_requested", kInt, num(0)),
      opt("expires_at", kBig),
      opt("result_ttl_ms", kBig),
      req_def("has_deps", kBool, false),
  };
}

// Copies the jobs columns and removes the last one by position, not by name. A column appended
// after has_deps in jobs_columns() would be removed here in its place, so has_deps has to stay
// last.
std::vector<ColumnDefinition> archived_jobs_columns() {
  std::vector<ColumnDefinition> cols = jobs_columns();
  cols.pop_back();  // has_deps stays with live jobs
  return cols;
}

// The row has its own id and keeps the job's id in original_job_id. retry_count has no default
// here, unlike in jobs, so an insert must state it. priority, max_retries and timeout_ms do have
// defaults, which initial_added_columns() relies on when it adds them to a table with rows.
std::vector<ColumnDefinition> dead_letter_columns() {
  return {
      id_key(),
      req("original_job_id", kText),
      req("queue", kText),
      req("task_name", kText),
      req("payload", kBlob),
      opt("error", kText),
      req("retry_count", kInt),
      req("failed_at", kBig),
      opt("metadata", kText),
      opt("notes", kText),
      req_def("priority", kInt, num(0)),
      req_def("max_retries", kInt, num(3)),
      req_def("timeout_ms", kBig, num(300000)),
      opt("result_ttl_ms", kBig),
  };
}

// Keyed by task_name, so a task has at most one breaker row. The defaults are one minute for
// window_ms and five minutes for cooldown_ms. The half_open_ columns that are NOT NULL all carry
// defaults because they are also added to existing tables.
std::vector<ColumnDefinition> circuit_breakers_columns() {
  return {
      id_key("task_name"),
      req_def("state", kInt, num(0)),
      req_def("failure_count", kInt, num(0)),
      opt("last_failure_at", kBig),
      opt("opened_at", kBig),
      opt("half_open_at", kBig),
      req_def("threshold", kInt, num(5)),
      req_def("window_ms", kBig, num(60000)),
      req_def("cooldown_ms", kBig, num(300000)),
      req_def("half_open_max_probes", kInt, num(5)),
      req_def("half_open_success_rate", kDouble, 0.8),
      req_def("half_open_probe_count", kInt, num(0)),
      req_def("half_open_success_count", kInt, num(0)),
      req_def("half_open_failure_count", kInt, num(0)),
  };
}

// No single column is the key; initial_table_definitions() declares the pair of topic and
// subscription_name instead. priority, max_retries and timeout_ms are nullable here, so an unset
// value stays distinct from an explicit 0.
std::vector<ColumnDefinition> topic_subscriptions_columns() {
  return {
      req("topic", kText),
      req("subscription_name", kText),
      req("task_name", kText),
      req_def("queue", kText, text("default")),
      req_def("active", kBool, true),
      req_def("durable", kBool, true),
      opt("owner_worker_id", kText),
      req("created_at", kBig),
      opt("priority", kInt),
      opt("max_retries", kInt),
      opt("timeout_ms", kBig),
  };
}

// References such as job_errors.job_id are plain text columns with no foreign key, so the tables
// can be created in any order. It also means that deleting a job does not make the database delete
// the rows that refer to it.
std::vector<TableDefinition> initial_table_definitions() {
  std::vector<TableDefinition> t;
  t.push_back({"jobs", true, jobs_columns(), {}});
  t.push_back({"dead_letter", true, dead_letter_columns(), {}});
  t.push_back({"rate_limits",
               true,
               {id_key("key"), req("tokens", kDouble), req("max_tokens", kDouble), req("refill_rate", kDouble),
                req("last_refill", kBig)},
               {}});
  t.push_back({"periodic_tasks",
               true,
               {id_key("name"), req("task_name", kText), req("cron_expr", kText), opt("args", kBlob),
                opt("kwargs", kBlob), req_def("queue", kText, text("default")), req_def("enabled", kBool, true),
                opt("last_run", kBig), req("next_run", kBig)},
               {}});
  t.push_back({"job_errors",
               true,
               {id_key(), req("job_id", kText), req("attempt", kInt), req("error", kText), req("failed_at", kBig)},
               {}});
  // One row stands for one dependency, so a job waiting on three others has three rows. The key is
  // the row's own id, which leaves the pair of job ids free to repeat.
  t.push_back({"job_dependencies", true, {id_key(), req("job_id", kText), req("depends_on_job_id", kText)}, {}});
  t.push_back({"task_metrics",
               true,
               {id_key(), req("task_name", kText), req("job_id", kText), req("wall_time_ns", kBig),
                req_def("memory_bytes", kBig, num(0)), req_def("succeeded", kBool, true), req("recorded_at", kBig)},
               {}});
  t.push_back({"replay_history",
               true,
               {id_key(), req("original_job_id", kText), req("replay_job_id", kText), req("replayed_at", kBig),
                opt("original_result", kBlob), opt("replay_result", kBlob), opt("original_error", kText),
                opt("replay_error", kText)},
               {}});
  t.push_back({"task_logs",
               true,
               {id_key(), req("job_id", kText), req("task_name", kText), req_def("level", kText, text("info")),
                req("message", kText), opt("extra", kText), req("logged_at", kBig)},
               {}});
  t.push_back({"circuit_breakers", true, circuit_breakers_columns(), {}});
  // Only the columns from the table's creation are listed; threads, hostname, pid and others
  // follow as additions.
  t.push_back({"workers",
               true,
               {id_key("worker_id"), req("last_heartbeat", kBig), req_def("queues", kText, text("default")),
                req_def("status", kText, text("active"))},
               {}});
  t.push_back({"queue_state",
               true,
               {id_key("queue_name"), req_def("paused", kBool, false), opt("paused_at", kBig)},
               {}});
  t.push_back({"archived_jobs", true, archived_jobs_columns(), {}});
  t.push_back({"distributed_locks",
               true,
               {id_key("lock_name"), req("owner_id", kText), req("acquired_at", kBig), req("expires_at", kBig)},
               {}});
  // With job_id as the key, a job can have only one claim row, and a second plain insert for the
  // same job fails.
  t.push_back({"execution_claims",
               true,
               {id_key("job_id"), req("worker_id", kText), req("claimed_at", kBig)},
               {}});
  t.push_back({"dashboard_settings",
               true,
               {id_key("key"), req("value", kText), req("updated_at", kBig)},
               {}});
  // The two-column key lets a subscription name recur under different topics but not twice under
  // one. Name order matters to lookups: the key's index serves a search by topic alone, not one by
  // subscription_name alone.
  t.push_back({"topic_subscriptions",
               true,
               topic_subscriptions_columns(),
               {TableKey{std::nullopt, KeyKind::PrimaryKey, {"topic", "subscription_name"}}}});
  return t;
}

// The definition a table statement gives the column, so that its addition reads the same.
ColumnDefinition same_as(const std::vector<ColumnDefinition>& table, const std::string& name) {
  for (const ColumnDefinition& c : table) {
    if (c.name == name) return c;
  }
  // A name that the table lacks gives a nullable text column instead of an error, so a misspelt
  // name in a caller goes unnoticed here.
  return opt(name, kText);
}

// Used as a partial index condition: rows with NULL in the column take no space in the index, and
// a query has to imply the same condition to use it.
Expr is_not_null(const char* col) { return Expr::is_not_null(Expr::column(col)); }

}  // namespace

// Appends to out without clearing it, as do the two functions that follow.
void initial_tables(sql::Dialect dialect, std::vector<MigrationStatement>& out) {
  for (const TableDefinition& t : initial_table_definitions()) out.push_back(create_table_sql(t, dialect));
}

// Brings tables that already exist up to the expected columns. Some of these columns, such as
// jobs.cancel_requested, are also in the create statements, so on a new database the addition
// meets a column that is already there and whatever runs the statements has to accept that.
void initial_added_columns(sql::Dialect dialect, std::vector<MigrationStatement>& out) {
  const auto jobs = jobs_columns();
  const auto dead = dead_letter_columns();
  const auto breakers = circuit_breakers_columns();
  const auto subs = topic_subscriptions_columns();
  // Every NOT NULL column in this list has a default, because rows already stored need a value for
  // it. The columns written with opt() directly, such as jobs.namespace, appear in no create
  // statement, so this list is their only source and removing an entry loses the column.
  const std::vector<std::pair<const char*, ColumnDefinition>> added = {
      {"jobs", same_as(jobs, "cancel_requested")},
      {"jobs", same_as(jobs, "expires_at")},
      {"jobs", same_as(jobs, "result_ttl_ms")},
      {"dead_letter", same_as(dead, "priority")},
      {"dead_letter", same_as(dead, "max_retries")},
      {"dead_letter", same_as(dead, "timeout_ms")},
      {"dead_letter", same_as(dead, "result_ttl_ms")},
      {"workers", opt("tags", kText)},
      {"workers", opt("resources", kText)},
      {"workers", opt("resource_health", kText)},
      {"workers", req_def("threads", kInt, num(0))},
      {"workers", opt("started_at", kBig)},
      {"workers", opt("hostname", kText)},
      {"workers", opt("pid", kInt)},
      {"workers", opt("pool_type", kText)},
      {"periodic_tasks", opt("timezone", kText)},
      {"jobs", opt("namespace", kText)},
      {"circuit_breakers", same_as(breakers, "half_open_max_probes")},
      {"circuit_breakers", same_as(breakers, "half_open_success_rate")},
      {"circuit_breakers", same_as(breakers, "half_open_probe_count")},
      {"circuit_breakers", same_as(breakers, "half_open_success_count")},
      {"circuit_breakers", same_as(breakers, "half_open_failure_count")},
      {"dead_letter", opt("namespace", kText)},
      {"archived_jobs", opt("namespace", kText)},
      {"jobs", same_as(jobs, "notes")},
      {"dead_letter", same_as(dead, "notes")},
      {"archived_jobs", same_as(jobs, "notes")},
      {"jobs", same_as(jobs, "has_deps")},
      {"dead_letter", req_def("dlq_retry_count", kInt, num(0))},
      {"topic_subscriptions", same_as(subs, "priority")},
      {"topic_subscriptions", same_as(subs, "max_retries")},
      {"topic_subscriptions", same_as(subs, "timeout_ms")},
      {"jobs", opt("topic", kText)},
      {"jobs", opt("subscription_name", kText)},
      {"dead_letter", opt("topic", kText)},
      {"dead_letter", opt("subscription_name", kText)},
  };
  for (const auto& [table, col] : added) out.push_back(add_column_sql(table, col, dialect));
}

void initial_indexes(sql::Dialect d, std::vector<MigrationStatement>& out) {
  // Column order follows a search for fixed queue and status values: within such a group the rows
  // already lie with the highest priority first and, at equal priority, the earliest scheduled_at
  // first. Moving a sorted column ahead of queue or status would break that.
  IndexDefinition dequeue{"idx_jobs_dequeue",
                          "jobs",
                          {{"queue", {}}, {"status", {}}, {"priority", SortOrder::Desc}, {"scheduled_at", {}}},
                          false,
                          true,
                          std::nullopt};
  out.push_back(create_index_sql(dequeue, d));
  out.push_back(plain_index("idx_jobs_status", "jobs", {"status"}, d));
  // Uniqueness covers only rows with a key and status 0 or 1. Two jobs with key "a" and statuses 0
  // and 1 conflict; once one of them moves to status 2 it leaves the index and "a" can be used
  // again.
  IndexDefinition unique_key{"idx_jobs_unique_key",
                             "jobs",
                             {{"unique_key", {}}},
                             true,
                             true,
                             Expr::all_of({is_not_null("unique_key"),
                                           Expr::in_list(Expr::column("status"), {num(0), num(1)})})};
  out.push_back(create_index_sql(unique_key, d));
  out.push_back(plain_index("idx_job_errors_job_id", "job_errors", {"job_id"}, d));
  out.push_back(plain_index("idx_job_deps_job_id", "job_dependencies", {"job_id"}, d));
  out.push_back(plain_index("idx_job_deps_depends_on", "job_dependencies", {"depends_on_job_id"}, d));
  out.push_back(plain_index("idx_task_metrics_task_name", "task_metrics", {"task_name"}, d));
  out.push_back(plain_index("idx_task_metrics_recorded_at", "task_metrics", {"recorded_at"}, d));
  out.push_back(plain_index("idx_replay_original", "replay_history", {"original_job_id"}, d));
  out.push_back(plain_index("idx_task_logs_job_id", "task_logs", {"job_id"}, d));
  out.push_back(plain_index("idx_task_logs_recorded", "task_logs", {"logged_at"}, d));
  out.push_back(plain_index("idx_archived_jobs_completed", "archived_jobs", {"completed_at"}, d));
  out.push_back(plain_index("idx_archived_jobs_status", "archived_jobs", {"status"}, d));
  // Leads with queue, so it does not replace the index on status alone.
  out.push_back(plain_index("idx_archived_jobs_queue_status", "archived_jobs", {"queue", "status"}, d));
  out.push_back(plain_index("idx_distributed_locks_expires", "distributed_locks", {"expires_at"}, d));
  out.push_back(plain_index("idx_execution_claims_claimed", "execution_claims", {"claimed_at"}, d));
  out.push_back(plain_index("idx_dead_letter_failed_at", "dead_letter", {"failed_at"}, d));
  out.push_back(plain_index("idx_dead_letter_task", "dead_letter", {"task_name"}, d));
  out.push_back(plain_index("idx_jobs_task_status", "jobs", {"task_name", "status"}, d));
  out.push_back(plain_index("idx_jobs_expires_at", "jobs", {"expires_at"}, d, is_not_null("expires_at")));
  // Needs jobs.namespace, which only initial_added_columns() provides; the topic and subscription
  // indexes on jobs and dead_letter depend on it in the same way.
  out.push_back(plain_index("idx_jobs_namespace", "jobs", {"namespace"}, d, is_not_null("namespace")));
  out.push_back(plain_index("idx_archived_jobs_created_at", "archived_jobs", {"created_at"}, d));
  out.push_back(plain_index("idx_archived_jobs_namespace", "archived_jobs", {"namespace"}, d));
  out.push_back(plain_index("idx_topic_subs_owner", "topic_subscriptions", {"owner_worker_id"}, d,
                            is_not_null("owner_worker_id")));
  out.push_back(plain_index("idx_jobs_subscription_status", "jobs", {"topic", "subscription_name", "status"}, d,
                            is_not_null("subscription_name")));
  out.push_back(plain_index("idx_dead_letter_subscription", "dead_letter", {"topic", "subscription_name"}, d,
                            is_not_null("subscription_name")));
}

// True for a job whose id occurs as job_id in job_dependencies, that is, one that waits on
// another; being waited on does not count. The backfill uses it both as the new value and as the
// test for a stale one.
Expr has_dependencies_expr() { return Expr::in_select(Expr::column("id"), "job_id", "job_dependencies"); }

// Indexes come after the added columns because several of them cover such columns, and the
// backfill needs both has_deps and job_dependencies in place.
std::vector<MigrationStatement> up_0001_initial(sql::Dialect dialect) {
  std::vector<MigrationStatement> out;
  initial_tables(dialect, out);
  initial_added_columns(dialect, out);
  initial_indexes(dialect, out);

  UpdateStatement backfill;
  backfill.table = "jobs";
  backfill.assignments.emplace_back("has_deps", has_dependencies_expr());
  // Touches only status 0 rows whose flag is wrong. A job with has_deps false and one dependency
  // row compares false <> true and is set to true; a job without any compares false <> false and
  // is not written. Running it again therefore changes nothing.
  backfill.condition = Expr::all_of({column_equals("status", num(0)),
                                     Expr::compare(Expr::column("has_deps"), "<>", has_dependencies_expr())});
  out.push_back(update_sql(backfill, dialect));
  // initial_table_definitions() creates no such table, so a new database has nothing to drop here.
  out.push_back(drop_table_sql("job_payloads", dialect));
  return out;
}

namespace {

class Initial final : public Migration {
 public:
  std::string_view name() const override { return "0001_initial"; }
  std::vector<MigrationStatement> up(sql::Dialect dialect) const override { return up_0001_initial(dialect); }
};

}  // namespace

// Initial is local to this translation unit, so other code obtains it through this factory and
// owns the result.
std::unique_ptr<Migration> make_m0001_initial() { return std::make_unique<Initial>(); }

}  // namespace korvel::migrations
