// The per-child reader thread of the prefork pool.
#include <fmt/format.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <thread>

#include "core/log/log.h"
#include "core/relay/frame.h"
#include "core/relay/jobs.h"
#include "core/text/unicode.h"
#include "core/worker/prefork/run_state.h"
#include "core/worker/task_lines.h"

namespace korvel::worker::prefork {

namespace {

using Clock = MonoClock;

uint64_t since_ns(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void answer_step_commit(ChildCell& cell, size_t index, const relay::StepAck& ack) {
  std::lock_guard lock(cell.writer_mu);
  if (!cell.writer) {
    KORVEL_LOG_WARN(kTarget, "[korvel] no live writer to answer prefork child {}'s step", index);
    return;
  }
  if (auto st = relay::write_scheduler_message(*cell.writer, ack, {})) {
    KORVEL_LOG_WARN(kTarget, "[korvel] could not answer a step commit from prefork child {}: {}", index, st->to_string());
  }
}

relay::StepAck handle_step_commit(RunState& st, size_t index, const relay::StepCommit& commit, Bytes payload) {
  const std::optional<ChildSlot> slot = st.slots.peek(index);
  std::shared_ptr<LinkHooks> link = st.step_relay_link();
  if (!slot || slot->job_id != commit.job_id) {
    KORVEL_LOG_WARN(kTarget, "[korvel] prefork child {} committed step '{}' of job {}, which it is not running; refusing it",
                    index, commit.step_key, commit.job_id);
    return relay::refused_step_ack(commit.job_id, commit.seq, CoreError::claim_lost(commit.job_id));
  }
  if (!link || !st.relay_steps || !st.cells[index].steps.load()) {
    KORVEL_LOG_WARN(kTarget,
                    "[korvel] prefork child {} committed step '{}' of job {}, but this pool relays no steps; refusing it",
                    index, commit.step_key, commit.job_id);
    return relay::refused_step_ack(
        commit.job_id, commit.seq,
        CoreError::other(fmt::format("step '{}' of job {} cannot be committed: this worker relays no durable steps",
                                     commit.step_key, commit.job_id)));
  }
  return link->commit_step(commit, std::move(payload), slot->timeout_ms);
}

// After the stream ended or failed: the child can answer for nothing more. A child that broke the
// protocol is killed (`broke_protocol` says how it broke it); one that still holds a job is given a
// moment to exit, then killed; the job it held is reported as a failed attempt. A job whose frame
// was still being written is waited for: with the child gone its write ends at once, and the job
// is reported when the frame reached the child (a failed write takes the job back for another).
void settle_child(RunState& st, size_t index, uint64_t generation, const std::optional<std::string>& broke_protocol,
                  ResultSender& results) {
  ChildCell& cell = st.cells[index];
  std::optional<ChildSlot> slot;
  std::string how = "its output ended";
  bool in_flight = false;
  {
    std::lock_guard lock(cell.process_mu);
    slot = st.slots.take_if_generation(index, generation, &in_flight);
    if (cell.process && cell.process_generation == generation && (broke_protocol || slot || in_flight)) {
      if (broke_protocol) cell.process->kill();
      const auto give_up = Clock::now() + std::chrono::seconds(2);
      while (!cell.process->try_wait() && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cell.process->kill();
      cell.process->wait();
      how = cell.process->end_text();
    }
  }
  while (!slot && in_flight) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    in_flight = false;
    slot = st.slots.take_if_generation(index, generation, &in_flight);
  }
  if (!slot) return;
  std::string error = fmt::format("prefork child exited while running the job ({})", how);
  if (broke_protocol) error += fmt::format(": {} and was killed", *broke_protocol);
  scheduler::JobResult failure = lost_job_failure(*slot, std::move(error));
  (void)results.send(failure);
}

}  // namespace

scheduler::JobFailure lost_job_failure(const ChildSlot& slot, std::string error) {
  scheduler::JobFailure f;
  f.job_id = slot.job_id;
  f.error = std::move(error);
  f.task_name = slot.task_name;
  f.wall_time_ns = since_ns(slot.started);
  f.retry_count = slot.retry_count;
  f.max_retries = slot.max_retries;
  f.should_retry = true;
  f.timed_out = false;
  f.epoch = slot.epoch;
  return f;
}

void reader_loop(std::shared_ptr<RunState> state, size_t index, uint64_t generation,
                 std::unique_ptr<relay::BufferedReader> reader, ResultSender results,
                 std::shared_ptr<scheduler::ClaimTokenTable> tokens) {
  // Thread names keep 15 bytes: "korvel-pfrd-" and the child's index fit for up to 1000 children.
  pthread_setname_np(pthread_self(), fmt::format("korvel-pfrd-{}", index).substr(0, 15).c_str());
  RunState& st = *state;
  ChildCell& cell = st.cells[index];
  for (;;) {
    auto read = relay::read_frame(*reader);
    if (!read.ok()) {
      if (read.error().kind == relay::ProtocolErrorKind::PeerClosed && st.shutting_down.load()) {
        KORVEL_LOG_DEBUG(kTarget, "[korvel] prefork child {} closed its output at shutdown", index);
      } else {
        KORVEL_LOG_WARN(kTarget, "[korvel] prefork child {} reader error: {}", index, read.error().to_string());
      }
      std::optional<std::string> broke_protocol;
      if (read.error().kind == relay::ProtocolErrorKind::Io) {
        broke_protocol = fmt::format("its output could not be read ({})", read.error().to_string());
      } else if (read.error().kind != relay::ProtocolErrorKind::PeerClosed) {
        broke_protocol = fmt::format("it sent a malformed frame ({})", read.error().to_string());
      }
      settle_child(st, index, generation, broke_protocol, results);
      return;
    }
    relay::ExecutorMessage& message = read.value().message;
    Bytes& trailing = read.value().trailing;

    if (tokens) {
      const std::string* job_id = relay::job_id_of(message);
      std::optional<std::string>* lease = relay::lease_of(message);
      if (job_id && lease) {
        const std::optional<std::string> current = tokens->find(*job_id);
        if (current && *lease != current) {
          KORVEL_LOG_ERROR(kTarget,
                           "[korvel] prefork child {} answered for job {} under a lease that is no longer current; "
                           "refusing it \u2014 the job was re-dispatched while that attempt was still running",
                           index, *job_id);
          if (const auto* commit = std::get_if<relay::StepCommit>(&message)) {
            answer_step_commit(cell, index, relay::refused_step_ack(commit->job_id, commit->seq, CoreError::claim_lost(commit->job_id)));
          } else if (relay::job_result_from_message(message, {})) {
            // The answer of the attempt this child was handed frees it; the slot of a later dispatch
            // under the current lease stays, so that dispatch's own answer is reported.
            (void)st.slots.take_if_lease(index, *job_id, generation, *lease);
          }
          continue;
        }
      }
    }

    if (const auto* p = std::get_if<relay::Progress>(&message)) {
      if (auto link = st.side_channel_link()) link->record_progress(p->job_id, p->progress);
      continue;
    }
    if (const auto* t = std::get_if<relay::TaskLog>(&message)) {
      if (auto link = st.side_channel_link()) {
        std::optional<std::string> extra;
        if (t->extra_len) extra = text::to_valid_utf8(relay::as_chars(trailing));
        link->push_log_line(t->job_id, t->task_name, t->level, t->message, std::move(extra));
      }
      continue;
    }
    if (const auto* c = std::get_if<relay::StepCommit>(&message)) {
      answer_step_commit(cell, index, handle_step_commit(st, index, *c, std::move(trailing)));
      continue;
    }
    std::optional<scheduler::JobResult> result = relay::job_result_from_message(message, std::move(trailing));
    if (!result) continue;  // hello, heartbeat
    // Only the job the slot holds: a late frame of an earlier job must not take a newer dispatch's slot.
    std::optional<ChildSlot> slot = st.slots.take_if_job(index, scheduler::job_id_of(*result), generation);
    if (!slot) continue;
    scheduler::stamp_claim(*result, scheduler::ResultClaim{slot->retry_count, slot->epoch});
    log_task_outcome(kTarget, *result);
    if (results.send(*result) == scheduler::SendResult::Closed) return;
  }
}

void watchdog_loop(std::shared_ptr<RunState> state, ResultSender results, std::chrono::milliseconds period) {
  RunState& st = *state;
  for (;;) {
    {
      std::unique_lock lock(st.watchdog_mu);
      if (st.watchdog_cv.wait_for(lock, period, [&] { return st.watchdog_stop; })) return;
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < st.slots.size(); ++i) {
      // The child is stopped before its slot is freed: a job waiting for a free child goes to its
      // restart, never to the child being killed, and the reader's end of output (which takes the
      // slot under the same lock) finds the slot taken.
      std::optional<ChildSlot> slot;
      {
        ChildCell& cell = st.cells[i];
        std::lock_guard lock(cell.process_mu);
        const std::optional<ChildSlot> due = st.slots.peek(i);
        if (!due || !due->deadline || now < *due->deadline) continue;
        KORVEL_LOG_WARN(kWatchdogTarget, "[korvel] prefork child {} exceeded the {}ms time-out of Task {}[{}]; killing "
                        "the child", i, due->timeout_ms, due->task_name, due->job_id);
        if (cell.process && cell.process_generation == due->generation) {
          cell.process->kill();
          cell.process->wait();
        }
        slot = st.slots.take_if_expired(i, now);
      }
      if (!slot) continue;  // its result came in first
      scheduler::JobFailure f = lost_job_failure(*slot, fmt::format("job timed out after {}ms", slot->timeout_ms));
      f.timed_out = true;
      scheduler::JobResult result = std::move(f);
      if (results.send(result) == scheduler::SendResult::Closed) return;
    }
  }
}

}  // namespace korvel::worker::prefork
