// An attached executor: a process that dials a scheduler over the relay protocol, runs the jobs it
// is sent in a prefork pool of its own, reports outcomes, progress and task log lines, relays
// durable-step commits and reports its free slots.
//
// `attach` performs the hello exchange on a fresh connection; `start_threads` then runs the link on
// four threads (the pool, the scheduler's frames, outcomes and side-channel lines, heartbeats) and
// returns the handle its owner later waits on and stops. Every log line has the target
// "korvel_core::worker::executor" and never carries the attach token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/relay/messages.h"
#include "core/relay/relay_stream.h"
#include "core/scheduler/job_result.h"
#include "core/worker/prefork/pool.h"

namespace korvel::worker::executor {

inline constexpr std::string_view kTarget = "korvel_core::worker::executor";

// How many "job_steps" snapshots may wait for their job frame, how many payload bytes they may
// hold together and for how long; past any of these the oldest waiting snapshot is discarded.
// A snapshot stops waiting when its job frame arrives and is released with the job.
struct WaitingStepsBounds {
  size_t jobs = 4096;
  uint64_t bytes = uint64_t{256} << 20;
  std::chrono::milliseconds age{std::chrono::minutes(5)};
};

struct ExecutorSettings {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;
  std::optional<std::string> token;  // a secret: sent in the hello, never logged
  std::chrono::milliseconds handshake_read_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds heartbeat_interval{5000};
  std::chrono::milliseconds shutdown_budget{30000};
  std::chrono::milliseconds step_ack_timeout{30000};
  uint64_t log_line_capacity = 4096;
  uint32_t slots = 1;
  WaitingStepsBounds waiting_steps;
};

// Every field filled; executor_id is sdk + "-executor-" + a version-7 UUID.
ExecutorSettings default_settings(std::string sdk, std::string version);

// The established link, handed whole to `start_threads`.
struct ExecutorLink {
  ExecutorSettings settings;
  std::string scheduler_id;
  std::string peer;
  std::vector<std::string> scheduler_capabilities;
  std::unique_ptr<relay::BufferedReader> reader;
  std::shared_ptr<relay::SocketControls> controls;
  std::unique_ptr<relay::BufferedWriter> writer;
};

struct AttachError {
  enum class Kind { Transport, Protocol, Refused } kind = Kind::Protocol;
  std::string text;  // the whole display text

  static constexpr std::string_view kRefused = "the scheduler refused the attach (check the attach token)";
};

// Sends the hello (capabilities with "lease" added when missing) and reads the hello_ack. A close
// before any reply is the refusal.
std::variant<ExecutorLink, AttachError> attach(relay::RelayStream stream, ExecutorSettings settings);

// The hello `attach` sends for `settings`.
relay::Hello hello_of(const ExecutorSettings& settings);

// One task log line of a child, waiting to be sent.
struct LogLine {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
};

// The state the link's threads, the prefork pool and the Executor object share.
class LinkState final : public prefork::LinkHooks, public std::enable_shared_from_this<LinkState> {
 public:
  LinkState(ExecutorLink& link, scheduler::JobSender jobs);

  // ---- LinkHooks (the prefork pool's reader threads and dispatcher)
  void record_progress(const std::string& job_id, int32_t progress) override;
  void push_log_line(const std::string& job_id, const std::string& task_name, const std::string& level,
                     const std::string& message, std::optional<std::string> extra) override;
  relay::StepAck commit_step(const relay::StepCommit& commit, Bytes payload, int64_t limit_ms) override;
  Result<std::vector<RecordedStep>> job_snapshot(const std::string& job_id) override;
  std::vector<std::string> disabled_middleware_of(const std::string& job_id) override;

  // ---- Frames out
  // Writes one whole frame under the writer mutex; false (logged) when it could not be written.
  bool send_frame(const relay::ExecutorMessage& message, std::string_view trailing);
  // The same with the job's recorded lease put on a per-job frame.
  bool stamp_lease(const std::string& job_id, relay::ExecutorMessage message, std::string_view trailing);
  bool flush_progress();
  bool flush_side_channel();
  bool send_log_line(const LogLine& line);
  // Takes the oldest queued log line.
  std::optional<LogLine> take_log_line();

