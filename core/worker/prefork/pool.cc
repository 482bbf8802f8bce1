#include "core/worker/prefork/pool.h"

#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/relay/frame.h"
#include "core/relay/jobs.h"
#include "core/relay/snapshot.h"
#include "core/worker/prefork/run_state.h"
#include "core/worker/stop_signals.h"
#include "core/worker/task_lines.h"

namespace korvel::worker::prefork {

namespace {

constexpr size_t kCancelCapacity = 1024;
constexpr std::chrono::milliseconds kFreeSlotWait{100};
constexpr std::chrono::milliseconds kExitPoll{20};
constexpr std::chrono::milliseconds kSignalHold{10};

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

template <class Fn>
std::optional<std::thread> start_thread(Fn&& fn) {
  try {
    return std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void cancel_router(std::shared_ptr<RunState> state, scheduler::Receiver<std::string> cancels) {
  while (std::optional<std::string> job_id = cancels.recv()) {
    auto [found, index] = state->slots.find_job(*job_id);
    if (!found) continue;
    ChildCell& cell = state->cells[index];
    std::lock_guard lock(cell.writer_mu);
    if (!cell.writer) continue;
    if (auto st = relay::write_scheduler_message(*cell.writer, relay::Cancel{*job_id}, {})) {
      KORVEL_LOG_WARN(kTarget, "[korvel] failed to forward cancel for {} to child {}: {}", *job_id, index,
                      st->to_string());
    }
  }
}

}  // namespace

bool RunState::ready_and_idle(size_t i) {
  if (!slots.is_free(i)) return false;
  ChildCell& cell = cells[i];
  {
    std::lock_guard lock(cell.writer_mu);
    if (!cell.writer) return false;
  }
  std::lock_guard lock(cell.process_mu);
  return cell.process && !cell.process->try_wait();
}

uint64_t RunState::room_locked() {
  if (starting.load() > 0) return 0;
  uint64_t idle = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (ready_and_idle(i)) ++idle;
  }
  return idle > reserved.size() ? idle - reserved.size() : 0;
}

uint64_t RunState::room() {
  std::lock_guard lock(room_mu);
  return room_locked();
}

uint64_t RunState::taken() {
  std::lock_guard lock(room_mu);
  uint64_t busy = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots.is_free(i)) ++busy;
  }
  return busy + reserved.size();
}

bool RunState::reserve(const std::string& job_id) {
  std::lock_guard lock(room_mu);
  if (room_locked() == 0) return false;
  reserved.insert(job_id);
  return true;
}

bool RunState::forget(const std::string& job_id) {
  std::lock_guard lock(room_mu);
  return reserved.erase(job_id) > 0;
}

bool RunState::seat(size_t i, ChildSlot slot) {
  std::lock_guard lock(room_mu);
  const bool reserved_job = reserved.erase(slot.job_id) > 0;
  (void)slots.replace(i, std::move(slot));
  return reserved_job;
}

bool RunState::unseat(size_t i, const std::string& job_id, uint64_t generation, bool reserved_job) {
  if (reserved_job) {
    std::lock_guard lock(room_mu);
    reserved.insert(job_id);
  }
  return slots.take_if_job(i, job_id, generation).has_value();
}

namespace {

// One run of the pool: the supervisor's own state and the threads it started.
class Supervisor {
 public:
  Supervisor(PreforkPool& pool, const SpawnConfig& spawn, const PoolOptions& options, ResultSender results,
             std::shared_ptr<scheduler::ClaimTokenTable> tokens)
      : pool_(pool), spawn_(spawn), options_(options), results_(std::move(results)), tokens_(std::move(tokens)),
        state_(std::make_shared<RunState>(pool, pool.children())) {}

