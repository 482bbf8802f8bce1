/*
 * Renders engine errors as text, copies them, and sorts them into the groups callers react to. The
 * factories pair each kind with one payload type, and to_string relies on that pairing: it picks
 * an accessor by kind and dereferences it unchecked. The predicates build on is_db_error or the
 * payload's own flags, never on message text, and classify_step_error uses them to split storage
 * errors.
 */
#include "core/error/core_error.h"

#include <fmt/format.h>

namespace korvel {

// The prefix marks errors the database itself reported; failures of the access layer show their
// message alone.
std::string SqlError::to_string() const {
  if (database) return fmt::format("error returned from database: {}", message);
  return message;
}

std::string PoolError::to_string() const {
  if (last_error) return fmt::format("timed out waiting for connection: {}", *last_error);
  return "timed out waiting for connection";
}

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string StepSequenceReport::to_string() const {
  return fmt::format(
      "step sequence changed for job {} at position {}\n"
      "  recorded: {}\n"
      "  running:  {}\n"
      "  step {} was {}, now {}\n"
      "A memoized result would answer a different question than the step asking for it. Drain or "
      "dead-letter this task's in-flight jobs before deploying a change to its step sequence.",
      job_id, position, recorded, running, position, was, now);
}

// The variant must hold something before the assignment can run, so it starts as an empty string
// and the assignment operator does the whole copy.
CoreError::CoreError(const CoreError& o) : kind_(o.kind_), payload_(std::string()) {
  *this = o;
}

CoreError& CoreError::operator=(const CoreError& o) {
  if (this == &o) return *this;
  kind_ = o.kind_;
  // The report sits behind a unique_ptr, so a copy needs its own allocation. The source must still
  // own its report: after a move the pointer is null, and neither copying nor to_string checks for
  // that.
  if (const auto* report = std::get_if<std::unique_ptr<StepSequenceReport>>(&o.payload_)) {
    payload_ = std::make_unique<StepSequenceReport>(**report);
  } else {
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The visitor is instantiated for every payload type, and assigning a unique_ptr from a
          // const reference would not compile. The guard removes that case, which the branch above
          // has already handled.
          if constexpr (!std::is_same_v<V, std::unique_ptr<StepSequenceReport>>) payload_ = v;
        },
        o.payload_);
  }
  return *this;
}

const StepSequenceReport* CoreError::step_sequence_report() const {
  const auto* p = std::get_if<std::unique_ptr<StepSequenceReport>>(&payload_);
  return p ? p->get() : nullptr;
}

std::string CoreError::to_string() const {
  // Null for kinds with a structured payload; only the cases whose factory goes through `text` may
  // dereference it.
  const std::string* t = text_payload();
  switch (kind_) {
    case ErrorKind::Storage:
      // Prefixes nest: a database error "disk full" reads "storage error: error returned from
      // database: disk full".
      return fmt::format("storage error: {}", sql()->to_string());
    case ErrorKind::Pool:
      return fmt::format("connection pool error: {}", pool_error()->to_string());
    case ErrorKind::Redis:
      return fmt::format("redis error: {}", redis_error()->to_string());
    case ErrorKind::Json:
      return fmt::format("json error: {}", json_error()->to_string());
    case ErrorKind::JobNotFound:
      return fmt::format("job not found: {}", *t);
    case ErrorKind::TaskNotRegistered:
      return fmt::format("task not registered: {}", *t);
    case ErrorKind::Serialization:
      return fmt::format("serialization error: {}", *t);
    case ErrorKind::Worker:
      return fmt::format("worker error: {}", *t);
    case ErrorKind::Scheduler:
      return fmt::format("scheduler error: {}", *t);
    case ErrorKind::RateLimitExceeded:
      return fmt::format("rate limit exceeded for: {}", *t);
    case ErrorKind::QueueFull: {
      const auto* q = queue_full_info();
      return fmt::format("queue '{}' is full: {} pending >= max_pending {}", q->queue, q->pending,
                         q->max_pending);
    }
    case ErrorKind::JobTimeout:
      return fmt::format("job timed out: {}", *t);
    case ErrorKind::Config:
      return fmt::format("config error: {}", *t);
    case ErrorKind::DependencyNotFound:
      return fmt::format("dependency not found: {}", *t);
    case ErrorKind::LockNotAcquired:
      return fmt::format("lock not acquired: {}", *t);
    case ErrorKind::SettingConflict:
      return fmt::format("setting '{}' was changed by another writer on every attempt", *t);
    case ErrorKind::ContractFloor: {
      const auto* c = contract_floor_info();
      return fmt::format(
          "storage requires contract {}, but this build speaks contract {}:          upgrade this "
          "process, or lower the floor from one that is already current",
          c->required, c->speaks);
    }
    case ErrorKind::ClaimLost:
      return fmt::format("execution claim lost for job {}", *t);
    case ErrorKind::StepDivergence: {
      const auto* d = step_divergence_info();
      return fmt::format("step divergence on job {} at position {}: expected {}, found {}", d->job_id,
                         d->position, d->expected, d->found);
    }
    case ErrorKind::StepSequenceChanged:
      return step_sequence_report()->to_string();
    case ErrorKind::StepLimitExceeded: {
      const auto* l = step_limit_info();
      return fmt::format("step '{}' exceeds the {} limit: {} > {}", l->step, l->limit_name, l->value,
                         l->limit);
    }
    case ErrorKind::Permanent:
    case ErrorKind::Other:
      return *t;
  }
  // Every enumerator returns inside the switch. Having no default there lets the compiler warn
  // when a new kind has no text.
  return *t;
}

