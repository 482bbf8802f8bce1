/*
 * Runs the jobs a worker is sent, either on blocking threads or through the Python
 * `AsyncTaskExecutor`, each kind bounded by its own semaphore. The poller reads the free room and
 * reserves a permit per job; `run` then picks up that permit, or waits for one, and hands the job
 * on. Thread jobs move from `waiting` to `running` under the control block's lock, so each is
 * either started or given back at stop. A verdict from the reap reaches both kinds through a
 * shared fate, and a thread job so marked logs its result instead of sending it.
 */
#include "python/worker/native_pool.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/worker/task_lines.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/interpreter_gate.h"
#include "python/binding/ref.h"
#include "python/binding/python_calls.h"
#include "python/worker/classes.h"

namespace korvel::py_worker {

using binding::PyRef;

// Takes a new reference to each object, so the interpreter lock must be held here.
PythonRefs::PythonRefs(PyObject* registry_, PyObject* retry_filters_, PyObject* executor_, PyObject* steps_,
                       PyTypeObject* permit_type_)
    : registry(Py_NewRef(registry_)),
      retry_filters(Py_NewRef(retry_filters_)),
      executor(Py_NewRef(executor_)),
      steps(Py_NewRef(steps_)),
      permit_type(Py_NewRef(reinterpret_cast<PyObject*>(permit_type_))) {}

// Queued closures share these references, so the last owner may be a pool thread; `release_soon`
// is used instead of a plain decref, which would need the interpreter lock.
PythonRefs::~PythonRefs() {
  for (PyObject* obj : {registry, retry_filters, executor, steps, permit_type}) binding::release_soon(obj);
}

// Returns a new reference to an executor whose `start` has returned, or null with the exception
// set. The executor reports through `sender`, which takes over `results`.
PyObject* start_async_executorOrRaise(binding::ModuleState& state, worker::ResultSender results, PyObject* registry,
                                      uint64_t async_permits, PyObject* steps) {
  PyRef sender(new_result_senderOrRaise(state, std::move(results)));
  if (!sender) return nullptr;
  PyRef cls(import_attrOrRaise("korvel.async_support.executor", "AsyncTaskExecutor"));
  if (!cls) return nullptr;
  PyRef queue_ref(import_attrOrRaise("korvel.context", "_queue_ref"));
  if (!queue_ref) return nullptr;
  PyRef permits(PyLong_FromUnsignedLongLong(async_permits));
  if (!permits) return nullptr;
  PyRef executor(PyObject_CallFunctionObjArgs(cls.get(), sender.get(), registry, queue_ref.get(), permits.get(),
                                              steps, nullptr));
  if (!executor) return nullptr;
  PyRef started(PyObject_CallMethod(executor.get(), "start", nullptr));
  if (!started) return nullptr;
  return executor.release();
}

// Zero workers still gives one thread and one permit, while zero async permits stays zero. The
// registry is read once to sort the known tasks by kind, which needs the interpreter lock; tasks
// added later are looked up by `is_async`.
NativePool::NativePool(std::shared_ptr<const PythonRefs> refs, std::unique_ptr<worker::BlockingPool> blocking,
                       uint64_t workers, uint64_t async_permits, GiveBack give_back)
    : refs_(std::move(refs)),
      blocking_(std::move(blocking)),
      sync_permits_(worker::Semaphore::make(workers == 0 ? 1 : workers)),
      async_permits_(worker::Semaphore::make(async_permits)),
      threads_(workers == 0 ? 1 : workers),
      slots_(async_permits),
      control_(std::make_shared<Control>()) {
  control_->give_back = std::move(give_back);
  // A registry that is not a dict can't be listed, so its tasks all count as thread tasks;
  // `registry_says_async` gives no answer for it either.
  if (!PyDict_Check(refs_->registry)) {
    has_sync_.store(true);
    return;
  }
  PyObject* key = nullptr;
  PyObject* task = nullptr;
  Py_ssize_t pos = 0;
  // `key` and `task` are borrowed from the dict and valid only while their entries stay in it.
  while (PyDict_Next(refs_->registry, &pos, &key, &task)) {
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (name == nullptr) {
      PyErr_Clear();
      continue;
    }
    PyRef flag(PyObject_GetAttrString(task, "_korvel_is_async"));
    // A task without the flag is a thread task. The test is for the object True itself, so a
    // merely truthy value such as 1 does not make a task async.
    if (!flag) PyErr_Clear();
    const bool async = flag.get() == Py_True;
    kinds_.insert_or_assign(name, async);
    (async ? has_async_ : has_sync_).store(true);
  }
}

// One thread job with all it needs to run and report. The closure shares it with the `waiting` or
// `running` map, so `timed_out` can mark it while the task runs.
struct NativePool::Work {
  Job job;
  scheduler::ResultClaim claim;
  worker::Permit permit;
  worker::ResultSender results;
  // What the reap made of this attempt, set by `timed_out`.
  SharedFate fate = std::make_shared<std::atomic<AttemptFate>>(AttemptFate::Running);
};

// False means the closure must not run the job: stopping has begun or the entry was taken for
// give-back. Check and move share one lock, so a job can't be both run and given back.
bool NativePool::Control::start(uint64_t number) {
  std::lock_guard lock(mu);
  auto it = waiting.find(number);
  if (stopping.load() || it == waiting.end()) return false;
  running.emplace(number, std::move(it->second));
  waiting.erase(it);
  return true;
}

// Once the reap has failed the attempt, the job's outcome is already settled, so the late result
// is only logged. Otherwise it is logged and sent.
void NativePool::Control::report(Work& work, scheduler::JobResult result) {
  if (const AttemptFate fate = work.fate->load(); fate != AttemptFate::Running) {
    worker::log_task_line(kExecutorTarget, worker::timed_out_outcome_line(result, work.job.timeout_ms,
                                                                         fate == AttemptFate::TimedOutRetried));
    return;
  }
  worker::log_task_outcome(kExecutorTarget, result, work.job.timeout_ms);
  if (work.results.send(result) == scheduler::SendResult::Closed) {
    KORVEL_LOG_WARN(kExecutorTarget, "[korvel] the result of job {} came after its worker run stopped taking "
                    "results; the job is left to orphan recovery", work.job.id);
  }
}

// Matches job id and attempt, since a retry may run here beside the attempt it replaces. With
// attempts 0 and 1 of one job both running, a verdict on attempt 0 marks only the entry whose
// `retry_count` is 0.
void NativePool::timed_out(const scheduler::TimedOutAttempt& attempt) {
  const AttemptFate fate = attempt.retried ? AttemptFate::TimedOutRetried : AttemptFate::TimedOutDeadLettered;
  {
    std::lock_guard lock(control_->mu);
    for (auto& [number, work] : control_->running) {
      if (work->job.id == attempt.job_id && work->job.retry_count == attempt.attempt) work->fate->store(fate);
    }
  }
  std::lock_guard lock(async_mu_);
  auto it = async_attempts_.find(attempt.job_id);
  if (it == async_attempts_.end() || it->second.attempt != attempt.attempt) return;
  // The map holds a weak pointer; if the permit object is already gone, nobody is left to read the
  // verdict and nothing is stored.
  if (SharedFate shared = it->second.fate.lock()) shared->store(fate);
}

void NativePool::Control::finished(uint64_t number) {
  std::lock_guard lock(mu);
  running.erase(number);
}

// Names each task still on a thread before the threads are let go. Jobs that never started are not
// listed; `run` gives them back.
void NativePool::abandon() {
  {
    std::lock_guard lock(control_->mu);
    for (const auto& [number, work] : control_->running) {
      if (const AttemptFate fate = work->fate->load(); fate != AttemptFate::Running) {
        KORVEL_LOG_WARN(kPoolTarget, "[korvel] Task {}[{}] is still running as the worker stops: its thread is left "
                        "to it; the job timed out already and was {}", work->job.task_name, work->job.id,
                        fate == AttemptFate::TimedOutRetried ? "retried" : "dead-lettered");
      } else {
        KORVEL_LOG_WARN(kPoolTarget, "[korvel] Task {}[{}] is still running as the worker stops: its thread is left "
                        "to it and the job to orphan recovery", work->job.task_name, work->job.id);
      }
    }
  }
  blocking_->abandon();
}

// Sets `stopping` under the same lock that empties the map, so closures that have not begun are
// refused by `start` and their jobs belong to the caller alone.
std::vector<std::shared_ptr<NativePool::Work>> NativePool::Control::take_waiting() {
  std::lock_guard lock(mu);
  stopping.store(true);
  std::vector<std::shared_ptr<Work>> taken;
  taken.reserve(waiting.size());
  for (auto& [number, work] : waiting) taken.push_back(std::move(work));
  waiting.clear();
  return taken;
}

// Returns whether the pool was stopping already. The flag is set under the lock `start` takes, so
// no job starts after that; closing the semaphores then lets `run` stop waiting for permits.
bool NativePool::stop() {
  std::unique_lock lock(control_->mu);
  const bool was = control_->stopping.exchange(true);
  lock.unlock();
  sync_permits_->close();
  async_permits_->close();
  return was;
}

// Counts only kinds known to have tasks, or threads when neither is known. With 3 free threads and
// 10 free slots the answer is 13 if both kinds exist, 10 if all tasks are async, and 0 once
// stopping.
uint64_t NativePool::room() {
  if (control_->stopping.load()) return 0;
  const bool async = has_async_.load();
  const uint64_t threads = has_sync_.load() || !async ? sync_permits_->available() : 0;
  return threads + (async ? async_permits_->available() : 0);
}

// One unfiltered entry is enough while a single kind is known. With both, the thread entry takes
// every name except the async ones, so an unknown task falls to the threads, as in `is_async`.
std::vector<scheduler::KindRoom> NativePool::room_by_kind() {
  if (!has_sync_.load() || !has_async_.load()) {
    const bool async_only = has_async_.load() && !has_sync_.load();
    return {scheduler::KindRoom{room(), TaskFilter{}, taken(),
                                (async_only ? async_permits_ : sync_permits_)->typical_hold()}};
  }
  std::vector<std::string> async_tasks;
  {
    std::lock_guard lock(kinds_mu_);
    for (const auto& [name, async] : kinds_) {
      if (async) async_tasks.push_back(name);
    }
  }
  const bool stopping = control_->stopping.load();
  const uint64_t free_threads = sync_permits_->available();
  const uint64_t free_slots = async_permits_->available();
  // Taken is total less free, capped so that the unsigned subtraction can't wrap: 4 threads with 1
  // free gives 3. `except` gets the name list first because the slots entry moves it away.
  scheduler::KindRoom threads{stopping ? 0 : free_threads, TaskFilter::except(async_tasks),
                              threads_ - std::min(threads_, free_threads), sync_permits_->typical_hold()};
  scheduler::KindRoom slots{stopping ? 0 : free_slots, TaskFilter::only(std::move(async_tasks)),
                            slots_ - std::min(slots_, free_slots), async_permits_->typical_hold()};
  return {std::move(threads), std::move(slots)};
}

uint64_t NativePool::taken() {
  return threads_ - std::min(threads_, sync_permits_->available()) + slots_ -
         std::min(slots_, async_permits_->available());
}

// Never waits: false means stopping or no free permit of the job's kind. The permit is kept under
// the job id until `run` or `unreserve` takes it, and the kind is kept with it so that both use
// the same semaphore.
bool NativePool::reserve(const Job& job) {
  if (control_->stopping.load()) return false;
  const bool async = is_async(job);
  worker::Permit permit = (async ? async_permits_ : sync_permits_)->try_acquire();
  if (!permit.held()) return false;
  std::lock_guard lock(reserved_mu_);
  reserved_.insert_or_assign(job.id, Reserved{std::move(permit), async});
  return true;
}

// Dropping the returned reservation destroys its permit, which frees the slot; an unknown id does
// nothing.
void NativePool::unreserve(const std::string& job_id) { (void)take_reserved(job_id); }

std::optional<NativePool::Reserved> NativePool::take_reserved(const std::string& job_id) {
  std::lock_guard lock(reserved_mu_);
  auto it = reserved_.find(job_id);
  if (it == reserved_.end()) return std::nullopt;
  std::optional<Reserved> taken(std::move(it->second));
  reserved_.erase(it);
  return taken;
}

void NativePool::set_room_notify(std::function<void()> fn) {
  sync_permits_->on_release(fn);
  async_permits_->on_release(std::move(fn));
}

// Hands out jobs until the channel ends, then stops the threads and gives back the jobs no thread
// had begun. While stopping, each job still received is given back, so the channel is drained
// without starting work.
void NativePool::run(scheduler::JobReceiver jobs, worker::ResultSender results) {
  uint64_t handed = 0;
  while (std::optional<Job> job = jobs.recv()) {
    // A job comes with the permit the poller reserved for it; one without (none reserved) waits
    // for its permit here.
    std::optional<Reserved> reserved = take_reserved(job->id);
    const bool stopping = control_->stopping.load();
    const bool sync = !stopping && !(reserved ? reserved->async : is_async(*job));
    worker::Permit permit = stopping   ? worker::Permit()
                            : reserved ? std::move(reserved->permit)
                                       : (sync ? sync_permits_ : async_permits_)->acquire();
    // When stopping, the reserved permit was not moved out; this frees its slot before the job is
    // given back.
    reserved.reset();
    if (!permit.held()) {
      control_->give_back(*job);
      continue;
    }
    // Must be read before `*job` is moved into the work record below.
    const scheduler::ResultClaim claim = claim_of(*job);
    if (!sync) {
      submit_async(*job, claim, std::move(permit), results);
      continue;
    }
    // The maps are keyed by this running number, not the job id, because two attempts of one job
    // can be here at once.
    const uint64_t number = ++handed;
    auto work = std::make_shared<Work>(Work{std::move(*job), claim, std::move(permit), results.clone()});
    {
      // The entry must exist before the closure is submitted: a thread that ran first would find
      // no entry in `start` and skip the job.
      std::lock_guard lock(control_->mu);
      control_->waiting.emplace(number, work);
    }
    // Captures the references and control block, not `this`, so a thread left to its task by
    // `abandon` doesn't rely on the pool object. The entry stays in `running` until the report is
    // done, so a verdict can still reach it, and the slot is freed last.
    blocking_->submit([refs = refs_, control = control_, work, number] {
      if (!control->start(number)) return;
      std::optional<scheduler::JobResult> result = run_sync_task(*refs, work->job, work->claim);
      if (result) control->report(*work, std::move(*result));
      control->finished(number);
      work->permit.release();
    });
  }
  blocking_->stop();
  for (const std::shared_ptr<Work>& work : control_->take_waiting()) control_->give_back(work->job);
}

// The lock is not held while the registry is asked, as that waits for the interpreter lock. An
// unknown task runs as a thread task but is not cached, so a later registration is still noticed.
bool NativePool::is_async(const Job& job) {
  {
    std::lock_guard lock(kinds_mu_);
    if (auto it = kinds_.find(job.task_name); it != kinds_.end()) return it->second;
  }
  const std::optional<bool> async = registry_says_async(job.task_name);
  if (!async) return false;
  std::lock_guard lock(kinds_mu_);
  kinds_.insert_or_assign(job.task_name, *async);
  (*async ? has_async_ : has_sync_).store(true);
  return *async;
}

// No value means the task can't be looked up or is not registered; false means it is registered
// without a true flag. Python errors are cleared here, so callers see none.
std::optional<bool> NativePool::registry_says_async(const std::string& task_name) const {
  binding::EngineGil gil;
  if (!gil.entered()) return std::nullopt;
  if (!PyDict_Check(refs_->registry)) return std::nullopt;
  PyRef name(binding::to_pythonOrRaise(task_name));
  PyObject* task = name ? PyDict_GetItemWithError(refs_->registry, name.get()) : nullptr;
  if (task == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef flag(PyObject_GetAttrString(task, "_korvel_is_async"));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  return flag.get() == Py_True;
}

// Keeps only a weak pointer, so an entry expires with its permit object. Expired entries are swept
// once the map reaches twice the slots plus 16, which for 8 slots is 32. A newer attempt of a job
// replaces the older entry.
SharedFate NativePool::track_async(const Job& job) {
  auto fate = std::make_shared<std::atomic<AttemptFate>>(AttemptFate::Running);
  std::lock_guard lock(async_mu_);
  if (async_attempts_.size() >= 2 * slots_ + 16) {
    std::erase_if(async_attempts_, [](const auto& entry) { return entry.second.fate.expired(); });
  }
  async_attempts_.insert_or_assign(job.id, AsyncAttempt{job.retry_count, fate});
  return fate;
}

scheduler::ResultClaim NativePool::claim_of(const Job& job) const {
  return scheduler::ResultClaim{job.retry_count, tokens_ ? tokens_->find_epoch(job.id) : std::nullopt};
}

// Passes the job and its permit to the executor's `submit_job`, with three outcomes: accepted,
// refused by returning False, or failed by an exception. The last becomes a job failure. Logging
// of receipt, sending and giving back wait until the interpreter lock is released.
void NativePool::submit_async(const Job& job, scheduler::ResultClaim claim, worker::Permit permit,
                              worker::ResultSender& results) {
  std::optional<scheduler::JobResult> failure;
  bool refused = false;  // the executor's drain began: the job goes back
  bool submitted = false;
  {
    binding::EngineGil gil;
    if (!gil.entered()) return;
    PyRef permit_object(
        new_job_permitOrRaise(reinterpret_cast<PyTypeObject*>(refs_->permit_type), std::move(permit), claim,
                              job.timeout_ms, track_async(job)));
    PyRef done;
    PyRef metadata(job.metadata ? binding::to_pythonOrRaise(*job.metadata) : Py_NewRef(Py_None));
    if (permit_object && metadata) {
      // The format must match the arguments in order and type: `s#` and `y#` each take a pointer
      // and a `Py_ssize_t` length, and `O` adds a reference of its own.
      PyRef args(Py_BuildValue("(s#s#y#iis#OO)", job.id.data(), static_cast<Py_ssize_t>(job.id.size()),
                               job.task_name.data(), static_cast<Py_ssize_t>(job.task_name.size()),
                               reinterpret_cast<const char*>(job.payload.data()),
                               static_cast<Py_ssize_t>(job.payload.size()), job.retry_count, job.max_retries,
                               job.queue.data(), static_cast<Py_ssize_t>(job.queue.size()), permit_object.get(),
                               metadata.get()));
      // From here the argument tuple (and then the executor) holds the permit.
      permit_object.reset();
      PyRef method(args ? PyObject_GetAttrString(refs_->executor, "submit_job") : nullptr);
      if (method) done.reset(PyObject_Call(method.get(), args.get(), nullptr));
    }
    // Only the object False is a refusal; any other return value, None included, means the
    // executor accepted the job.
    refused = done.get() == Py_False;
    submitted = done && !refused;
    if (!done) {
      std::string text = raised_display_text();
      KORVEL_LOG_ERROR(kPoolTarget, "[korvel] Failed to submit async task {}[{}]: {}", job.task_name, job.id, text);
      failure = scheduler::JobFailure{job.id, "async submit error: " + text, job.task_name, 0, job.retry_count,
                                      job.max_retries, true, false};
      // The failure carries the claim the job was handed over with, as a result from the executor
      // would have to name the same attempt.
      scheduler::stamp_claim(*failure, claim);
    }
  }
  if (submitted) worker::log_task_received(kExecutorTarget, job.task_name, job.id);
  // Sent without the interpreter lock: the result loop needs it to make room.
  if (failure) results.send(*failure);
  if (refused) control_->give_back(job);
}

}  // namespace korvel::py_worker