  // ---- Reader-thread operations
  void admit_job(relay::JobFrame frame, Bytes payload);
  void admit_handshake_frame();
  void store_job_steps(const std::string& job_id, const Bytes& snapshot,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void deliver_step_ack(relay::StepAck ack);
  void fail_ack_waiters();
  void decline_job(const Job& job, const std::string& reason);

  // ---- Results thread
  bool send_outcome(const scheduler::JobResult& result);

  void forget_job(const std::string& job_id);
  // Stops admission, reports no free slot and marks the session ended; once. Step snapshots still
  // waiting for their job frame are discarded.
  void request_shutdown();
  // Releases what the link keeps per job (step snapshots, disabled middleware, leases); at the end
  // of `stop`, when no job frame can be sent any more.
  void release_job_state();

  const std::string& executor_id() const { return executor_id_; }
  uint32_t free_slots() const { return free_slots_.load(); }
  uint32_t in_flight() const { return in_flight_.load(); }
  uint64_t dropped_log_lines() const { return dropped_log_lines_.load(); }
  bool stopping() const { return stopping_.load(); }
  bool ended() const { return ended_.load(); }
  void set_ended() { ended_.store(true); }
  bool results_done() const { return results_done_.load(); }
  void set_results_done() { results_done_.store(true); }
  bool take_progress_signal() { return progress_signal_.exchange(false); }
  relay::SocketControls& controls() { return *controls_; }

 private:
  struct AckWaiter {
    std::mutex mu;  // guards ack and dropped
    std::condition_variable cv;
    std::optional<relay::StepAck> ack;
    bool dropped = false;
  };
  // One job's "job_steps" snapshot; `waiting` (its place in waiting_steps_) until its job arrives.
  struct StoredSteps {
    std::variant<std::vector<RecordedStep>, std::string> steps;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point stored_at;
    std::optional<std::list<std::string>::iterator> waiting;
  };
  // Under snapshots_mu_: the job's snapshot no longer waits (it arrived or is gone).
  void stop_waiting(StoredSteps& stored);
  // Under snapshots_mu_: discards the oldest waiting snapshots past the bounds; logs, at most once
  // per interval, how many were discarded.
  void discard_waiting_steps(std::chrono::steady_clock::time_point now);
  void recompute_free_slots();
  void finished_one();
  void remove_ack_waiter(const std::string& job_id, int32_t seq, const std::shared_ptr<AckWaiter>& waiter);

  const std::string executor_id_;
  const std::chrono::milliseconds step_ack_timeout_;
  const uint64_t log_capacity_;
  const uint32_t slots_;
  const bool side_channel_;
  const bool steps_;
  std::shared_ptr<relay::SocketControls> controls_;

  std::mutex writer_mu_;  // guards writer_; held for one whole frame
  std::unique_ptr<relay::BufferedWriter> writer_;

  std::mutex jobs_mu_;  // guards jobs_
  std::optional<scheduler::JobSender> jobs_;

  std::mutex progress_mu_;  // guards pending_progress_
  std::unordered_map<std::string, int32_t> pending_progress_;
  std::atomic<bool> progress_signal_{false};

  std::mutex log_mu_;  // guards log_lines_
  std::deque<LogLine> log_lines_;
  std::atomic<uint64_t> dropped_log_lines_{0};

  std::mutex disabled_mu_;  // guards disabled_
  std::unordered_map<std::string, std::vector<std::string>> disabled_;
  const WaitingStepsBounds waiting_bounds_;
  std::mutex snapshots_mu_;  // guards snapshots_, waiting_steps_, waiting_bytes_ and the discard counts
  std::unordered_map<std::string, StoredSteps> snapshots_;
  std::list<std::string> waiting_steps_;  // job ids, oldest first
  uint64_t waiting_bytes_ = 0;
  uint64_t discarded_unlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> discard_logged_at_;
  std::mutex leases_mu_;  // guards leases_
  std::unordered_map<std::string, std::string> leases_;
  std::mutex waiters_mu_;  // guards waiters_
  std::map<std::pair<std::string, int32_t>, std::shared_ptr<AckWaiter>> waiters_;

  std::atomic<uint32_t> free_slots_;
  std::atomic<uint32_t> in_flight_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> results_done_{false};
};

// What `start_threads` returns: the four threads, the budget, the link state and the pool.
struct ExecutorHandle {
  std::vector<std::thread> threads;  // runtime, results, heartbeat, reader
  std::chrono::milliseconds shutdown_budget{30000};
  std::shared_ptr<LinkState> link;
  std::shared_ptr<TaskPool> pool;
};

// Starts the four threads over `link`; the error text when a thread could not be started (the
// threads already started are stopped and joined, the connection closed).
std::variant<ExecutorHandle, std::string> start_threads(ExecutorLink link, std::shared_ptr<TaskPool> pool);

// Whether the session ended within `timeout` (waits in slices of at most 20 ms; a time-out past
// the clock's range waits without limit).
bool wait(const LinkState& link, std::chrono::milliseconds timeout);
// Drains within the budget, closes the connection and joins the threads.
void stop(ExecutorHandle handle);

}  // namespace korvel::worker::executor