  // Starts every child; false (`start_error` says why) when none started or a thread could not be
  // started. Once the pool is stopping no further child starts (and none started is no failure).
  bool start_all() {
    for (size_t i = 0; i < n() && !pool_.stopping(); ++i) {
      if (!start_child(i)) {
        if (failed_) return false;
      }
    }
    size_t live = 0;
    for (size_t i = 0; i < n(); ++i) {
      std::lock_guard lock(state_->cells[i].writer_mu);
      if (state_->cells[i].writer) ++live;
    }
    if (live == 0 && pool_.stopping()) {
      KORVEL_LOG_INFO(kTarget, "[korvel] the prefork pool stopped before its children started");
      return true;
    }
    if (live == 0) {
      KORVEL_LOG_ERROR(kTarget, "[korvel] no prefork children started, aborting");
      start_error_ = fmt::format("no prefork child could be started: {}", first_error_);
      return false;
    }
    KORVEL_LOG_INFO(kTarget, "[korvel] prefork pool running with {} children", live);
    return true;
  }

  // The cancel router and the watchdog; the error when either could not be started.
  std::optional<std::string> start_helpers(scheduler::Receiver<std::string> cancels) {
    auto router = start_thread([st = state_, rx = std::move(cancels)]() mutable { cancel_router(st, std::move(rx)); });
    if (!router) return thread_refused("failed to spawn prefork cancel-router thread");
    router_ = std::move(*router);
    auto watchdog = start_thread([st = state_, tx = results_.clone(), period = options_.watchdog_period]() mutable {
      watchdog_loop(st, std::move(tx), period);
    });
    if (!watchdog) return thread_refused("failed to spawn prefork watchdog thread");
    watchdog_ = std::move(*watchdog);
    return std::nullopt;
  }

  // Hands the job to an idle live child; false when the pool was stopped before one took it. A job
  // whose frame could not be written to its child (the child stopped reading: it is ending) never
  // reached it: it goes to another child, no attempt charged, and the child that refused it is
  // stopped for the health check to restart.
  bool dispatch(const Job& job) {
    for (;;) {
      if (pool_.stopping()) return false;
      if (pool_.holds_on_stop_signals() && stop_signals::pending()) {
        // A stop signal the run has not acted on yet: the job waits for the run's answer.
        std::this_thread::sleep_for(kSignalHold);
        continue;
      }
      health_check();
      const std::optional<size_t> chosen = choose_child();
      if (!chosen) {
        // Every child holds a job (more jobs than children were handed over) or is down and
        // waiting for its restart.
        wait_for_child();
        continue;
      }
      if (std::optional<bool> sent = send_to(*chosen, job)) return *sent;
    }
  }

