// The engine's one error type and its result type.
//
// Every fallible engine operation returns `Result<T>`: either its value or a `CoreError`. Nothing
// inside the engine throws on ordinary failures. A `CoreError` is a closed set of kinds, each with
// its own payload and one display text (`to_string()`), which is what reaches users. Callers that
// must react to a particular failure test the kind (and, for storage errors, the database error
// kind), never the text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace korvel {

// The kind of a database error inside a storage error. Backends map their native codes (SQLite
// extended result codes, PostgreSQL SQLSTATEs) to these in exactly one place; nothing else looks at
// native codes or message texts.
enum class DbErrorKind : uint8_t {
  UniqueViolation,
  ForeignKeyViolation,
  NotNullViolation,
  CheckViolation,
  Other,
  // Another connection holds a lock this statement needs and did not let go in time (SQLite's
  // busy and locked codes, PostgreSQL's lock_not_available). The statement may succeed if run again.
  Busy,
  // The transaction cannot commit as a serial order of transactions (PostgreSQL's
  // serialization_failure; SQLite's stale WAL snapshot on upgrade to a write). Only running the
  // whole transaction again can succeed.
  SerializationFailure,
  // The database broke a deadlock by failing this transaction; run the whole transaction again.
  Deadlock,
  // A column added by ALTER TABLE exists already.
  DuplicateColumn,
  // A statement names a column the table does not have.
  UndefinedColumn,
  // The connection is gone or could not be made: the server is shutting down or starting up, or
  // the link broke. Also set on access-layer errors (`database` false) when the connection is lost.
  // The same work may succeed on a new connection.
  ConnectionLost,
};

// The SQL access layer's error, kept whole. `database` is set for errors the database reported
// (then `db_kind` classifies it); otherwise the failure happened in the access layer itself
// (connection lost, bad row decode, ...). `message` is the layer's own text.
struct SqlError {
  bool database = false;
  DbErrorKind db_kind = DbErrorKind::Other;
  std::string code;  // native code as text (SQLSTATE, or SQLite's extended code); may be empty
  std::string message;

  std::string to_string() const;
};

// The connection pool's error: timed out waiting for a connection, with the last connection error
// the pool recorded, when there was one.
struct PoolError {
  std::optional<std::string> last_error;

  std::string to_string() const;
};

// The Redis client's error; `text` is the client's text. `connection_lost` is set when the
// connection failed underneath the command (refused, reset, closed, timed out): the same work may
// succeed on a new connection. A server error reply or a reply of the wrong shape leaves it unset.
struct RedisError {
  std::string text;
  bool connection_lost = false;
  int os_error = 0;  // the system's error number of a failed connect, read or write; 0 when none

  std::string to_string() const { return text; }
};

// The JSON reader's or writer's error. `line` counts from 1; 0 means the error has no position.
struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  std::string to_string() const;
};

// Kinds in their fixed order; the value is the kind's index.
enum class ErrorKind : uint8_t {
  Storage = 0,
  Pool = 1,
  Redis = 2,
  Json = 3,
  JobNotFound = 4,
  TaskNotRegistered = 5,
  Serialization = 6,
  Worker = 7,
  Scheduler = 8,
  RateLimitExceeded = 9,
  QueueFull = 10,
  JobTimeout = 11,
  Config = 12,
  DependencyNotFound = 13,
  LockNotAcquired = 14,
  SettingConflict = 15,
  ContractFloor = 16,
  ClaimLost = 17,
  StepDivergence = 18,
  StepSequenceChanged = 19,
  StepLimitExceeded = 20,
  Permanent = 21,
  Other = 22,
};

// The five-line report of a changed step sequence; held in one separate allocation.
struct StepSequenceReport {
  std::string job_id;
  uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;

  std::string to_string() const;
};

class [[nodiscard]] CoreError {
 public:
  struct QueueFullInfo {
    std::string queue;
    int64_t pending = 0;
    int64_t max_pending = 0;
  };
  struct ContractFloorInfo {
    uint32_t required = 0;
    uint32_t speaks = 0;
  };
  struct StepDivergenceInfo {
    std::string job_id;
    int32_t position = 0;
    std::string expected;
    std::string found;
  };
  struct StepLimitInfo {
    std::string step;
    std::string limit_name;
    uint64_t value = 0;
    uint64_t limit = 0;
  };

