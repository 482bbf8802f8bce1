// `RiDevuz.run_worker`: turns the calling thread into a worker of the queue. Start-up builds the
// scheduler, the task and queue settings, the channels, the worker row, the native pool and the
// scheduler thread; the result loop then hands results to the scheduler in batches with the
// interpreter lock released, runs the Python result hooks and signal handlers between waits, and
// drains and shuts down in a fixed order when a stop is requested.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events/hub.h"
#include "core/log/log.h"
#include "core/records/uuid.h"
#include "core/scheduler/completion.h"
#include "core/storage/control.h"
#include "core/storage/storage.h"
#include "core/worker/fingerprint.h"
#include "core/worker/prefork/pool.h"
#include "core/worker/kept_results.h"
#include "core/worker/left_running.h"
#include "core/worker/result_wait.h"
#include "core/worker/result_writer.h"
#include "core/worker/scheduler_thread.h"
#include "core/worker/stop_signals.h"
#include "core/worker/settings.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/interpreter_gate.h"
#include "python/binding/log_bridge.h"
#include "python/worker/native_pool.h"
#include "python/worker/prefork_start.h"
#include "python/binding/python_calls.h"
#include "python/queue/queue.h"
#include "python/steps/worker_steps.h"
#include "python/queue/task_config.h"
#include "python/worker/run.h"

namespace korvel::py_worker {

std::optional<HookRecord> hook_record(const scheduler::JobOutcome& outcome, int32_t retry_count) {
  auto failed = [&](HookKind kind, const scheduler::outcome::FailedAttempt& f) {
    return HookRecord{kind, f.timed_out, retry_count, f.wall_time_ns, f.job_id, f.task_name, f.queue, f.error};
  };
  if (auto* r = std::get_if<scheduler::outcome::Retrying>(&outcome)) return failed(HookKind::Retried, *r);
  if (auto* d = std::get_if<scheduler::outcome::Dead>(&outcome)) return failed(HookKind::Dead, *d);
  if (auto* c = std::get_if<scheduler::outcome::Cancelled>(&outcome)) {
    return HookRecord{HookKind::Cancelled, false, retry_count, c->wall_time_ns, c->job_id, c->task_name, c->queue, {}};
  }
  return std::nullopt;
}

}  // namespace korvel::py_worker

namespace korvel::py_queue {

namespace {

using binding::PyRef;
using py_worker::kRunTarget;

constexpr auto kRunWorker = binding::params("RiDevuz.run_worker()", 2, "task_registry", "task_configs", "queues",
                                            "drain_timeout_secs", "tags", "worker_id", "resources", "threads",
                                            "async_concurrency", "queue_configs", "pool", "app_path", "mesh_config",
                                            "workers", "interpreter");

constexpr uint64_t kDefaultDrainSecs = 30;

struct RunArgs {
  PyObject* registry = nullptr;  // borrowed from the call
  std::vector<TaskConfig> task_configs;
  std::optional<std::vector<std::string>> queues;
  std::optional<uint64_t> drain_timeout_secs;
  std::optional<std::string> tags;
  std::optional<std::string> worker_id;
  std::optional<std::string> resources;
  int32_t threads = 1;
  int32_t async_concurrency = 100;
  std::optional<std::string> queue_configs;
  std::optional<std::string> pool;
  std::optional<std::string> app_path;
  std::optional<std::string> mesh_config;
  std::optional<uint64_t> workers;  // threads or children of this run; None or 0: the queue's `workers`
  std::optional<std::string> interpreter;  // of prefork children when KORVEL_PYTHON is not set
  std::string import_path;                 // of prefork children: this interpreter's sys.path
};

bool task_configsOrRaise(binding::ModuleState& state, PyObject* obj, std::vector<TaskConfig>* out) {
  PyRef items;
  if (!binding::sequence_itemsOrRaise(obj, &items)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    TaskConfig config;
    if (!copy_task_configOrRaise(state, PyTuple_GET_ITEM(items.get(), i), &config)) return false;
    out->push_back(std::move(config));
  }
  return true;
}

bool bind_argsOrRaise(binding::ModuleState& state, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                      RunArgs* r) {
  binding::Args a(kRunWorker);
  if (!a.bindOrRaise(args, nargsf, kwnames)) return false;
  r->registry = a[0];
  if (!task_configsOrRaise(state, a[1], &r->task_configs)) {
    binding::add_note_to_raised("while processing 'task_configs'");
    return false;
  }
  return a.getOrRaise(2, &r->queues) && a.getOrRaise(3, &r->drain_timeout_secs) && a.getOrRaise(4, &r->tags) &&
         a.getOrRaise(5, &r->worker_id) && a.getOrRaise(6, &r->resources) && a.getOrRaise(7, &r->threads) &&
         a.getOrRaise(8, &r->async_concurrency) && a.getOrRaise(9, &r->queue_configs) && a.getOrRaise(10, &r->pool) &&
         a.getOrRaise(11, &r->app_path) && a.getOrRaise(12, &r->mesh_config) && a.getOrRaise(13, &r->workers) &&
         a.getOrRaise(14, &r->interpreter);
}


// A copy of `korvel.context._queue_ref._task_retry_filters` (an empty dict when there is no queue
// object or the attribute cannot be read); TypeError when it is not a dict.
PyObject* retry_filtersOrRaise() {
  PyRef filters(PyDict_New());
  PyRef queue_ref(py_worker::import_attrOrRaise("korvel.context", "_queue_ref"));
  if (!filters || !queue_ref) return nullptr;
  if (queue_ref.get() == Py_None) return filters.release();
  PyRef found(PyObject_GetAttrString(queue_ref.get(), "_task_retry_filters"));
  if (!found) {
    PyErr_Clear();
    return filters.release();
  }
  if (!PyDict_Check(found.get())) return binding::raise_type_mismatch(found.get(), "dict");
  if (PyDict_Update(filters.get(), found.get()) < 0) return nullptr;
  return filters.release();
}

std::optional<std::string> fingerprint_of(PyObject* registry) {
  if (!PyDict_Check(registry)) return std::nullopt;
  std::vector<std::string> names;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(registry, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    names.emplace_back(text, static_cast<size_t>(size));
  }
  return worker::registry_fingerprint(std::move(names));
}

std::string host_name() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
  PyRef decoded(PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(strnlen(buffer, sizeof(buffer))), "replace"));
  const char* text = decoded ? PyUnicode_AsUTF8(decoded.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return {};
  }
  return text;
}