  // Sends the job to child i: true when it was written (or was settled without reaching a child),
  // none when the child could not take it.
  std::optional<bool> send_to(size_t i, const Job& job) {
    ChildCell& cell = state_->cells[i];

    std::optional<std::string> lease;
    if (cell.lease.load() && tokens_) lease = tokens_->find(job.id);

    Bytes steps_payload;
    bool send_steps = false;
    if (state_->relay_steps) {
      std::optional<std::string> reason;
      std::shared_ptr<LinkHooks> link = state_->step_relay_link();
      if (!link) {
        reason = "the attach has not installed its step channel yet";
      } else {
        auto snapshot = link->job_snapshot(job.id);
        if (!snapshot.ok()) {
          reason = snapshot.error().to_string();
        } else if (!snapshot.value().empty()) {
          if (cell.steps.load()) {
            steps_payload = relay::encode_step_snapshot(snapshot.value());
            send_steps = true;
          } else {
            reason = fmt::format(
                "the task runner for this job did not claim the step capability, so it cannot replay the {} step(s) "
                "already committed",
                snapshot.value().size());
          }
        }
      }
      if (reason) {
        KORVEL_LOG_ERROR(kTarget, "[korvel] not dispatching job {}: its committed steps could not be read ({})", job.id,
                         *reason);
        fail_undelivered(job, fmt::format("the steps job {} already committed could not be read, so it was not "
                                          "dispatched: {}",
                                          job.id, *reason));
        return true;
      }
    }

    std::vector<std::string> disabled;
    if (auto link = state_->side_channel_link()) disabled = link->disabled_middleware_of(job.id);
    auto frame = relay::encode_frame(relay::build_job_message(job, std::move(disabled), lease));
    if (!frame.ok()) {
      // No child could read it, on any attempt: nothing is written and no child is stopped.
      KORVEL_LOG_ERROR(kTarget, "[korvel] not dispatching job {}: its job frame cannot be written ({})", job.id,
                       frame.error().to_string());
      fail_undelivered(job, fmt::format("job {} cannot be handed to a prefork child: {}", job.id,
                                        frame.error().to_string()), false);
      return true;
    }

    const auto started = MonoClock::now();
    const uint64_t generation = cell.generation.load();
    const bool reserved_job =
        state_->seat(i, ChildSlot{job.id, job.task_name, started, slot_deadline(started, job.timeout_ms),
                                  job.timeout_ms, job.retry_count, job.max_retries, generation, lease, epoch_of(job)});

    std::optional<std::string> failure;
    {
      std::lock_guard lock(cell.writer_mu);
      if (!cell.writer) {
        failure = "it is down";
      } else {
        relay::FrameStatus st;
        if (send_steps) {
          st = relay::write_scheduler_message(*cell.writer, relay::JobSteps{job.id, steps_payload.size()},
                                              relay::as_chars(steps_payload));
        }
        if (!st) st = relay::write_encoded(*cell.writer, frame.value(), relay::as_chars(job.payload));
        if (st) {
          failure = st->to_string();
          cell.writer.reset();  // until the child's restart gives it a new one
        }
      }
      if (!failure) state_->slots.mark_sent(i, job.id);
    }
    if (!failure) {
      log_task_received(kTarget, job.task_name, job.id);
      return true;
    }
    KORVEL_LOG_WARN(kTarget, "[korvel] could not send job {} to prefork child {} ({}); stopping the child and "
                    "handing the job to another", job.id, i, *failure);
    {
      std::lock_guard lock(cell.process_mu);
      if (cell.process) cell.process->kill();
    }
    // The job never reached the child, whose writer is gone, so no frame can follow it: its slot is
    // taken back without a result and the job goes to another child (unless the watchdog has
    // settled it meanwhile).
    if (!state_->unseat(i, job.id, generation, reserved_job)) return true;
    return std::nullopt;
  }

  void shutdown() {
    state_->shutting_down.store(true);
    {
      std::lock_guard lock(state_->watchdog_mu);
      state_->watchdog_stop = true;
    }
    state_->watchdog_cv.notify_all();
    for (size_t i = 0; i < n(); ++i) {
      ChildCell& cell = state_->cells[i];
      std::lock_guard lock(cell.writer_mu);
      if (!cell.writer) continue;
      (void)relay::write_scheduler_message(*cell.writer, relay::Shutdown{}, {});
      KORVEL_LOG_INFO(kTarget, "[korvel] sent shutdown to prefork child {}", i);
    }
    // The children finish their jobs within the shutdown grace; once the pool is abandoned (the
    // drain limit passed) a child still running is stopped at once, its job left to orphan recovery.
    const auto grace_end = MonoClock::now() + options_.shutdown_grace;
    for (size_t i = 0; i < n(); ++i) {
      ChildCell& cell = state_->cells[i];
      std::lock_guard lock(cell.process_mu);
      if (!cell.process) continue;
      while (!cell.process->try_wait() && !pool_.abandoned() && MonoClock::now() < grace_end) {
        std::this_thread::sleep_for(kExitPoll);
      }
      if (!cell.process->try_wait()) {
        std::optional<ChildSlot> slot = pool_.abandoned() ? state_->slots.take(i) : std::nullopt;
        if (slot) {
          KORVEL_LOG_WARN(kTarget, "[korvel] Task {}[{}] is still running as the worker stops: its prefork child {} is "
                          "stopped and the job left to orphan recovery", slot->task_name, slot->job_id, i);
        }
        cell.process->kill();
        cell.process->wait();
      }
      KORVEL_LOG_INFO(kTarget, "[korvel] prefork child {} exited", i);
    }
    for (size_t i = 0; i < n(); ++i) {
      ChildCell& cell = state_->cells[i];
      std::lock_guard lock(cell.writer_mu);
      cell.writer.reset();
    }
    for (std::thread& t : readers_) t.join();
    if (watchdog_.joinable()) watchdog_.join();
    if (router_.joinable()) router_.join();
  }