// The `database` flag must be set as well, so an access-layer error never matches, whatever its
// `db_kind` says.
bool CoreError::is_db_error(DbErrorKind k) const {
  const SqlError* s = sql();
  return s != nullptr && s->database && s->db_kind == k;
}

bool CoreError::is_constraint_violation() const {
  return is_db_error(DbErrorKind::UniqueViolation) || is_db_error(DbErrorKind::ForeignKeyViolation) ||
         is_db_error(DbErrorKind::NotNullViolation) || is_db_error(DbErrorKind::CheckViolation);
}

// Covers SQL storage errors only; a pool timeout or a Redis error has no SqlError payload and
// gives false.
bool CoreError::is_contention() const {
  return is_db_error(DbErrorKind::Busy) || is_db_error(DbErrorKind::SerializationFailure) ||
         is_db_error(DbErrorKind::Deadlock);
}

// Does not go through is_db_error, because a lost connection may be reported by the access layer
// with `database` false, and that must count too.
bool CoreError::is_connection_lost() const {
  if (const RedisError* r = redis_error()) return r->connection_lost;
  const SqlError* s = sql();
  return s != nullptr && s->db_kind == DbErrorKind::ConnectionLost;
}

// The class decides whether the task is told to retry, which only Unavailable does. A constraint
// violation becomes Error, while other storage errors, such as a busy database, become
// Unavailable. Kinds not listed, among them Pool, Redis and Other, take the default, so a new kind
// is retried unless it gets a case here.
StepErrorClass classify_step_error(const CoreError& e) {
  switch (e.kind()) {
    case ErrorKind::ClaimLost:
      return StepErrorClass::Superseded;
    case ErrorKind::StepDivergence:
    case ErrorKind::StepSequenceChanged:
      return StepErrorClass::Diverged;
    case ErrorKind::StepLimitExceeded:
      return StepErrorClass::LimitExceeded;
    case ErrorKind::Json:
    case ErrorKind::TaskNotRegistered:
    case ErrorKind::Serialization:
    case ErrorKind::Config:
    case ErrorKind::ContractFloor:
    case ErrorKind::Permanent:
      return StepErrorClass::Error;
    case ErrorKind::Storage:
      return e.is_constraint_violation() ? StepErrorClass::Error : StepErrorClass::Unavailable;
    default:
      return StepErrorClass::Unavailable;
  }
}

CoreError thread_start_error(std::string_view what, const std::system_error& error) {
  // Uses the error code's message instead of what(), which may carry extra context in front of the
  // reason.
  return CoreError::other(fmt::format("could not start {}: {}", what, error.code().message()));
}

}  // namespace korvel
