// Statements over the coordination tables `workers`, `circuit_breakers`, `rate_limits` and
// `queue_state`: whole-row writes, the status, heartbeat and pause updates, the deletes and the
// reads, plus the row readers of a worker and of a stored circuit breaker.
//
// Whole-row writes differ per dialect: SQLite replaces the row ("REPLACE INTO"), PostgreSQL
// upserts on the key column. Both leave the row exactly as the record says: a PostgreSQL conflict
// update assigns every column, an absent optional value as NULL, which is what the SQLite
// replacement stores too. Those functions exist for their one dialect and take none.
//
// Namespace scope: the queue_state statements and the worker drain test the caller's namespace
// ("namespace" = $k), or "namespace" IS NULL for a caller without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/circuit_breaker.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

class Row;

class SqliteStatement;
class PgResult;

namespace schema::workers {
inline constexpr Table table{"workers"};
inline constexpr Column worker_id{table, "worker_id"};
inline constexpr Column last_heartbeat{table, "last_heartbeat"};
inline constexpr Column queues{table, "queues"};
inline constexpr Column status{table, "status"};
inline constexpr Column tags{table, "tags"};
inline constexpr Column resources{table, "resources"};
inline constexpr Column resource_health{table, "resource_health"};
inline constexpr Column threads{table, "threads"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column hostname{table, "hostname"};
inline constexpr Column pid{table, "pid"};
inline constexpr Column pool_type{table, "pool_type"};
inline constexpr Column sdk{table, "sdk"};
inline constexpr Column sdk_version{table, "sdk_version"};
inline constexpr Column registry_fingerprint{table, "registry_fingerprint"};
inline constexpr Column ns{table, "namespace"};
}  // namespace schema::workers

namespace schema::circuit_breakers {
inline constexpr Table table{"circuit_breakers"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column state{table, "state"};
inline constexpr Column failure_count{table, "failure_count"};
inline constexpr Column last_failure_at{table, "last_failure_at"};
inline constexpr Column opened_at{table, "opened_at"};
inline constexpr Column half_open_at{table, "half_open_at"};
inline constexpr Column threshold{table, "threshold"};
inline constexpr Column window_ms{table, "window_ms"};
inline constexpr Column cooldown_ms{table, "cooldown_ms"};
inline constexpr Column half_open_max_probes{table, "half_open_max_probes"};
inline constexpr Column half_open_success_rate{table, "half_open_success_rate"};
inline constexpr Column half_open_probe_count{table, "half_open_probe_count"};
inline constexpr Column half_open_success_count{table, "half_open_success_count"};
inline constexpr Column half_open_failure_count{table, "half_open_failure_count"};
}  // namespace schema::circuit_breakers

namespace schema::rate_limits {
inline constexpr Table table{"rate_limits"};
inline constexpr Column key{table, "key"};
inline constexpr Column tokens{table, "tokens"};
inline constexpr Column max_tokens{table, "max_tokens"};
inline constexpr Column refill_rate{table, "refill_rate"};
inline constexpr Column last_refill{table, "last_refill"};
}  // namespace schema::rate_limits

namespace schema::queue_state {
inline constexpr Table table{"queue_state"};
inline constexpr Column queue_name{table, "queue_name"};
inline constexpr Column paused{table, "paused"};
inline constexpr Column paused_at{table, "paused_at"};
inline constexpr Column ns{table, "namespace"};
}  // namespace schema::queue_state

// ---- workers --------------------------------------------------------------------------------

// One worker registration, in the column order of `workers`. The text columns (queues, tags,
// resources, resource_health) are the worker runtime's encodings, stored as given.
struct WorkerRow {
  std::string worker_id;
  int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;