  bool failed() const { return failed_; }
  const std::shared_ptr<RunState>& state() const { return state_; }

  // Restarts the children that died while idle, so that they count as room again.
  void tend() { health_check(); }
  // Why `start_all` failed.
  const std::string& start_error() const { return start_error_; }

 private:
  size_t n() const { return state_->slots.size(); }

  // Starts child i (a restart replaces the dead one); false when it could not be started.
  bool start_child(size_t i) {
    ChildCell& cell = state_->cells[i];
    state_->starting.fetch_add(1);
    auto spawned = spawn_child(spawn_);
    state_->starting.fetch_sub(1);
    if (auto* error = std::get_if<std::string>(&spawned)) {
      // The start counted no room: the other ready idle children are room again.
      if (state_->room_notify) state_->room_notify();
      KORVEL_LOG_ERROR(kTarget, "[korvel] failed to spawn prefork child {}: {}", i, *error);
      if (first_error_.empty()) first_error_ = *error;
      ++cell.failed_starts;
      const auto shift = std::min<uint32_t>(cell.failed_starts - 1, 16);
      const auto backoff = std::min(options_.restart_backoff_max, options_.restart_backoff_min * (int64_t{1} << shift));
      cell.next_start = MonoClock::now() + backoff;
      return false;
    }
    SpawnedChild child = std::move(std::get<SpawnedChild>(spawned));
    cell.failed_starts = 0;
    KORVEL_LOG_INFO(kTarget, "[korvel] prefork child {} ready", i);
    const uint64_t generation = cell.generation.load() + 1;
    cell.steps = child.steps;
    cell.lease = child.lease;
    {
      std::lock_guard lock(cell.writer_mu);
      cell.writer = std::move(child.writer);
    }
    std::unique_ptr<ChildProcess> old;
    std::string how = "it was replaced";
    {
      std::lock_guard lock(cell.process_mu);
      old = std::move(cell.process);
      if (old) how = old->end_text();
      cell.process = std::move(child.process);
      cell.process_generation = generation;
    }
    cell.generation.store(generation);
    if (std::optional<ChildSlot> lost = state_->slots.take(i)) {
      scheduler::JobResult failure =
          lost_job_failure(*lost, fmt::format("prefork child exited while running the job ({})", how));
      (void)results_.send(failure);
    }
    auto tokens = child.lease ? tokens_ : nullptr;
    auto reader = start_thread([st = state_, i, generation, r = std::move(child.reader), tx = results_.clone(),
                                tokens]() mutable { reader_loop(st, i, generation, std::move(r), std::move(tx), tokens); });
    if (!reader) {
      start_error_ = thread_refused("failed to spawn prefork reader thread");
      failed_ = true;
      return false;
    }
    readers_.push_back(std::move(*reader));
    if (state_->room_notify) state_->room_notify();
    return true;
  }

