// `RiDevuz` reads of a job's past: its replay history and its error history, and the replay of a
// job. They give the interpreter lock back while storage answers.
#include "core/clock/clock.h"
#include "core/json/write.h"
#include "core/log/log.h"
#include "core/storage/history.h"
#include "core/storage/storage.h"
#include "core/quota_gate/quota_gate.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

// The label and the argument name are what the binding layer knows this method by, and the count
// matches the number of names listed. The names are part of the Python surface: renaming "job_id"
// here would break callers that pass it by keyword.
constexpr auto kReplayJob = binding::params("RiDevuz.replay_job()", 1, "job_id");
constexpr auto kGetReplayHistory = binding::params("RiDevuz.get_replay_history()", 1, "job_id");
constexpr auto kGetJobErrors = binding::params("RiDevuz.get_job_errors()", 1, "job_id");

// A fresh copy of the job `id` (due now, no unique key, no dependencies, metadata naming its
// source), recorded in the replay history; nothing when there is no such job. A failed history
// write is logged: the copy exists and its id is returned all the same.
Result<std::optional<std::string>> replay_on_backend(const Queue& q, const std::string& id) {
  // The lookup is limited to the queue's own namespace, so a job stored under another namespace
  // counts as missing. A storage error leaves the function here, before anything has been
  // enqueued.
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> source, storage::get_job(q.storage, id, q.ns));
  // An empty optional inside a successful result means "no such job", which keeps that case apart
  // from a storage failure. `replay_job` turns the two into different exceptions.
  if (!source) return std::optional<std::string>();
  // Fields are copied one by one, so whatever is not named here keeps the default of `NewJob`. A
  // field added to jobs later is not carried into replays until it gets its own line.
  NewJob request;
  request.queue = source->queue;
  request.task_name = source->task_name;
  request.payload = source->payload;
  request.priority = source->priority;
  request.max_retries = source->max_retries;
  request.timeout_ms = source->timeout_ms;
  request.result_ttl_ms = source->result_ttl_ms;
  request.notes = source->notes;
  request.ns = source->ns;
  // The id goes through the JSON writer, not plain concatenation, so a quote or backslash in it
  // cannot break the document. For id j1 the text becomes {"replayed_from":"j1"}. The source's own
  // metadata is not merged in.
  std::string metadata = "{\"replayed_from\":";
  json::write_string(metadata, id);
  metadata.push_back('}');
  request.metadata = std::move(metadata);
  // The source's scheduled time is deliberately replaced by the current time; copying it would tie
  // the new job to a moment that belongs to the old one.
  request.scheduled_at = clock::now_ms();
  // The copy goes in through the quota gate and not straight into storage, so a replay can be
  // refused like another enqueue. On an error the function returns here and no history entry is
  // written.
  KORVEL_ASSIGN_OR_RETURN(Job replay, quota_gate::enqueue_gated(q.storage, std::move(request)));
  // This has to follow the enqueue, since the entry needs the id of the new job. The source's
  // result and error are passed along, while the two empty values stand for the copy, which has no
  // outcome known here.
  Status recorded =
      storage::record_replay(q.storage, id, replay.id, source->result, std::nullopt, source->error, std::nullopt);
  if (!recorded.ok()) {
    KORVEL_LOG_WARN("_korvel::queue", "replay {} of job {} is not in the replay history: {}", replay.id, id,
                    recorded.error().to_string());
  }
  // The id is moved out last because both the history write and the warning still read it.
  return std::optional<std::string>(std::move(replay.id));
}

// There are three outcomes: an exception when storage or the gate reports an error, a validation
// error when the job is not found, and otherwise the new job's id as a Python string.
PyObject* replay_job(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kReplayJob, args, nargsf, kwnames, [](const Queue& q, const std::string& id) -> PyObject* {
        std::optional<std::string> replay_id;
        // The work inside `without_gil` must not touch Python objects, and it doesn't: it uses the
        // C++ string `id` and the queue. The result is unpacked after the lock is back, because
        // raising an exception needs it.
        if (!binding::valueOrRaise(binding::without_gil([&] { return replay_on_backend(q, id); }), &replay_id)) {
          return nullptr;
        }
        if (!replay_id) return binding::raise_validation("Job not found: " + id);
        return binding::to_pythonOrRaise(*replay_id);
      });
}

// The pairs hold references to the strings, so nothing is copied before the Python values are
// built; `e` has to outlive the call. The keys are what Python callers read, and they appear in
// the order given here.
PyObject* replay_dict(const ReplayHistoryEntry& e) {
  return binding::ordered_dict(
      std::pair<const char*, const std::string&>{"id", e.id},
      std::pair<const char*, const std::string&>{"original_job_id", e.original_job_id},
      std::pair<const char*, const std::string&>{"replay_job_id", e.replay_job_id},
      std::pair<const char*, int64_t>{"replayed_at", e.replayed_at},
      std::pair<const char*, const std::optional<std::string>&>{"original_error", e.original_error},
      std::pair<const char*, const std::optional<std::string>&>{"replay_error", e.replay_error});
}

// The pair types are spelled out to keep the strings as references and to fix the integer widths:
// 32 bits for the attempt, 64 for the time.
PyObject* error_dict(const JobError& e) {
  return binding::ordered_dict(std::pair<const char*, const std::string&>{"id", e.id},
                               std::pair<const char*, const std::string&>{"job_id", e.job_id},
                               std::pair<const char*, int32_t>{"attempt", e.attempt},
                               std::pair<const char*, const std::string&>{"error", e.error},
                               std::pair<const char*, int64_t>{"failed_at", e.failed_at});
}

PyObject* get_replay_history(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kGetReplayHistory, args, nargsf, kwnames, [](const Queue& q, const std::string& id) {
        // The storage call is an argument of `dict_list`, so it finishes and the lock is held
        // again before `replay_dict` creates the first Python object.
        return binding::dict_list(binding::without_gil([&] { return storage::get_replay_history(q.storage, id); }),
                                  replay_dict);
      });
}

PyObject* get_job_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kGetJobErrors, args, nargsf, kwnames, [](const Queue& q, const std::string& id) {
        // Unlike a replay of an unknown job, this has no separate lookup of the job itself: the
        // answer is whatever list storage returns for the id within the queue's namespace.
        return binding::dict_list(binding::without_gil([&] { return storage::get_job_errors(q.storage, id, q.ns); }),
                                  error_dict);
      });
}

}  // namespace

// Each text starts with a signature line closed by "--", the form from which CPython derives
// `__text_signature__`; without it `inspect.signature` has no parameters to show. The list carries
// no closing null entry, so it is not a complete CPython method table by itself.
std::vector<PyMethodDef> history_methods() {
  return {
      binding::method_fastcall(
          "replay_job", replay_job,
          "replay_job($self, job_id)\n--\n\nCreate a replay of an existing job (re-enqueue with same payload)."),
      binding::method_fastcall("get_replay_history", get_replay_history,
                               "get_replay_history($self, job_id)\n--\n\nGet replay history for a job."),
      binding::method_fastcall("get_job_errors", get_job_errors,
                               "get_job_errors($self, job_id)\n--\n\nGet error history for a job."),
  };
}

}  // namespace korvel::py_queue