  static CoreError storage(SqlError e) { return CoreError(ErrorKind::Storage, std::move(e)); }
  static CoreError pool(PoolError e) { return CoreError(ErrorKind::Pool, std::move(e)); }
  static CoreError redis(RedisError e) { return CoreError(ErrorKind::Redis, std::move(e)); }
  static CoreError json(JsonError e) { return CoreError(ErrorKind::Json, std::move(e)); }
  static CoreError job_not_found(std::string id) { return text(ErrorKind::JobNotFound, std::move(id)); }
  static CoreError task_not_registered(std::string name) {
    return text(ErrorKind::TaskNotRegistered, std::move(name));
  }
  static CoreError serialization(std::string m) { return text(ErrorKind::Serialization, std::move(m)); }
  static CoreError worker(std::string m) { return text(ErrorKind::Worker, std::move(m)); }
  static CoreError scheduler(std::string m) { return text(ErrorKind::Scheduler, std::move(m)); }
  static CoreError rate_limit_exceeded(std::string what) {
    return text(ErrorKind::RateLimitExceeded, std::move(what));
  }
  static CoreError queue_full(std::string queue, int64_t pending, int64_t max_pending) {
    return CoreError(ErrorKind::QueueFull, QueueFullInfo{std::move(queue), pending, max_pending});
  }
  static CoreError job_timeout(std::string id) { return text(ErrorKind::JobTimeout, std::move(id)); }
  static CoreError config(std::string m) { return text(ErrorKind::Config, std::move(m)); }
  static CoreError dependency_not_found(std::string id) {
    return text(ErrorKind::DependencyNotFound, std::move(id));
  }
  static CoreError lock_not_acquired(std::string name) {
    return text(ErrorKind::LockNotAcquired, std::move(name));
  }
  static CoreError setting_conflict(std::string key) {
    return text(ErrorKind::SettingConflict, std::move(key));
  }
  static CoreError contract_floor(uint32_t required, uint32_t speaks) {
    return CoreError(ErrorKind::ContractFloor, ContractFloorInfo{required, speaks});
  }
  static CoreError claim_lost(std::string job_id) { return text(ErrorKind::ClaimLost, std::move(job_id)); }
  static CoreError step_divergence(std::string job_id, int32_t position, std::string expected,
                                   std::string found) {
    return CoreError(ErrorKind::StepDivergence,
                     StepDivergenceInfo{std::move(job_id), position, std::move(expected), std::move(found)});
  }
  static CoreError step_sequence_changed(StepSequenceReport report) {
    return CoreError(ErrorKind::StepSequenceChanged, std::make_unique<StepSequenceReport>(std::move(report)));
  }
  static CoreError step_limit_exceeded(std::string step, std::string limit_name, uint64_t value,
                                       uint64_t limit) {
    return CoreError(ErrorKind::StepLimitExceeded,
                     StepLimitInfo{std::move(step), std::move(limit_name), value, limit});
  }
  static CoreError permanent(std::string m) { return text(ErrorKind::Permanent, std::move(m)); }
  static CoreError other(std::string m) { return text(ErrorKind::Other, std::move(m)); }

  CoreError(const CoreError& o);
  CoreError& operator=(const CoreError& o);
  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(CoreError&&) noexcept = default;

  ErrorKind kind() const { return kind_; }
  // The display text.
  std::string to_string() const;

  // Payload accessors; null when the kind carries another payload.
  const SqlError* sql() const { return std::get_if<SqlError>(&payload_); }
  const PoolError* pool_error() const { return std::get_if<PoolError>(&payload_); }
  const RedisError* redis_error() const { return std::get_if<RedisError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }
  const QueueFullInfo* queue_full_info() const { return std::get_if<QueueFullInfo>(&payload_); }
  const ContractFloorInfo* contract_floor_info() const { return std::get_if<ContractFloorInfo>(&payload_); }
  const StepDivergenceInfo* step_divergence_info() const { return std::get_if<StepDivergenceInfo>(&payload_); }
  const StepSequenceReport* step_sequence_report() const;
  const StepLimitInfo* step_limit_info() const { return std::get_if<StepLimitInfo>(&payload_); }
  // The text payload of the kinds that carry one text (job id, task name, message, ...).
  const std::string* text_payload() const { return std::get_if<std::string>(&payload_); }

  // A storage error holding a database error of the given kind.
  bool is_db_error(DbErrorKind k) const;
  // A storage error holding a unique, foreign-key, not-null or check constraint violation.
  bool is_constraint_violation() const;
  // A storage error from contention with another connection (busy or locked, serialization
  // failure, deadlock): the same work may succeed when retried; after a serialization failure or
  // a deadlock, the whole transaction must be retried.
  bool is_contention() const;
  // A storage or Redis error from a connection that broke or could not be made (database-reported
  // or not).
  bool is_connection_lost() const;
  // Storage cannot be reached now: a lost connection, or no pooled connection in time.
  bool is_unreachable() const { return kind_ == ErrorKind::Pool || is_connection_lost(); }

 private:
  using Payload = std::variant<std::string, SqlError, PoolError, RedisError, JsonError, QueueFullInfo,
                               ContractFloorInfo, StepDivergenceInfo, std::unique_ptr<StepSequenceReport>,
                               StepLimitInfo>;

  static CoreError text(ErrorKind k, std::string s) { return CoreError(k, std::move(s)); }
  CoreError(ErrorKind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  ErrorKind kind_;
  Payload payload_;
};

// The error of a thread the system would not start: "could not start <what>: <reason>".
CoreError thread_start_error(std::string_view what, const std::system_error& error);

// Which of the Python package's step errors a failure becomes at the durable-step surface.
enum class StepErrorClass : uint8_t { Superseded, Diverged, LimitExceeded, Error, Unavailable };
StepErrorClass classify_step_error(const CoreError& e);
// Whether the step error of that class tells the task to retry.
inline bool step_error_should_retry(StepErrorClass c) { return c == StepErrorClass::Unavailable; }

// Either a value or a CoreError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const CoreError& error() const& { return std::get<1>(v_); }
  CoreError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }

  const CoreError& error() const& { return *e_; }
  CoreError&& error() && { return std::move(*e_); }

 private:
  std::optional<CoreError> e_;
};

using Status = Result<void>;

}  // namespace korvel

// Propagate the error of an expression that yields a Result; bind the value otherwise.
#define KORVEL_CONCAT_INNER(a, b) a##b
#define KORVEL_CONCAT(a, b) KORVEL_CONCAT_INNER(a, b)
#define KORVEL_TRY(expr)                                                    \
  do {                                                                      \
    auto korvel_try_result_ = (expr);                                       \
    if (!korvel_try_result_.ok()) return std::move(korvel_try_result_).error(); \
  } while (0)
#define KORVEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
#define KORVEL_ASSIGN_OR_RETURN(lhs, expr) \
  KORVEL_ASSIGN_OR_RETURN_IMPL(KORVEL_CONCAT(korvel_assign_, __LINE__), lhs, expr)
