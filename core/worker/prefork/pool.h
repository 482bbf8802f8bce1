// The prefork pool: a TaskPool that runs every job in one of a fixed number of child interpreters
// speaking the relay protocol over their standard input and output.
//
// `run` (the supervisor, on the caller's thread) starts the children, then hands each job to an
// idle live child (one job per child at a time), restarting dead children first (a child that keeps failing to start is
// retried with a growing back-off). Per child a reader thread turns the child's frames into
// results; a watchdog kills a child whose job overran its time-out; a cancel router forwards
// cancels to the child running the job. When a child dies while it holds a job, that job is
// reported as a failed attempt, so it retries or dead-letters instead of being lost; a job whose
// frame could not be written to its child never reached it and goes to another child, uncharged.
// A run that starts no child at all fails (`failed_start`) and gives back every job it is handed.
//
// The pool writes to pipes whose reader may be gone, so it ignores SIGPIPE for the process when
// nothing else handles it (the Python interpreter already does).
//
// Thread-safety: `stop`, `cancel`, `install_claim_tokens`, `set_side_channel` and
// `set_step_relay` may be called from any thread; `run` once per pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/step.h"
#include "core/relay/messages.h"
#include "core/scheduler/channel.h"
#include "core/worker/task_pool.h"

namespace korvel::worker::prefork {

inline constexpr std::string_view kTarget = "_korvel::prefork";
inline constexpr std::string_view kWatchdogTarget = "_korvel::prefork::watchdog";

// What an attached executor's link offers the pool it runs its jobs in. Called from the pool's
// supervisor and reader threads; implementations are thread-safe and never call back into the pool.
class LinkHooks {
 public:
  virtual ~LinkHooks() = default;
  virtual void record_progress(const std::string& job_id, int32_t progress) = 0;
  virtual void push_log_line(const std::string& job_id, const std::string& task_name, const std::string& level,
                             const std::string& message, std::optional<std::string> extra) = 0;
  // Relays one step commit and answers with the acknowledgement to hand the child.
  virtual relay::StepAck commit_step(const relay::StepCommit& commit, Bytes payload, int64_t limit_ms) = 0;
  // The steps the job has committed so far (none is an empty list), or the snapshot's error.
  virtual Result<std::vector<RecordedStep>> job_snapshot(const std::string& job_id) = 0;
  virtual std::vector<std::string> disabled_middleware_of(const std::string& job_id) = 0;
};

struct PoolOptions {
  std::chrono::milliseconds hello_timeout{30000};
  std::chrono::milliseconds shutdown_grace{30000};
  std::chrono::milliseconds watchdog_period{250};
  std::chrono::milliseconds restart_backoff_min{100};
  std::chrono::milliseconds restart_backoff_max{10000};
};

struct RunState;

class PreforkPool final : public TaskPool {
 public:
  // `children` is at least 1. `claim_owner` is handed to every child as KORVEL_CLAIM_OWNER;
  // `relay_steps` lets children commit durable steps through the step relay.
  PreforkPool(uint64_t children, std::string app_path, std::optional<std::string> claim_owner, bool relay_steps,
              PoolOptions options = {});
  ~PreforkPool() override;

  void run(scheduler::JobReceiver jobs, ResultSender results) override;
  // From here no job goes to a child and no child starts (a drain starts none, not even to replace
  // one that died).
  bool stop() override;
  // Children still running jobs at shutdown are killed at once instead of given the shutdown grace.
  void abandon() override { abandoned_.store(true); }
  bool abandoned() const { return abandoned_.load(); }
  bool stopping() const { return stop_.load(); }
  // Before `run`: what to do with a job handed over after `stop`, or while no child could be
  // started (give it back for another worker); without one such jobs are left to orphan recovery.
  void set_give_back(std::function<void(const Job&)> give_back) { give_back_ = std::move(give_back); }
  // Before `run`: the interpreter to start children with when KORVEL_PYTHON is not set (the one
  // running the worker), in place of "python" looked up on the search path.
  void set_default_interpreter(const std::string& interpreter);
  // Before `run`: the import path children import the app with (KORVEL_PREFORK_PATH, the text
  // `korvel.prefork` reads); without one they start with their interpreter's own.
  void set_import_path(std::string import_path) { import_path_ = std::move(import_path); }
  // Before `run`: while a stop signal is pending (stop_signals.h) no job is handed to a child; the
  // run that set this acts on it (a stop then gives the job back).
  void hold_on_stop_signals() { hold_on_stop_signals_ = true; }
  bool holds_on_stop_signals() const { return hold_on_stop_signals_; }
  // Why the run could not start a single child (the first child's error), once it has given up;
  // none while it starts or runs. From then on it gives back every job it is handed.
  std::optional<std::string> failed_start() const override;
  void cancel(const std::string& job_id) override;
  void install_claim_tokens(std::shared_ptr<scheduler::ClaimTokenTable> table) override;

  // The children that are ready and idle, less the jobs reserved for them: none before the
  // children have started, nor while one is being started again.
  uint64_t room() override;
  // The jobs reserved and the children running one: room their ends will free.
  uint64_t taken() override;
  bool reserve(const Job& job) override;
  void unreserve(const std::string& job_id) override;
  void set_room_notify(std::function<void()> fn) override { room_notify_ = std::move(fn); }

  void set_side_channel(std::shared_ptr<LinkHooks> link);
  void set_step_relay(std::shared_ptr<LinkHooks> link);

  uint64_t children() const { return children_; }
  const std::string& interpreter() const { return interpreter_; }

 private:
  friend struct RunState;

  uint64_t children_;
  std::string app_path_;
  std::string interpreter_;
  std::optional<std::string> claim_owner_;
  std::optional<std::string> import_path_;
  bool relay_steps_;
  PoolOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abandoned_{false};
  std::function<void(const Job&)> give_back_;
  std::function<void()> room_notify_;  // set before `run`

  // Publishes (or, with null, withdraws) the run whose children `room` counts.
  void set_live_run(std::shared_ptr<RunState> run);
  // The run whose children `room` counts, unless the pool is stopping.
  std::shared_ptr<RunState> live_run();

  std::mutex room_mu_;  // guards live_run_
  std::shared_ptr<RunState> live_run_;
  bool hold_on_stop_signals_ = false;
  mutable std::mutex failed_start_mu_;  // guards failed_start_
  std::optional<std::string> failed_start_;

  // Shared with the run's threads (each hold the cell, not the pool).
  struct LinkCell {
    std::mutex mu;  // guards link
    std::shared_ptr<LinkHooks> link;
  };
  std::shared_ptr<LinkCell> side_channel_ = std::make_shared<LinkCell>();
  std::shared_ptr<LinkCell> step_relay_ = std::make_shared<LinkCell>();

  mutable std::mutex claim_tokens_mu_;  // guards claim_tokens_
  std::shared_ptr<scheduler::ClaimTokenTable> claim_tokens_;

  std::mutex cancel_mu_;  // guards cancel_tx_
  std::optional<scheduler::Sender<std::string>> cancel_tx_;
};

}  // namespace korvel::worker::prefork