std::string join_queues(const std::vector<std::string>& queues) {
  std::string joined;
  for (const std::string& name : queues) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

// The configuration read and checked again, then the hub with its sinks built and started.
std::variant<std::shared_ptr<events::EventsHub>, events::ConfigError> build_events_hub(const std::string& text) {
  auto parsed = events::parse_events_config(text);
  if (auto* error = std::get_if<events::ConfigError>(&parsed)) return std::move(*error);
  return events::EventsHub::build(std::get<events::EventsConfig>(parsed));
}

// Shuts the run's events hub down when the run ends, whichever way it ends, giving the sinks the
// queue's drain time; declared before the run so that it ends after the scheduler thread.
class HubGuard {
 public:
  HubGuard(std::shared_ptr<events::EventsHub> hub, DrainDuration drain) : hub_(std::move(hub)), drain_(drain) {}
  HubGuard(const HubGuard&) = delete;
  HubGuard& operator=(const HubGuard&) = delete;
  ~HubGuard() {
    if (hub_) binding::without_gil([&] { hub_->shutdown_for(drain_.seconds, drain_.nanoseconds); });
  }

 private:
  std::shared_ptr<events::EventsHub> hub_;
  DrainDuration drain_;
};

// The result hooks of the calls a handed-off writer finished. The writer's thread runs no Python:
// it collects their records here, and they run on the main thread with the queue object of the run
// they belong to, when the next run starts or, at the latest, at exit once every handed-off writer
// has ended (run_late_hooks).
struct LateHooks {
  std::mutex mu;  // guards records
  std::vector<py_worker::HookRecord> records;
};

// A handed-off run's hooks with its queue object. Read and written with the interpreter lock held.
struct HandedOff {
  std::shared_ptr<LateHooks> hooks;
  PyRef queue_ref;
};

std::vector<HandedOff>& handed_off_runs() {
  static std::vector<HandedOff> runs;  // emptied by the exit hook, before finalization
  return runs;
}

// Runs the hook records collected so far, oldest hand-off first; at exit (`last`), after every
// writer has ended, the handed-off runs are forgotten too. Interpreter lock held.
void run_late_hooks(bool last) {
  std::vector<HandedOff> runs;
  runs.swap(handed_off_runs());  // a hook may start another run, which adds to the list
  for (HandedOff& run : runs) {
    std::vector<py_worker::HookRecord> records;
    {
      std::lock_guard lock(run.hooks->mu);
      records.swap(run.hooks->records);
    }
    for (const py_worker::HookRecord& record : records) py_worker::dispatch_result_hook(record, run.queue_ref.get());
  }
  if (last) return;
  std::vector<HandedOff>& now = handed_off_runs();
  now.insert(now.begin(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
}

// The outcomes of a result batch the run could not wait for, on the writer's thread after the run
// handed it off (or on the run's thread for calls that had ended uncollected; no Python either
// way). A result storage did not take is given up with an error naming the job, which stays
// claimed by this worker and goes to orphan recovery; the hook records of the others go to `late`.
void settle_orphaned(worker::ResultWriter::Finished call, LateHooks& late) {
  for (size_t i = 0; i < call.outcomes.size(); ++i) {
    if (call.outcomes[i].ok()) {
      const auto* failure = std::get_if<scheduler::JobFailure>(&call.batch[i]);
      if (auto record = py_worker::hook_record(*call.outcomes[i], failure ? failure->retry_count : 0)) {
        std::lock_guard lock(late.mu);
        late.records.push_back(std::move(*record));
      }
      continue;
    }
    const CoreError& error = call.outcomes[i].error();
    if (worker::is_transient(error)) {
      KORVEL_LOG_ERROR(kRunTarget, "[korvel] giving up the result of job {} at shutdown: {}",
                       scheduler::job_id_of(call.batch[i]), error.to_string());
    } else {
      KORVEL_LOG_ERROR(kRunTarget, "[korvel] result handling error for job {}: {}", scheduler::job_id_of(call.batch[i]),
                       error.to_string());
    }
  }
}

// At exit, before the interpreter and the library's static data go: what ended runs left running
// (result batches still being written, scheduler threads still in a storage call) finishes, then the
// result hooks of the batches written after their run returned run. Log records still reach Python:
// this runs before the log bridge's own exit hook, registered first.
PyObject* finish_left_running(PyObject*, PyObject*) {
  binding::without_gil([] { worker::join_left_running(); });
  run_late_hooks(/*last=*/true);
  Py_RETURN_NONE;
}

PyMethodDef finish_left_running_def = {"_finish_worker_threads", finish_left_running, METH_NOARGS, nullptr};

// Registers finish_left_running once per process, after the log bridge's exit hook.
bool register_worker_exit_hooksOrRaise() {
  static bool registered = false;  // read and written with the interpreter lock held
  if (!registered) {
    registered = binding::register_exit_hookOrRaise() && binding::at_exitOrRaise(&finish_left_running_def);
  }
  return registered;
}

// One run between start-up and return; owns what the run built.
class WorkerRun {
 public:
  WorkerRun(const Queue& q, std::string worker_id, std::shared_ptr<scheduler::SchedulerState> state,
            worker::ResultReceiver results, PyObject* executor, uint64_t drain_secs)
      : q_(q),
        worker_id_(std::move(worker_id)),
        state_(std::move(state)),
        results_(std::move(results)),
        executor_(executor),
        drain_secs_(drain_secs) {}

  // Starts the result writer, then the scheduler threads running `pool`. When the system refuses a
  // thread, nothing was claimed and the error names the thread.
  Status start(std::optional<bool> push_dispatch, std::shared_ptr<worker::TaskPool> pool,
               worker::ResultSender results, size_t in_flight) {
    pool_ = pool;
    auto writer = worker::ResultWriter::start(
        [state = state_](std::vector<scheduler::JobResult>& batch) {
          return worker::handle_result_batch(*state, batch);
        },
        [late = late_](worker::ResultWriter::Finished call) { settle_orphaned(std::move(call), *late); },
        std::move(results_));
    if (!writer.ok()) return writer.error();
    writer_ = std::move(writer).value();
    return thread_->start(push_dispatch, state_, std::move(pool), std::move(results), in_flight);
  }

  // The result loop, drain and shutdown; None, or null with the exception a signal handler raised.
  // The writer reads the result channel and hands each batch to the result handler; this thread
  // settles the outcomes (result hooks, kept results) and runs Python's signal handlers between
  // waits of at most 100 ms, however long a call takes.
  // A pool that could not start ends the run as a shutdown does (the jobs claimed meanwhile were
  // given back), then raises RuntimeError saying why.
  PyObject* runOrRaise() {
    PyObject* out = run_loopOrRaise();
    std::optional<std::string> failed = pool_->failed_start();
    if (out == nullptr || !failed) return out;
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, failed->c_str());
    return nullptr;
  }

  PyObject* run_loopOrRaise() {
    for (;;) {
      Slice slice = wait_slice(/*watch_stop=*/true);
      if (!check_signals()) return exception_exit();
      if (slice.done) {
        settle(std::move(*slice.done));
      } else if (slice.stop) {
        break;
      } else if ((writer_->disconnected() && !writer_->busy()) || idle_and_finished() || pool_->failed_start()) {
        return shutdown();
      }
      if (!retry_due()) return interrupted_exit();
    }
    begin_drain();
    for (;;) {
      if (drain_expired()) return shutdown(/*drain_expired=*/true);
      Slice slice = wait_slice(/*watch_stop=*/false);
      if (!check_signals()) return exception_exit();
      if (slice.done) {
        settle(std::move(*slice.done));
      } else if (!writer_->busy() && (writer_->disconnected() || (idle_and_finished() && kept_.empty()))) {
        break;
      }
      if (!retry_due()) return interrupted_exit();
    }
    return shutdown();
  }

  // Start-up failed after the row was written: the row stays (the dead-worker sweep removes it).
  void abandon() { forget_registration(); }

  // A thread of the run could not be started: nothing was claimed; the run ends as a shutdown does
  // and raises RuntimeError with `error`'s text.
  PyObject* fail_start(const CoreError& error) {
    const std::string text = error.text_payload() ? *error.text_payload() : error.to_string();
    finish();
    // The pool's own records of the failed start come before the error that ends the call.
    binding::without_gil([] { binding::wait_for_forwarded_logs(); });
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }

 private:
  bool idle_and_finished() { return thread_->finished() && scheduler::dispatcher::nothing_in_flight(*state_); }

  // Runs Python's signal handlers; false when one raised. When none raised and none asked the run
  // to stop, the stop signals that had arrived are acted on: a pool holding its jobs for them goes on.
  bool check_signals() {
    const uint64_t arrived = worker::stop_signals::arrived();
    if (PyErr_CheckSignals() < 0) return false;
    if (!stop_requested()) worker::stop_signals::acted_on(arrived);
    return true;
  }
  bool stop_requested() const { return q_.run_control->should_stop(worker_id_); }

  // The drain: no further claims, no job that has not started yet runs here. Only the first call
  // does anything; the drain limit counts from its start.
  void begin_drain() {
    if (drain_start_) return;
    drain_start_ = std::chrono::steady_clock::now();
    stop_pool();
  }

  bool drain_expired() const {
    if (!drain_start_) return false;
    const auto elapsed = std::chrono::steady_clock::now() - *drain_start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) >= drain_secs_;
  }

  // Why a wait for the result writer was given up.
  enum class Interruption {
    None,
    Signal,      // a signal handler raised: the exception is pending
    DrainLimit,  // the drain limit passed
  };

  PyObject* interrupted_exit() {
    return interrupted_ == Interruption::Signal ? exception_exit() : shutdown(/*drain_expired=*/true);
  }

  struct Slice {
    std::optional<worker::ResultWriter::Finished> done;
    bool stop = false;
  };

  // One wait with the lock released: when `watch_stop`, the stop test first (holding: stop at once,
  // nothing taken); then up to one result wait for the writer's oldest call not collected yet.
  Slice wait_slice(bool watch_stop) {
    return binding::without_gil([&] {
      Slice slice;
      if (watch_stop && stop_requested()) {
        slice.stop = true;
      } else {
        slice.done = writer_->wait_for(worker::kResultWait);
      }
      return slice;
    });
  }

  // Waits for the writer's oldest call not collected yet, in slices. After each slice the signal
  // handlers run, and the stop test (which begins the drain) or the drain limit is checked, so a
  // call that storage holds up delays neither. Null when a signal handler raised or the drain limit
  // passed (`interrupted_` says which): the call is left with the writer.
  std::optional<worker::ResultWriter::Finished> await_writer() {
    for (;;) {
      Slice slice = wait_slice(/*watch_stop=*/!drain_start_ && !stopping_);
      if (slice.done) return std::move(slice.done);
      if (!check_signals()) {
        interrupted_ = Interruption::Signal;
        return std::nullopt;
      }
      if (slice.stop) begin_drain();
      if (drain_expired()) {
        interrupted_ = Interruption::DrainLimit;
        return std::nullopt;
      }
    }
  }

  // What becomes of a result whose handling failed for a reason that may pass.
  enum class Attempt {
    First,  // kept, with a warning naming the job
    Again,  // kept again, counted in one warning for the round
    Last,   // given up, with an error naming the job
  };

  // What a call handed to the writer is settled as: its attempt and each result's failure count.
  struct Submitted {
    Attempt attempt;
    std::vector<uint32_t> failures;
  };

  // The kept results whose back-off is over; false when the run must end (see await_writer).
  bool retry_due() {
    const bool handled = kept_.empty() || retry(kept_.take_due(worker::KeptResults::Clock::now()), Attempt::Again);
    note_kept();
    return handled;
  }

  // Tells the scheduler how many results are kept (it claims nothing while any are), and wakes it
  // when the last one went.
  void note_kept() {
    const size_t before = state_->kept_results.exchange(kept_.size());
    if (before > 0 && kept_.empty()) binding::without_gil([&] { state_->dispatch_notify.notify_one(); });
  }

  // Hands kept results to the result handler, the first alone: while storage is still away it fails
  // again and the others are not tried (put back, or given up on the last attempt), so a long outage
  // costs one pool time-out per round rather than one per kept result. Waits for the calls (and
  // settles those submitted before); false when the run must end first (see await_writer), the
  // results not handed over yet being kept.
  bool retry(std::vector<worker::KeptResults::Kept> due, Attempt attempt) {
    if (due.empty()) return true;
    std::vector<worker::KeptResults::Kept> rest(std::make_move_iterator(due.begin() + 1),
                                                std::make_move_iterator(due.end()));
    due.resize(1);
    submit(std::move(due), attempt);
    const std::optional<size_t> failed = settle_submitted();
    if (failed == 0) {
      if (rest.empty()) return true;
      submit(std::move(rest), attempt);
      return settle_submitted().has_value();
    }
    const auto now = worker::KeptResults::Clock::now();
    for (worker::KeptResults::Kept& k : rest) {
      if (failed && attempt == Attempt::Last) {
        KORVEL_LOG_ERROR(kRunTarget, "[korvel] giving up the result of job {} at shutdown: storage is unreachable",
                         scheduler::job_id_of(k.result));
      } else {
        kept_.defer(std::move(k), now);
      }
    }
    return failed.has_value();
  }

  // Hands the batch to the writer; `submitted_` notes what its outcomes are settled as.
  void submit(std::vector<worker::KeptResults::Kept> batch, Attempt attempt) {
    Submitted noted{attempt, {}};
    std::vector<scheduler::JobResult> results;
    results.reserve(batch.size());
    noted.failures.reserve(batch.size());
    for (worker::KeptResults::Kept& k : batch) {
      results.push_back(std::move(k.result));
      noted.failures.push_back(k.failures);
    }
    writer_->submit(std::move(results));
    submitted_.push_back(std::move(noted));
  }

  // Waits for the batches submitted and settles every call up to the last of them, in order. How
  // many results of that last one failed for a reason that may pass; null when the run must end
  // first (see await_writer).
  std::optional<size_t> settle_submitted() {
    size_t transient = 0;
    while (!submitted_.empty()) {
      std::optional<worker::ResultWriter::Finished> done = await_writer();
      if (!done) return std::nullopt;
      const bool own = done->submitted;
      const size_t failed = settle(std::move(*done));
      if (own) transient = failed;
    }
    return transient;
  }

  // Settles the calls that have ended, without waiting.
  void settle_ended() {
    while (std::optional<worker::ResultWriter::Finished> done = writer_->wait_for(std::chrono::milliseconds(0))) {
      settle(std::move(*done));
    }
  }

  // Once the writer reads no more: waits for every call and settles them. False when the run must
  // end first (see await_writer).
  bool settle_all() {
    while (writer_->busy()) {
      std::optional<worker::ResultWriter::Finished> done = await_writer();
      if (!done) return false;
      settle(std::move(*done));
    }
    return true;
  }

  // The outcomes of a call (a batch read from the channel is a first attempt). A result that failed
  // for a reason that may pass (storage unreachable) is kept for another attempt after a back-off,
  // unless this was the last attempt; any other failure is logged and the result dropped; the
  // result hooks run for the others. A failure that shows storage away during the drain is noted:
  // the later steps of the shutdown do not wait for storage again. Returns how many failed for a
  // reason that may pass.
  size_t settle(worker::ResultWriter::Finished done) {
    Submitted noted{Attempt::First, std::vector<uint32_t>(done.batch.size(), 0)};
    if (done.submitted) {
      noted = std::move(submitted_.front());
      submitted_.pop_front();
    }
    const Attempt attempt = noted.attempt;
    std::vector<scheduler::JobResult>& results = done.batch;
    const std::vector<Result<scheduler::JobOutcome>>& outcomes = done.outcomes;
    const auto now = worker::KeptResults::Clock::now();
    size_t transient = 0;
    std::optional<CoreError> last_error;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (state_->shutdown_probe.failed(outcomes[i])) {
        const CoreError& error = outcomes[i].error();
        const std::string job_id = scheduler::job_id_of(results[i]);
        if (attempt == Attempt::Last && worker::is_transient(error)) {
          KORVEL_LOG_ERROR(kRunTarget, "[korvel] giving up the result of job {} at shutdown: {}", job_id,
                           error.to_string());
          ++transient;
        } else if (attempt != Attempt::Last && kept_.keep({std::move(results[i]), noted.failures[i]}, error, now)) {
          if (attempt == Attempt::First) {
            KORVEL_LOG_WARN(kRunTarget, "[korvel] result handling error: {}; the result of job {} is kept for "
                            "another attempt", error.to_string(), job_id);
          }
          ++transient;
          last_error = error;
        } else if (attempt != Attempt::Last && worker::is_transient(error)) {
          KORVEL_LOG_ERROR(kRunTarget, "[korvel] {} results are kept already: the result of job {} is dropped and "
                           "the job left to orphan recovery ({})", kept_.size(), job_id, error.to_string());
        } else {
          KORVEL_LOG_ERROR(kRunTarget, "[korvel] result handling error for job {}: {}", job_id, error.to_string());
        }
        continue;
      }
      const auto* failure = std::get_if<scheduler::JobFailure>(&results[i]);
      if (auto record = py_worker::hook_record(*outcomes[i], failure ? failure->retry_count : 0)) {
        py_worker::dispatch_result_hook(*record);
      }
    }
    if (attempt == Attempt::Again && last_error) {
      KORVEL_LOG_WARN(kRunTarget, "[korvel] {} kept result(s) failed again, {} kept in all: {}", transient,
                      kept_.size(), last_error->to_string());
    }
    return transient;
  }

  void forget_registration() {
    std::lock_guard lock(q_.registrations->mu);
    if (auto it = q_.registrations->by_id.find(worker_id_); it != q_.registrations->by_id.end()) {
      q_.registrations->by_id.erase(it);
    }
  }

  // The run's row is going: a heartbeat from here on does not register the worker again. With
  // `returning`, what stays of the entry for the heartbeat thread's last calls is a record of its
  // own, armed and holding what the run's record holds now (the run's state goes with the run).
  void end_registration(bool returning) {
    std::shared_ptr<scheduler::ShutdownProbe> kept;
    if (returning) {
      kept = std::make_shared<scheduler::ShutdownProbe>();
      kept->arm();
      if (std::optional<CoreError> away = state_->shutdown_probe.away()) kept->note(*away);
    }
    std::lock_guard lock(q_.registrations->mu);
    auto it = q_.registrations->by_id.find(worker_id_);
    if (it == q_.registrations->by_id.end()) return;
    it->second.ended = true;
    if (kept) it->second.storage_away = std::move(kept);
  }

  // The scheduler claims nothing more and the pool starts no job: those it was handed but has not
  // started, and those the async executor holds but has not begun, are given back. From here on,
  // once one storage call of the shutdown finds storage unreachable, the others are not tried.
  void stop_pool() {
    state_->shutdown_probe.arm();
    binding::without_gil([&] {
      state_->shutdown_notify.notify_one();
      pool_->stop();
    });
    const std::vector<std::string> unstarted = unstarted_async_jobs();
    binding::without_gil([&] {
      for (const std::string& job_id : unstarted) scheduler::give_back(*state_, job_id);
    });
  }

  // The ids the async executor's `take_unstarted` answers; none when there is no executor or the
  // call fails (logged: those jobs then run during the drain).
  std::vector<std::string> unstarted_async_jobs() {
    std::vector<std::string> ids;
    if (!executor_) return ids;
    PyRef taken(PyObject_CallMethod(executor_.get(), "take_unstarted", nullptr));
    if (taken && binding::from_python_notedOrRaise(taken.get(), "take_unstarted()", &ids)) return ids;
    const std::string text = py_worker::raised_display_text();
    KORVEL_LOG_WARN(kRunTarget, "[korvel] could not take the async jobs not started yet: {}", text);
    return {};
  }

  // The results still kept and the writer's call still running are finished by the writer on its
  // own thread (the run does not wait for them; their result hooks run later, see LateHooks); an
  // idle writer ends here.
  void release_writer() {
    if (!writer_) return;
    if (!kept_.empty()) {
      std::vector<scheduler::JobResult> rest;
      for (worker::KeptResults::Kept& k : kept_.take_all()) rest.push_back(std::move(k.result));
      writer_->submit(std::move(rest));
    }
    if (writer_->busy()) {
      PyRef queue_ref(py_worker::import_attrOrRaise("korvel.context", "_queue_ref"));
      if (!queue_ref) {
        const std::string text = py_worker::raised_display_text();
        KORVEL_LOG_WARN(kRunTarget, "[korvel] the result hooks of the batches still being written will not run: {}",
                        text);
      } else {
        handed_off_runs().push_back(HandedOff{late_, std::move(queue_ref)});
      }
    }
    binding::without_gil([&] {
      if (writer_->busy()) {
        worker::ResultWriter::hand_off(std::move(writer_));
      } else {
        writer_.reset();
      }
    });
  }

  // A signal handler raised: the scheduler claims nothing more, everything else is left as it is
  // (the row stays for the dead-worker sweep; results sent later are dropped with the channel, those
  // already waiting in it go to the writer).
  // Tasks still running are abandoned to their threads (their jobs go to orphan recovery). The
  // scheduler threads (the loop may be inside a storage call, the intake gives back the jobs it
  // still holds) and a result batch still being written are not waited for but left running: the
  // process's exit waits for them, as an engine thread still working while the exit destroys the
  // library's static data would crash it.
  PyObject* exception_exit() {
    PyObject* raised = binding::take_raised();
    for (const worker::KeptResults::Kept& k : kept_.take_all()) {
      KORVEL_LOG_ERROR(kRunTarget, "[korvel] giving up the kept result of job {}: the worker run was interrupted",
                       scheduler::job_id_of(k.result));
    }
    stop_pool();
    binding::without_gil([&] {
      pool_->abandon();
      writer_->stop_reading();
      worker::leave_running(std::move(thread_));
    });
    release_writer();
    end_registration(/*returning=*/true);
    binding::restore_raised(raised);
    return nullptr;
  }

  PyObject* shutdown(bool drain_expired = false) {
    stopping_ = true;
    // Results that come after the drain are dropped with the channel (those waiting in it when it
    // goes are still handled by the writer), so no task thread can stay blocked on a full channel
    // while the scheduler thread is joined (its tasks may need this lock).
    // Tasks still running past the drain limit are left to their threads; their jobs go to orphan
    // recovery once the row is gone.
    stop_pool();
    binding::without_gil([&] {
      if (drain_expired) pool_->abandon();
      writer_->stop_reading();
      thread_->join();
    });
    // Past the drain limit, the calls that have ended are settled and the calls still being
    // written, with the kept results, are left to the writer.
    if (drain_expired) settle_ended();
    const bool settled =
        drain_expired || (settle_all() && (kept_.empty() || retry(kept_.take_all(), Attempt::Last)));
    if (!settled && interrupted_ == Interruption::Signal) return exception_exit();
    release_writer();
    finish();
    Py_RETURN_NONE;
  }

  // The end of every run that got past start-up: the async executor stops, the row goes.
  void finish() {
    PyRef stopped(executor_ ? PyObject_CallMethod(executor_.get(), "stop", nullptr) : Py_NewRef(Py_None));
    if (!stopped) {
      const std::string text = py_worker::raised_display_text();  // taken off the thread even when the log is off
      KORVEL_LOG_WARN(kRunTarget, "[korvel] async executor stop failed: {}", text);
    }
    // The row's removal and the heartbeat calls meanwhile and after share the run's record of
    // storage found away: once one of them found it away the others fail at once.
    end_registration(/*returning=*/false);
    unregister();
    end_registration(/*returning=*/true);
    q_.run_control->remove_draining(worker_id_);
  }

  // The row goes, unless the shutdown found storage unreachable: then it stays for the dead-worker
  // sweep (the jobs still claimed by this worker go to orphan recovery once its beat is stale).
  void unregister() {
    const Status removed = state_->shutdown_probe.unless_away(
        [&] { return binding::without_gil([&] { return storage::unregister_worker(q_.storage, worker_id_); }); });
    if (removed.ok()) return;
    KORVEL_LOG_WARN(kRunTarget, "[korvel] could not remove the row of worker {}: {}; the dead-worker sweep removes it",
                    worker_id_, removed.error().to_string());
  }

  const Queue& q_;
  std::string worker_id_;
  std::shared_ptr<scheduler::SchedulerState> state_;
  worker::ResultReceiver results_;  // until the writer takes it
  PyRef executor_;
  uint64_t drain_secs_;
  std::optional<std::chrono::steady_clock::time_point> drain_start_;  // set when the drain began
  bool stopping_ = false;                                               // shutdown began
  Interruption interrupted_ = Interruption::None;
  std::unique_ptr<worker::SchedulerThread> thread_ = std::make_unique<worker::SchedulerThread>();
  std::shared_ptr<worker::TaskPool> pool_;
  worker::KeptResults kept_;  // results to hand to the result handler again; this thread only
  std::deque<Submitted> submitted_;  // the writer's calls not settled yet, oldest first
  // The hook records of the writer's calls once it is handed off.
  std::shared_ptr<LateHooks> late_ = std::make_shared<LateHooks>();
  // Declared after the scheduler state it writes through; ends (or is handed off) before the run.
  std::unique_ptr<worker::ResultWriter> writer_;
};