  // Restarts the children that died, each once its back-off has passed; none once the pool is
  // stopping (a drain starts no child).
  void health_check() {
    const auto now = MonoClock::now();
    for (size_t i = 0; i < n() && !pool_.stopping(); ++i) {
      ChildCell& cell = state_->cells[i];
      bool dead;
      {
        std::lock_guard lock(cell.process_mu);
        dead = !cell.process || cell.process->try_wait();
      }
      if (!dead || now < cell.next_start) continue;
      KORVEL_LOG_WARN(kTarget, "[korvel] prefork child {} died, restarting", i);
      ++restarts_;
      if (start_child(i)) {
        KORVEL_LOG_INFO(kTarget, "[korvel] prefork child {} restarted (total restarts: {})", i, restarts_);
      }
    }
  }

  // The first idle live child; none when every child holds a job or is down. Only this thread
  // fills slots, so an idle child stays idle until it is handed the job.
  std::optional<size_t> choose_child() {
    for (size_t i = 0; i < n(); ++i) {
      if (!state_->slots.is_free(i)) continue;
      ChildCell& cell = state_->cells[i];
      std::lock_guard lock(cell.writer_mu);
      if (cell.writer) return i;
    }
    return std::nullopt;
  }

  // Until a child finishes its job, or a moment when an idle child is down (its restart is due at
  // the next health check).
  void wait_for_child() {
    const auto until = MonoClock::now() + kFreeSlotWait;
    state_->slots.wait_free_for(kFreeSlotWait);
    if (!choose_child()) std::this_thread::sleep_until(until);
  }

  // The epoch of the claim the job was handed over under, when the scheduler's table names it.
  std::optional<int64_t> epoch_of(const Job& job) const { return tokens_ ? tokens_->find_epoch(job.id) : std::nullopt; }

  void fail_undelivered(const Job& job, std::string error, bool should_retry = true) {
    scheduler::JobResult failure = scheduler::JobFailure{job.id,          std::move(error), job.task_name, 0,
                                                         job.retry_count, job.max_retries,  should_retry,  false};
    scheduler::stamp_claim(failure, scheduler::ResultClaim{job.retry_count, epoch_of(job)});
    (void)results_.send(failure);
  }

  static std::string thread_refused(std::string text) {
    KORVEL_LOG_ERROR(kTarget, "[korvel] {}", text);
    return text;
  }

  const PreforkPool& pool_;
  const SpawnConfig& spawn_;
  const PoolOptions& options_;
  ResultSender results_;
  std::shared_ptr<scheduler::ClaimTokenTable> tokens_;
  std::shared_ptr<RunState> state_;
  std::vector<std::thread> readers_;
  std::thread router_;
  std::thread watchdog_;
  uint64_t restarts_ = 0;
  bool failed_ = false;
  std::string first_error_;  // the first start error met
  std::string start_error_;
};

}  // namespace

PreforkPool::PreforkPool(uint64_t children, std::string app_path, std::optional<std::string> claim_owner,
                         bool relay_steps, PoolOptions options)
    : children_(children == 0 ? 1 : children), app_path_(std::move(app_path)), interpreter_(interpreter_from_env()),
      claim_owner_(std::move(claim_owner)), relay_steps_(relay_steps), options_(options) {}

PreforkPool::~PreforkPool() = default;

void PreforkPool::set_default_interpreter(const std::string& interpreter) {
  interpreter_ = interpreter_from_env(interpreter);
}

bool PreforkPool::stop() {
  const bool stopped = stop_.exchange(true);
  if (!stopped) KORVEL_LOG_INFO(kTarget, "[korvel] prefork pool stopping: no further child starts");
  return stopped;
}

std::optional<std::string> PreforkPool::failed_start() const {
  std::lock_guard lock(failed_start_mu_);
  return failed_start_;
}

