// Pieces of `RiDevuz.run_worker` shared by its files (python/worker/run.cc, hooks.cc,
// heartbeat.cc).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/scheduler/result_handler.h"

namespace korvel::py_worker {

inline constexpr std::string_view kRunTarget = "_korvel::py_queue::worker";

enum class HookKind : uint8_t { Retried = 1, Dead = 2, Cancelled = 3 };

// What the Python hooks of one handled result see.
struct HookRecord {
  HookKind kind = HookKind::Retried;
  bool timed_out = false;
  int32_t retry_count = 0;
  uint64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::string error;
};

// The hook record of a handled outcome (retried, dead-lettered or cancelled); none for the others.
// `retry_count` is the attempt's, taken from the result that was handled.
std::optional<HookRecord> hook_record(const scheduler::JobOutcome& outcome, int32_t retry_count);

// Emits the job event and runs the middleware hooks of one record through `queue_ref` (null: the
// current `korvel.context._queue_ref`). Interpreter lock held; never raises (a failure is logged as
// "[korvel] middleware dispatch error: ...").
void dispatch_result_hook(const HookRecord& record, PyObject* queue_ref = nullptr);

}  // namespace korvel::py_worker