// 14-15 for pool="prefork": children started with the app path, fenced on the worker id, handed
// the scheduler's claim tokens; `request_cancel` reaches them through the queue's cancel route
// while the run lasts.
PyObject* run_prefork(const Queue& q, const std::string& worker_id, std::shared_ptr<scheduler::SchedulerState> state,
                      worker::ResultSender result_tx, worker::ResultReceiver result_rx, const RunArgs& r,
                      uint64_t workers) {
  WorkerRun run(q, worker_id, state, std::move(result_rx), nullptr, r.drain_timeout_secs.value_or(kDefaultDrainSecs));
  auto pool = std::make_shared<worker::prefork::PreforkPool>(workers, r.app_path.value_or(""), worker_id, false);
  pool->install_claim_tokens(state->claim_tokens);
  pool->set_give_back([state](const Job& job) { scheduler::give_back(*state, job); });
  auto route = std::make_shared<const CancelNotifier>(
      [weak = std::weak_ptr<worker::prefork::PreforkPool>(pool)](const std::string& job_id) {
        if (auto p = weak.lock()) p->cancel(job_id);
      });
  set_cancel_route(*q.cancel_route, route);
  if (r.interpreter) pool->set_default_interpreter(*r.interpreter);
  pool->set_import_path(r.import_path);
  // A stop signal (Ctrl-C, a service manager's SIGTERM) holds the jobs not handed to a child yet
  // from the moment it arrives until this run acted on it.
  worker::stop_signals::watch();
  worker::stop_signals::acted_on(worker::stop_signals::arrived());
  pool->hold_on_stop_signals();
  Status started =
      binding::without_gil([&] { return run.start(q.push_dispatch, pool, std::move(result_tx), workers); });
  if (!started.ok()) {
    clear_cancel_route_if(*q.cancel_route, route);
    return run.fail_start(started.error());
  }
  PyObject* out = run.runOrRaise();
  clear_cancel_route_if(*q.cancel_route, route);
  return out;
}

