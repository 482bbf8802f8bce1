/*
 * Wakes schedulers when work becomes due, by a route that depends on the open backend. SQLite
 * shares in-process state through its handle: a flag or due time is stored, then a notification is
 * signalled. Redis publishes to channels that the listener from start_wake_source hears, while
 * PostgreSQL relies on the ticker started there. Each visit names every backend, so adding one to
 * the variant fails to compile until its wake is decided here.
 */
#include "core/storage/wake.h"

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/storage/postgres/wake_ticker.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/sql_common/job_reads.h"

namespace korvel::storage {
namespace {

constexpr std::string_view kLogTarget = "korvel_core::storage::sqlite";

}  // namespace

void wake_scheduler(const SqliteBackend& backend, int64_t due_ms) {
  // A time equal to the clock reading counts as due and takes the flag branch.
  if (due_ms > clock::now_ms()) {
    wake::record_due_time(*backend.wake_state, due_ms);
  } else {
    backend.wake_state->set_wake_now();
  }
  // Signalled last, so that a loop woken by it finds the flag or due time already stored.
  backend.wake_notify->notify_one();
}

void notify_enqueued(const Storage& storage, const std::optional<std::string>& ns, const std::string& queue,
                     int64_t due_ms) {
  if (due_ms > clock::now_ms()) return;
  std::visit(Overloaded{
                 [&](const SqliteBackend& b) { wake_scheduler(b, due_ms); },
                 [](const PostgresBackend&) {},
                 [&](const RedisBackend& b) { redis_backend::publish_wake_now(b, ns, queue, due_ms); },
             },
             storage.backend);
}

void signal_dependents_wake(const Storage& storage, const std::vector<std::string>& finished_ids) {
  std::visit(Overloaded{
                 [&](const SqliteBackend& b) {
                   // Tested first to spare the database look-up when nobody would receive the
                   // wake.
                   if (!b.listening->load()) return;
                   Result<bool> hit = sql_common::any_dependent(b.sql(), finished_ids);
                   // `*hit` may be read only after this check. The function returns nothing, so
                   // the log is the only trace of a failure.
                   if (!hit.ok()) {
                     KORVEL_LOG_WARN(kLogTarget, "push-dispatch: dependents lookup after completion failed: {}",
                                     hit.error().to_string());
                     return;
                   }
                   if (!*hit) return;
                   b.wake_state->set_wake_now();
                   b.wake_notify->notify_one();
                 },
                 [](const PostgresBackend&) {},
                 // Dependents on Redis are woken by the job operations that release them.
                 [](const RedisBackend&) {},
             },
             storage.backend);
}

std::shared_ptr<void> start_wake_source(const Storage& storage, const std::optional<std::string>& ns,
                                        const std::vector<std::string>& queues,
                                        std::function<bool(std::optional<int64_t>)> offer) {
  return std::visit(Overloaded{
                        [](const SqliteBackend&) { return std::shared_ptr<void>(); },
                        [&](const PostgresBackend&) {
                          // Moving `offer` is fine in both branches, as the visit runs just one.
                          // The ticker knows no due time, hence the empty optional.
                          auto ticker = std::make_shared<postgres::WakeTicker>([offer = std::move(offer)] {
                            return offer(std::nullopt);
                          });
                          ticker->start();
                          // A shared_ptr<void> made this way keeps the original deleter, so
                          // dropping the last owner still destroys the ticker properly.
                          return std::shared_ptr<void>(std::move(ticker));
                        },
                        [&](const RedisBackend& b) {
                          // A scheduler serving no queue has no channel to listen on.
                          if (queues.empty()) return std::shared_ptr<void>();
                          auto listener = std::make_shared<redis_backend::Listener>(
                              b, redis_backend::notify_channels(b, ns, queues), std::move(offer));
                          listener->start();
                          return std::shared_ptr<void>(std::move(listener));
                        },
                    },
                    storage.backend);
}

bool pushes_by_default(const Storage& storage) { return std::holds_alternative<RedisBackend>(storage.backend); }

}  // namespace korvel::storage
