// A scheduler over a migrated storage handle for the scheduler tests: the state with a recording
// events hub, and jobs claimed and tracked the way the poller hands them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events/job_event.h"
#include "core/scheduler/state.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {

// Keeps every published event, in order.
class RecordingHub : public scheduler::EventHub {
 public:
  bool wants_payload() const override { return wants_payload_; }
  void publish(events::JobEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<events::JobEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const events::JobEvent& e : events()) out.emplace_back(events::kind_name(e.kind));
    return out;
  }
  bool wants_payload_ = false;

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<events::JobEvent> events_;
};

// The scheduler helpers over an open storage handle of any backend.
class SchedulerStore : public StorageFixture {
 public:
  // A scheduler of `ns` over queue "default" with a recording hub, the given configuration and clock
  // (the system clock by default).
  std::shared_ptr<scheduler::SchedulerState> make_scheduler(std::optional<std::string> ns = std::nullopt,
                                                            scheduler::SchedulerConfig config = {},
                                                            std::string owner = "worker-a",
                                                            std::shared_ptr<scheduler::LoopClock> clock = nullptr) {
    auto state = scheduler::scheduler_new(storage::clone_backend(storage()), {"default"}, std::move(config),
                                          std::move(ns), std::move(clock));
    state->claim_owner = std::move(owner);
    state->events_hub = hub;
    return state;
  }

  // Claims the due job `id` for the scheduler as the poller does: Running, execution claim taken,
  // in-flight record entered. Returns the claimed job.
  Job claim(scheduler::SchedulerState& state, const std::string& id) {
    auto claimed = storage::claim_job(storage(), state.queues, clock::now_ms() + 1, state.ns, 100, {});
    EXPECT_TRUE(claimed.ok()) << claimed.error().to_string();
    Job job;
    for (const Job& j : claimed->claimed) {
      if (j.id == id) job = j;
    }
    EXPECT_EQ(job.id, id) << "job not claimed";
    auto epoch = storage::claim_execution(storage(), id, state.claim_owner);
    EXPECT_TRUE(epoch.ok() && epoch->has_value());
    scheduler::dispatcher::track_dispatch(state, id, job.task_name, job.queue, job.retry_count, **epoch);
    return job;
  }

  // Enqueues a job of task `task` in the scheduler's namespace with `max_retries`, stores
  // `retry_count` for it and claims it.
  Job running_job(scheduler::SchedulerState& state, int32_t max_retries = 3, std::string task = "task",
                  int32_t retry_count = 0) {
    NewJob r = request(state.ns);
    r.task_name = std::move(task);
    r.max_retries = max_retries;
    const std::string id = enqueue_one(std::move(r)).id;
    set_retry_count(id, retry_count);
    return claim(state, id);
  }

  // Sets the stored job's retry count.
  void set_retry_count(const std::string& id, int32_t n) {
    if (!sql_backend()) {
      edit_live_redis_job(id, [&](Job& j) { j.retry_count = n; });
      return;
    }
    exec("UPDATE jobs SET retry_count = " + std::to_string(n) + " WHERE id = '" + id + "'");
  }

  // Rewrites a live job's document on Redis with `edit` applied.
  template <class Edit>
  void edit_live_redis_job(const std::string& id, Edit&& edit) {
    on_redis([&](redis::Connection& c) -> Status {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, storage::redis_backend::load_job(c, redis_store(), id));
      if (!job) return CoreError::job_not_found(id);
      edit(*job);
      KORVEL_TRY(c.query(redis::Command("SET").arg(storage::redis_backend::job_key(redis_store(), id)).arg(job->write_json())));
      return {};
    });
  }

  int64_t count(const std::string& table, const std::string& where) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
};

// Scheduler tests that need only a storage handle: one run per backend (KORVEL_INSTANTIATE_BACKENDS).
using SchedulerFixture = BackendTest<SchedulerStore>;

// Scheduler tests that are SQLite's by nature (the database file shared by two processes, the
// handle's in-process wake-ups).
class SqliteSchedulerFixture : public ::testing::Test, public SchedulerStore {
 public:
  void SetUp() override { open_backend(Backend::Sqlite); }

  const storage::SqliteBackend& backend() const { return std::get<storage::SqliteBackend>(storage().backend); }
};

}  // namespace korvel::testing