PyObject* run_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [&](const Queue& q, binding::ModuleState& module_state) -> PyObject* {
      RunArgs r;
      if (!bind_argsOrRaise(module_state, args, nargsf, kwnames, &r) ||
          !pool_workersOrRaise("workers", r.workers.value_or(0))) {
        return nullptr;
      }
      const bool prefork = r.pool == "prefork";
      if (prefork && !py_worker::children_import_pathOrRaise(&r.import_path)) return nullptr;
      const uint64_t workers = r.workers.value_or(0) != 0 ? *r.workers : q.workers;
      // 4: the events hub, before anything starts; shut down (drained) at every exit of the run.
      std::shared_ptr<events::EventsHub> hub;
      if (q.event_sinks) {
        auto built = binding::without_gil([&] { return build_events_hub(*q.event_sinks); });
        if (auto* error = std::get_if<events::ConfigError>(&built)) return binding::raise_validation(error->to_string());
        hub = std::get<std::shared_ptr<events::EventsHub>>(std::move(built));
        std::lock_guard lock(q.events_hub->mu);
        q.events_hub->hub = hub;
      }
      const HubGuard hub_guard(hub, q.event_sinks_drain);
      if (!register_worker_exit_hooksOrRaise()) return nullptr;
      run_late_hooks(/*last=*/false);

      // 1-3: queues, in-flight cap, worker id, the scheduler.
      std::vector<std::string> queues = r.queues.value_or(std::vector<std::string>{"default"});
      const uint64_t async_permits = static_cast<uint64_t>(std::max<int32_t>(r.async_concurrency, 1));
      scheduler::SchedulerConfig config;
      config.result_ttl_ms = q.result_ttl_ms;
      config.batch_size = q.scheduler_batch_size;
      config.max_in_flight = scheduler::max_in_flight_for(workers, async_permits, prefork);
      config.dlq_auto_retry_delay_ms = q.dlq_auto_retry_delay_ms;
      config.retention = q.retention;
      config.poll_interval = worker::poll_interval_of(q.scheduler_poll_interval_ms);
      config.reap_interval = q.scheduler_reap_interval;
      config.cleanup_interval = q.scheduler_cleanup_interval;
      config.dlq_auto_retry_max = static_cast<uint32_t>(std::max<int32_t>(q.dlq_auto_retry_max, 0));
      std::string worker_id = r.worker_id ? *r.worker_id : records::new_uuid_v7();
      auto state = scheduler::scheduler_new(storage::clone_backend(q.storage), queues, config, q.ns);
      state->claim_owner = worker_id;
      state->events_hub = hub;

      // 5-6: the run's durable-step handle, fenced on the worker id; the retry filters.
      PyRef steps(py_worker_steps::new_worker_steps_object(
          module_state, py_worker_steps::WorkerStepsRecord{worker_id, storage::clone_backend(q.storage), q.ns}));
      if (!steps) return nullptr;
      PyRef filters(retry_filtersOrRaise());
      if (!filters) return nullptr;

      // 7-8: task and queue settings, all checked before anything is written but the breakers.
      std::vector<std::pair<std::string, scheduler::TaskSettings>> task_settings;
      for (const TaskConfig& c : r.task_configs) {
        auto settings = worker::task_settings(c);
        if (!settings.ok()) return binding::raise_validation(*settings.error().text_payload());
        task_settings.emplace_back(c.name, std::move(settings).value());
      }
      if (r.queue_configs) {
        auto applied = worker::apply_queue_configs(*state, *r.queue_configs);
        if (!applied.ok()) return binding::raise_validation(*applied.error().text_payload());
        if (!*applied) {
          KORVEL_LOG_WARN(kRunTarget, "[korvel] queue_configs is not a JSON object; no queue settings applied");
        }
      }
      binding::without_gil([&] {
        for (auto& [name, settings] : task_settings) scheduler::register_circuit_breakers(*state, name, settings);
      });

      // 9-13: channels (room for twice what the pool may run at once), the worker row.
      const size_t in_flight = static_cast<size_t>(*config.max_in_flight);
      auto [result_tx, result_rx] = scheduler::make_channel<scheduler::JobResult>(2 * in_flight);
      WorkerRegistration reg;
      reg.worker_id = worker_id;
      reg.queues = join_queues(queues);
      reg.tags = r.tags;
      reg.resources = r.resources;
      reg.threads = r.threads;
      reg.hostname = host_name();
      reg.pid = static_cast<int32_t>(getpid());
      reg.pool_type = r.pool;
      reg.sdk = "python";
      reg.sdk_version = "2.1.0";
      reg.registry_fingerprint = fingerprint_of(r.registry);
      reg.ns = q.ns;
      Status registered = binding::without_gil([&] { return storage::register_worker(q.storage, reg); });
      if (!registered.ok()) {
        KORVEL_LOG_WARN(kRunTarget, "[korvel] could not register worker {}: {}", worker_id,
                        registered.error().to_string());
      }
      {
        std::lock_guard lock(q.registrations->mu);
        std::erase_if(q.registrations->by_id, [](const auto& entry) { return entry.second.ended; });
        q.registrations->by_id.insert_or_assign(
            worker_id, RunRegistrations::LiveRun{reg, std::shared_ptr<scheduler::ShutdownProbe>(state, &state->shutdown_probe)});
      }

      if (prefork) return run_prefork(q, worker_id, state, std::move(result_tx), std::move(result_rx), r, workers);

      // 14: the native pool and its asynchronous executor.
      PyObject* executor = py_worker::start_async_executorOrRaise(module_state, result_tx.clone(), r.registry,
                                                                  async_permits, steps.get());
      WorkerRun run(q, worker_id, state, std::move(result_rx), executor, r.drain_timeout_secs.value_or(kDefaultDrainSecs));
      if (executor == nullptr) {
        run.abandon();
        return nullptr;
      }
      auto refs = std::make_shared<const py_worker::PythonRefs>(r.registry, filters.get(), executor, steps.get(),
                                                                module_state.job_permit_type);
      auto blocking = binding::without_gil([&] { return worker::BlockingPool::start(std::max<size_t>(workers, 1)); });
      if (!blocking.ok()) return run.fail_start(blocking.error());
      auto pool = std::make_shared<py_worker::NativePool>(
          std::move(refs), std::move(blocking).value(), workers, async_permits,
          [state](const Job& job) { scheduler::give_back(*state, job); });
      pool->install_claim_tokens(state->claim_tokens);

      // 15: the result writer and the scheduler threads.
      Status started =
          binding::without_gil([&] { return run.start(q.push_dispatch, pool, std::move(result_tx), in_flight); });
      if (!started.ok()) return run.fail_start(started.error());
      return run.runOrRaise();
    });
  });
}

}  // namespace

std::vector<PyMethodDef> worker_run_methods() {
  return {
      binding::method_fastcall(
          "run_worker", run_worker,
          "run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, "
          "worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, "
          "app_path=None, mesh_config=None, workers=None, interpreter=None)\n--\n\n"
          "Run the worker loop. This blocks until interrupted."),
  };
}

}  // namespace korvel::py_queue