  bool operator==(const WorkerRow&) const = default;
};

// The 16 qualified columns of a workers row, in table order.
const std::vector<Expr>& workers_columns();

// PostgreSQL: INSERT INTO "workers" (16 columns) VALUES (...) ON CONFLICT ("worker_id") DO UPDATE
// SET all 16 columns again ($17..$n, absent values NULL); absent values are DEFAULT in VALUES.
Result<Statement> upsert_workers(const WorkerRow& row);
// SQLite: REPLACE INTO `workers` with the present columns.
Result<Statement> replace_into_workers(const WorkerRow& row);

// UPDATE "workers" SET "status" = $1 WHERE ("workers"."worker_id" = $2).
Result<Statement> update_workers_set_status(Dialect d, std::string status, std::string worker_id);
// The drain request: ... WHERE (("workers"."worker_id" = $2) AND ("workers"."namespace" = $3)),
// "namespace" IS NULL without a namespace.
Result<Statement> update_workers_set_status_filtered(Dialect d, std::string status, std::string worker_id,
                                                     std::optional<std::string> ns);
// UPDATE "workers" SET "last_heartbeat" = $1, "resource_health" = $2 WHERE (worker_id = $3); the
// health is bound NULL when absent.
Result<Statement> update_workers_set_last_heartbeat_resource_health(Dialect d, int64_t last_heartbeat,
                                                                    std::optional<std::string> resource_health,
                                                                    std::string worker_id);

// DELETE FROM "workers" WHERE ("workers"."worker_id" = $1).
Result<Statement> delete_from_workers_by_worker_id(Dialect d, std::string worker_id);
// The reaper: DELETE ... WHERE (("workers"."worker_id" = ANY($1)) AND ("workers"."last_heartbeat"
// < $2)); SQLite one "?" per id. Callers send it only with at least one id.
Result<Statement> delete_from_workers_by_worker_id_last_heartbeat(Dialect d, std::vector<std::string> worker_ids,
                                                                  int64_t threshold);

// The listing: the 16 columns of the caller's namespace (IS NULL without one), no order.
Result<Statement> select_workers_by_filter(Dialect d, std::optional<std::string> ns);
// SELECT "workers"."status" ... WHERE ("workers"."worker_id" = $1) LIMIT $2 (bound 1).
Result<Statement> select_workers_status_by_worker_id(Dialect d, std::string worker_id);
// Ids of workers whose last heartbeat is before / at or after `cutoff` (dead / live).
Result<Statement> select_workers_worker_id_by_last_heartbeat_before(Dialect d, int64_t cutoff);
Result<Statement> select_workers_worker_id_by_last_heartbeat_at_or_after(Dialect d, int64_t cutoff);

// A row of `workers_columns()`.
Result<WorkerRow> read_worker_row(const SqliteStatement& row);
Result<WorkerRow> read_worker_row(const Row& row);
Result<WorkerRow> read_worker_row(const PgResult& rows, int row);

// ---- circuit_breakers -----------------------------------------------------------------------

// The 14 qualified columns of a breaker row, in `CircuitBreakerState` field order.
const std::vector<Expr>& circuit_breakers_columns();

// PostgreSQL: INSERT ... ON CONFLICT ("task_name") DO UPDATE SET all 14 columns (absent times
// NULL, so a save never keeps a stale opened_at); absent times are DEFAULT in VALUES.
Result<Statement> upsert_circuit_breakers(const CircuitBreakerState& state);
// SQLite: REPLACE INTO `circuit_breakers` with the present columns.
Result<Statement> replace_into_circuit_breakers(const CircuitBreakerState& state);

Result<Statement> select_circuit_breakers_rows_all(Dialect d);
// ... WHERE ("circuit_breakers"."task_name" = $1) LIMIT $2 (bound 1).
Result<Statement> select_circuit_breakers_rows_by_task_name(Dialect d, std::string task_name);

// A row of `circuit_breakers_columns()`. The stored state integer is kept as it is.
Result<CircuitBreakerState> read_circuit_breaker(const SqliteStatement& row);
Result<CircuitBreakerState> read_circuit_breaker(const Row& row);
Result<CircuitBreakerState> read_circuit_breaker(const PgResult& rows, int row);

// ---- rate_limits ----------------------------------------------------------------------------

struct RateLimitRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  int64_t last_refill = 0;
};

// PostgreSQL: INSERT ... VALUES ($1..$5) ON CONFLICT ("key") DO UPDATE SET the five again ($6..$10).
Result<Statement> upsert_rate_limits(const RateLimitRow& row);
// SQLite: REPLACE INTO `rate_limits` (5 columns) VALUES (?, ?, ?, ?, ?).
Result<Statement> replace_into_rate_limits(const RateLimitRow& row);
// SQLite: the bucket by key, LIMIT ? (bound 1). PostgreSQL reads and locks buckets with a text of
// its own.
Result<Statement> select_rate_limits_rows_by_key(std::string key);

// ---- queue_state ----------------------------------------------------------------------------

// UPDATE "queue_state" SET "paused" = $1, "paused_at" = $2 WHERE ((scope) AND ("queue_name" = $k)).
Result<Statement> update_queue_state_set_paused_paused_at(Dialect d, bool paused, int64_t paused_at,
                                                          std::optional<std::string> ns, std::string queue_name);
// INSERT INTO "queue_state" ("queue_name", "paused", "paused_at", "namespace") VALUES (...); the
// namespace is DEFAULT / left out without one.
Result<Statement> insert_into_queue_state(Dialect d, std::string queue_name, bool paused, int64_t paused_at,
                                          std::optional<std::string> ns);
// DELETE FROM "queue_state" WHERE ((scope) AND ("queue_state"."queue_name" = $k)).
Result<Statement> delete_from_queue_state_by_queue_name(Dialect d, std::optional<std::string> ns,
                                                        std::string queue_name);
// SELECT "queue_state"."queue_name" ... WHERE ((scope) AND ("queue_state"."paused" = $k)), paused
// bound true.
Result<Statement> select_queue_state_queue_name_by_paused(Dialect d, std::optional<std::string> ns);

std::vector<StatementSample> workers_control_samples();

}  // namespace korvel::sql
