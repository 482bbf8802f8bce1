/*
 * Copies fields between the engine's job and result records and the relay's messages, in both
 * directions. One side counts wall time as signed and the other as unsigned, so those values pass
 * through a pair of clamping conversions. Payloads and results are not stored in the message: it
 * carries their length, and the bytes travel beside it as the trailing section, so the two have to
 * stay together.
 */
#include "core/relay/jobs.h"

#include <limits>

namespace korvel::relay {

namespace {

// Clamps, because a plain cast would turn a large value negative: 9223372036854775808 becomes
// 9223372036854775807.
int64_t wall_ns(uint64_t ns) {
  return ns > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(ns);
}

// The overload is picked by the argument's signedness. A negative time becomes 0, where a cast
// would give a huge number: -1 would read as 18446744073709551615.
uint64_t wall_ns(int64_t ns) { return ns < 0 ? 0 : static_cast<uint64_t>(ns); }

}  // namespace

JobFrame build_job_message(const Job& job, std::vector<std::string> disabled_middleware,
                           std::optional<std::string> lease) {
  JobFrame f;
  f.id = job.id;
  f.task_name = job.task_name;
  // Has to equal the number of trailing bytes sent with this message, so the payload must not
  // change in between.
  f.payload_len = job.payload.size();
  f.retry_count = job.retry_count;
  f.max_retries = job.max_retries;
  f.queue = job.queue;
  f.timeout_ms = job.timeout_ms;
  f.ns = job.ns;
  f.disabled_middleware = std::move(disabled_middleware);
  f.metadata = job.metadata;
  f.lease = std::move(lease);
  return f;
}

Job job_from_frame(const JobFrame& frame, Bytes payload) {
  Job job;
  job.id = frame.id;
  job.queue = frame.queue;
  job.task_name = frame.task_name;
  job.payload = std::move(payload);
  // The status is not carried by the frame; a job that was dispatched counts as running.
  job.status = JobStatus::Running;
  job.retry_count = frame.retry_count;
  job.max_retries = frame.max_retries;
  job.timeout_ms = frame.timeout_ms;
  job.ns = frame.ns;
  job.metadata = frame.metadata;
  return job;
}

std::optional<scheduler::JobResult> job_result_from_message(const ExecutorMessage& message, Bytes trailing) {
  if (const auto* s = std::get_if<Success>(&message)) {
    scheduler::JobSuccess r{s->job_id, s->task_name, std::nullopt, wall_ns(s->wall_time_ns)};
    // A declared length of 0 gives an empty result, while no declared length leaves the result
    // absent and drops the bytes.
    if (s->result_len) r.result = std::move(trailing);
    return r;
  }
  if (const auto* f = std::get_if<Failure>(&message)) {
    scheduler::JobFailure r;
    r.job_id = f->job_id;
    r.error = f->error;
    r.task_name = f->task_name;
    r.wall_time_ns = wall_ns(f->wall_time_ns);
    r.retry_count = f->retry_count;
    r.max_retries = f->max_retries;
    r.should_retry = f->should_retry;
    r.timed_out = f->timed_out;
    return r;
  }
  if (const auto* c = std::get_if<Cancelled>(&message)) {
    return scheduler::JobCancelled{c->job_id, c->task_name, wall_ns(c->wall_time_ns)};
  }
  if (const auto* s = std::get_if<Slept>(&message)) {
    return scheduler::JobSlept{s->job_id, s->task_name, s->wake_at, wall_ns(s->wall_time_ns)};
  }
  return std::nullopt;
}

ExecutorMessage outcome_message(const scheduler::JobResult& result, Bytes& trailing) {
  // The caller may reuse the buffer, and only a success with a result fills it again; old bytes
  // would not match the new frame's length.
  trailing.clear();
  if (const auto* s = std::get_if<scheduler::JobSuccess>(&result)) {
    Success m{s->job_id, std::nullopt, s->task_name, wall_ns(s->wall_time_ns), std::nullopt};
    if (s->result) {
      m.result_len = s->result->size();
      trailing = *s->result;
    }
    return m;
  }
  if (const auto* f = std::get_if<scheduler::JobFailure>(&result)) {
    return Failure{f->job_id,   f->error,      f->retry_count,  f->max_retries, f->task_name,
                   wall_ns(f->wall_time_ns), f->should_retry, f->timed_out,   std::nullopt};
  }
  if (const auto* c = std::get_if<scheduler::JobCancelled>(&result)) {
    return Cancelled{c->job_id, c->task_name, wall_ns(c->wall_time_ns), std::nullopt};
  }
  // The last alternative left; std::get throws if a result kind is added to the variant without a
  // branch above.
  const auto& s = std::get<scheduler::JobSlept>(result);
  return Slept{s.job_id, s.task_name, s.wake_at, wall_ns(s.wall_time_ns), std::nullopt};
}

}  // namespace korvel::relay
