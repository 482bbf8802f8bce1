// The native execution pool of a worker run and the Python work it does: synchronous tasks on the
// pool's blocking threads, `async def` tasks handed to the Python package's AsyncTaskExecutor with a
// `PyJobPermit`, and the classification of what a task raised into a JobResult.
//
// The pool runs on the scheduler thread and its blocking threads, none of which holds the
// interpreter lock: each takes it through the interpreter gate (binding::EngineGil) only around its
// Python calls, and gives it back before any wait (a permit, a job, a full result channel).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/job.h"
#include "core/worker/blocking_pool.h"
#include "core/worker/permits.h"
#include "core/worker/task_pool.h"
#include "python/binding/module_state.h"
#include "python/worker/classes.h"

namespace korvel::py_worker {

inline constexpr std::string_view kPoolTarget = "_korvel::native_async::pool";
inline constexpr std::string_view kExecutorTarget = "_korvel::native_async::task_executor";

// Strong references the pool and its tasks share; released through binding::release_soon, so the
// last holder may be any thread.
struct PythonRefs {
  PythonRefs(PyObject* registry, PyObject* retry_filters, PyObject* executor, PyObject* steps,
             PyTypeObject* permit_type);
  ~PythonRefs();
  PythonRefs(const PythonRefs&) = delete;
  PythonRefs& operator=(const PythonRefs&) = delete;

  PyObject* registry;
  PyObject* retry_filters;
  PyObject* executor;
  PyObject* steps;
  PyObject* permit_type;
};

class NativePool final : public worker::TaskPool {
 public:
  // Hands a job the pool will not run (it was stopped first) back to storage; called without the
  // interpreter lock, on the pool's threads.
  using GiveBack = std::function<void(const Job&)>;

  // `blocking` runs the synchronous tasks, at most `workers` at a time. Needs the interpreter lock
  // (it reads which kinds of task the registry holds).
  NativePool(std::shared_ptr<const PythonRefs> refs, std::unique_ptr<worker::BlockingPool> blocking, uint64_t workers,
             uint64_t async_permits, GiveBack give_back);

  // Ends after the job channel closes, once every synchronous task handed on has sent its result
  // (or at once after `abandon`); asynchronous jobs stay with the executor. After `stop` the jobs
  // still coming, and those handed to the blocking threads but not started, are given back here,
  // on the calling thread: the blocking threads, which an abandoned pool leaves behind, make no
  // storage call of their own.
  void run(scheduler::JobReceiver jobs, worker::ResultSender results) override;
  bool stop() override;
  // Logs each synchronous task still running: its thread is left to it, its job to orphan recovery.
  void abandon() override;
  void cancel(const std::string&) override {}
  // Marks the task running that attempt (on a thread or in the asynchronous executor), so that its
  // end or the stop says the job timed out (its outcome then dropped here).
  void timed_out(const scheduler::TimedOutAttempt& attempt) override;
  // Before `run`: the table each job's claim epoch is read from when the pool takes the job, so
  // its result names the claim it ran under.
  void install_claim_tokens(std::shared_ptr<scheduler::ClaimTokenTable> table) override { tokens_ = std::move(table); }

  // Free threads (when the registry has synchronous tasks, or no async ones) plus free async
  // slots (when it has async tasks). A reserved job holds its thread's or slot's permit until it
  // runs, so `run` never waits for one.
  uint64_t room() override;
  // With both kinds of task in the registry, two kinds of room: free threads for every task but
  // the async ones, free async slots for the async ones, each with what its jobs hold. Otherwise
  // `room` for every task, with `taken`.
  std::vector<scheduler::KindRoom> room_by_kind() override;
  // Threads and async slots held by reserved or running jobs.
  uint64_t taken() override;
  bool reserve(const Job& job) override;
  void unreserve(const std::string& job_id) override;
  void set_room_notify(std::function<void()> fn) override;

 private:
  struct Work;

  // Shared with the tasks on the blocking threads, which may outlive an abandoned pool.
  struct Control {
    std::atomic<bool> stopping{false};
    GiveBack give_back;
    std::mutex mu;  // guards waiting
    // Jobs handed to the blocking threads that no thread has started yet, by hand-over number.
    std::unordered_map<uint64_t, std::shared_ptr<Work>> waiting;
    // Jobs a blocking thread is running, by hand-over number.
    std::unordered_map<uint64_t, std::shared_ptr<Work>> running;

    // Called by the thread that picked the work up: whether it runs the task (false once the pool
    // is stopping, or when the job was already taken back).
    bool start(uint64_t number);
    // Called by that thread with the task's outcome: its line logged and the result sent, unless
    // the reap timed the attempt out meanwhile (then a warning says so and the result is dropped).
    static void report(Work& work, scheduler::JobResult result);
    // Called by that thread once the task has reported.
    void finished(uint64_t number);
    // Every job still waiting; nothing starts after this.
    std::vector<std::shared_ptr<Work>> take_waiting();
  };

  // The permit taken for a job before it was handed over, and which kind it is for.
  struct Reserved {
    worker::Permit permit;
    bool async = false;
  };

  // Whether the task is `async def`; nothing when the registry does not hold it. Takes the
  // interpreter lock.
  std::optional<bool> registry_says_async(const std::string& task_name) const;
  bool is_async(const Job& job);
  std::optional<Reserved> take_reserved(const std::string& job_id);
  // The attempt and claim epoch the job is handed over with.
  scheduler::ResultClaim claim_of(const Job& job) const;
  // The fate the permit of the job's async attempt reads, entered for `timed_out`.
  SharedFate track_async(const Job& job);
  void submit_async(const Job& job, scheduler::ResultClaim claim, worker::Permit permit,
                    worker::ResultSender& results);

  std::shared_ptr<const PythonRefs> refs_;
  std::unique_ptr<worker::BlockingPool> blocking_;
  std::shared_ptr<worker::Semaphore> sync_permits_;
  std::shared_ptr<worker::Semaphore> async_permits_;
  uint64_t threads_;  // the permits of each, as made
  uint64_t slots_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<scheduler::ClaimTokenTable> tokens_;

  std::mutex kinds_mu_;  // guards kinds_
  std::unordered_map<std::string, bool> kinds_;  // task name -> async, for the tasks the registry holds
  std::atomic<bool> has_sync_{false};
  std::atomic<bool> has_async_{false};
  std::mutex reserved_mu_;  // guards reserved_
  std::unordered_map<std::string, Reserved> reserved_;
  // The attempts handed to the asynchronous executor whose permits live, by job id: the attempt
  // and the fate its permit reads. Entries of collected permits are swept as the table grows.
  struct AsyncAttempt {
    int32_t attempt = 0;
    std::weak_ptr<std::atomic<AttemptFate>> fate;
  };
  std::mutex async_mu_;  // guards async_attempts_
  std::unordered_map<std::string, AsyncAttempt> async_attempts_;
};

// Builds and starts the package's AsyncTaskExecutor over a PyResultSender of `results`. Needs the
// interpreter lock; null with the Python error when an import, the constructor or `start` fails.
PyObject* start_async_executorOrRaise(binding::ModuleState& state, worker::ResultSender results, PyObject* registry,
                                      uint64_t async_permits, PyObject* steps);

// Runs one synchronous job on the calling (blocking) thread and answers its result, stamped with
// `claim`; none when the interpreter is shutting down.
std::optional<scheduler::JobResult> run_sync_task(const PythonRefs& refs, const Job& job, scheduler::ResultClaim claim);

}  // namespace korvel::py_worker