void PreforkPool::run(scheduler::JobReceiver jobs, ResultSender results) {
  ignore_sigpipe_once();
  std::shared_ptr<scheduler::ClaimTokenTable> tokens;
  {
    std::lock_guard lock(claim_tokens_mu_);
    tokens = claim_tokens_;
  }
  const SpawnConfig spawn{interpreter_, app_path_, claim_owner_, relay_steps_, options_.hello_timeout, import_path_};
  Supervisor supervisor(*this, spawn, options_, std::move(results), std::move(tokens));
  std::optional<std::string> cannot_run;
  if (!supervisor.start_all()) {
    cannot_run = supervisor.start_error();
  } else {
    auto [cancel_tx, cancel_rx] = scheduler::make_channel<std::string>(kCancelCapacity);
    {
      std::lock_guard lock(cancel_mu_);
      cancel_tx_.emplace(std::move(cancel_tx));
    }
    cannot_run = supervisor.start_helpers(std::move(cancel_rx));
    if (!cannot_run) {
      // From here `room` counts the ready idle children, and the scheduler may claim for them.
      set_live_run(supervisor.state());
      for (;;) {
        std::optional<Job> job = jobs.recv_for(kFreeSlotWait);
        if (!job) {
          if (jobs.is_closed()) break;
          supervisor.tend();
          continue;
        }
        if (stop_.load()) {
          if (give_back_) give_back_(*job);
        } else if (!supervisor.dispatch(*job) && give_back_) {
          give_back_(*job);
        }
        // A job that took a child ended its reservation then; the room of one that did not is free again.
        if (supervisor.state()->forget(job->id) && room_notify_) room_notify_();
      }
      set_live_run(nullptr);
    }
    std::lock_guard lock(cancel_mu_);
    cancel_tx_.reset();
  }
  if (cannot_run) {
    // Nothing can run here: the run fails, and every job handed over until it stops goes back
    // (without a give-back the pool ends at once, closing its end of the job channel).
    {
      std::lock_guard lock(failed_start_mu_);
      failed_start_ = std::move(cannot_run);
    }
    while (give_back_) {
      std::optional<Job> job = jobs.recv();
      if (!job) break;
      give_back_(*job);
    }
  }
  supervisor.shutdown();
}

void PreforkPool::set_live_run(std::shared_ptr<RunState> run) {
  {
    std::lock_guard lock(room_mu_);
    live_run_ = std::move(run);
  }
  if (room_notify_) room_notify_();
}

std::shared_ptr<RunState> PreforkPool::live_run() {
  if (stop_.load()) return nullptr;
  std::lock_guard lock(room_mu_);
  return live_run_;
}

uint64_t PreforkPool::room() {
  const std::shared_ptr<RunState> run = live_run();
  return run ? run->room() : 0;
}

uint64_t PreforkPool::taken() {
  const std::shared_ptr<RunState> run = live_run();
  return run ? run->taken() : 0;
}

bool PreforkPool::reserve(const Job& job) {
  const std::shared_ptr<RunState> run = live_run();
  return run && run->reserve(job.id);
}

void PreforkPool::unreserve(const std::string& job_id) {
  {
    std::lock_guard lock(room_mu_);
    if (live_run_) live_run_->forget(job_id);
  }
  if (room_notify_) room_notify_();
}

void PreforkPool::cancel(const std::string& job_id) {
  std::lock_guard lock(cancel_mu_);
  if (!cancel_tx_) return;
  std::string id = job_id;
  if (cancel_tx_->try_send(id) == scheduler::SendResult::Full) {
    KORVEL_LOG_WARN(kTarget, "[korvel] prefork cancel channel full, dropping cancel for {}", job_id);
  }
}

void PreforkPool::install_claim_tokens(std::shared_ptr<scheduler::ClaimTokenTable> table) {
  std::lock_guard lock(claim_tokens_mu_);
  claim_tokens_ = std::move(table);
}

void PreforkPool::set_side_channel(std::shared_ptr<LinkHooks> link) {
  std::lock_guard lock(side_channel_->mu);
  side_channel_->link = std::move(link);
}

void PreforkPool::set_step_relay(std::shared_ptr<LinkHooks> link) {
  std::lock_guard lock(step_relay_->mu);
  step_relay_->link = std::move(link);
}

}  // namespace korvel::worker::prefork
