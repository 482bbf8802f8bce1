/*
 * Holds the state of one executor link while several threads use it at once. A job's lease,
 * middleware list and step snapshot are stored when its frames arrive, read while it runs, and
 * dropped once its outcome or refusal has been sent. Outgoing frames pass through send_frame, the
 * per-job ones by way of stamp_lease. Step commits block their caller until the reader thread
 * delivers the matching ack, or until time runs out or the link ends. Each group of fields has its
 * own mutex, and no method here holds two of them at once.
 */
#include <fmt/format.h>

#include "core/log/log.h"
#include "core/relay/frame.h"
#include "core/relay/jobs.h"
#include "core/relay/limits.h"
#include "core/relay/snapshot.h"
#include "core/worker/executor/executor.h"

namespace korvel::worker::executor {

namespace {

// The shortest gap between two log lines about discarded step snapshots.
constexpr auto kDiscardLogInterval = std::chrono::seconds(10);

// "30s" for whole seconds, else "500ms".
std::string duration_text(std::chrono::milliseconds d) {
  // 30000 ms gives "30s", 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Builds the answer commit_step gives when it has no ack from the scheduler. It carries the
// commit's job id and seq, and is marked retryable.
relay::StepAck error_ack(const relay::StepCommit& commit, std::string text) {
  relay::StepAck ack;
  ack.job_id = commit.job_id;
  ack.seq = commit.seq;
  ack.error = std::move(text);
  ack.failure = relay::StepFailure::Retryable;
  return ack;
}

}  // namespace

// Takes the writer out of link but copies the settings it needs. A log capacity of 0 is raised to
// 1, because push_log_line would otherwise call pop_front on an empty queue.
LinkState::LinkState(ExecutorLink& link, scheduler::JobSender jobs)
    : executor_id_(link.settings.executor_id),
      step_ack_timeout_(link.settings.step_ack_timeout),
      log_capacity_(link.settings.log_line_capacity == 0 ? 1 : link.settings.log_line_capacity),
      slots_(link.settings.slots),
      side_channel_(relay::has_capability(link.scheduler_capabilities, relay::kCapSideChannel)),
      steps_(relay::has_capability(link.scheduler_capabilities, relay::kCapSteps)),
      controls_(link.controls),
      writer_(std::move(link.writer)),
      jobs_(std::move(jobs)),
      waiting_bounds_(link.settings.waiting_steps),
      free_slots_(link.settings.slots) {}

void LinkState::record_progress(const std::string& job_id, int32_t progress) {
  if (!side_channel_) return;
  {
    std::lock_guard lock(progress_mu_);
    // Only the newest value per job is kept: 10, 40 and 55 recorded between two flushes send one
    // frame with 55.
    pending_progress_[job_id] = progress;
  }
  // Raised after the value is stored, so a thread that takes the signal and then flushes finds it.
  progress_signal_.store(true);
}

void LinkState::push_log_line(const std::string& job_id, const std::string& task_name, const std::string& level,
                              const std::string& message, std::optional<std::string> extra) {
  if (!side_channel_) return;
  std::lock_guard lock(log_mu_);
  // A full queue gives up its oldest line: with capacity 3, adding D to A, B, C leaves B, C, D and
  // counts one drop.
  if (log_lines_.size() >= log_capacity_) {
    log_lines_.pop_front();
    dropped_log_lines_.fetch_add(1);
  }
  log_lines_.push_back(LogLine{job_id, task_name, level, message, std::move(extra)});
}

std::optional<LogLine> LinkState::take_log_line() {
  std::lock_guard lock(log_mu_);
  if (log_lines_.empty()) return std::nullopt;
  LogLine line = std::move(log_lines_.front());
  log_lines_.pop_front();
  return line;
}

bool LinkState::send_frame(const relay::ExecutorMessage& message, std::string_view trailing) {
  relay::FrameStatus st;
  {
    // Held for the whole frame, header and trailing bytes together, so that frames from different
    // threads cannot interleave on the connection.
    std::lock_guard lock(writer_mu_);
    st = relay::write_executor_message(*writer_, message, trailing);
  }
  if (st) {
    KORVEL_LOG_WARN(kTarget, "[korvel] executor {} failed to send a frame: {}", executor_id_, st->to_string());
    return false;
  }
  return true;
}

bool LinkState::stamp_lease(const std::string& job_id, relay::ExecutorMessage message, std::string_view trailing) {
  std::optional<std::string> lease;
  {
    // The lease is copied out so that a slow socket write does not hold up admit_job or forget_job
    // on this mutex.
    std::lock_guard lock(leases_mu_);
    auto it = leases_.find(job_id);
    if (it != leases_.end()) lease = it->second;
  }
  // Frame types without a lease field give null here and go out as they are. A job without a
  // recorded lease has the field cleared.
  if (std::optional<std::string>* field = relay::lease_of(message)) *field = std::move(lease);
  return send_frame(message, trailing);
}

bool LinkState::flush_progress() {
  std::unordered_map<std::string, int32_t> pending;
  {
    std::lock_guard lock(progress_mu_);
    // Swapping the map out lets record_progress continue during the writes. If a write fails, the
    // rest of this batch is not put back.
    pending.swap(pending_progress_);
  }
  for (const auto& [job_id, progress] : pending) {
    if (!stamp_lease(job_id, relay::Progress{job_id, progress, std::nullopt}, {})) return false;
  }
  return true;
}

bool LinkState::send_log_line(const LogLine& line) {
  relay::TaskLog frame{line.job_id, line.task_name, line.level, line.message, std::nullopt, std::nullopt};
  if (line.extra) frame.extra_len = line.extra->size();
  return stamp_lease(line.job_id, frame, line.extra ? std::string_view(*line.extra) : std::string_view());
}

bool LinkState::flush_side_channel() {
  if (!flush_progress()) return false;
  while (std::optional<LogLine> line = take_log_line()) {
    if (!send_log_line(*line)) return false;
  }
  return true;
}

void LinkState::recompute_free_slots() {
  // Once shutdown has begun the count is left alone; otherwise each finished job would offer a
  // slot again.
  if (stopping_.load()) return;
  const uint32_t n = in_flight_.load();
  // With 4 slots, 3 jobs in flight leave 1 free. With 5 in flight the result is 0, where the
  // unsigned subtraction would wrap round.
  free_slots_.store(n >= slots_ ? 0 : slots_ - n);
}

void LinkState::finished_one() {
  uint32_t n = in_flight_.load();
  // Decrements without going below zero. A failed exchange reloads n, so the test is repeated on
  // the current value.
  while (n > 0 && !in_flight_.compare_exchange_weak(n, n - 1)) {
  }
  recompute_free_slots();
}

void LinkState::admit_handshake_frame() {
  KORVEL_LOG_WARN(kTarget, "[korvel] executor {} received a handshake frame mid-stream", executor_id_);
}

// Everything kept per job is stored before the job reaches the pool, because a child may ask for
// it as soon as it starts, and a refusal needs the lease too.
void LinkState::admit_job(relay::JobFrame frame, Bytes payload) {
  Job job = relay::job_from_frame(frame, std::move(payload));
  if (!frame.disabled_middleware.empty()) {
    std::lock_guard lock(disabled_mu_);
    disabled_[job.id] = std::move(frame.disabled_middleware);
  }
  if (frame.lease) {
    std::lock_guard lock(leases_mu_);
    leases_[job.id] = *frame.lease;
  }
  {
    std::lock_guard lock(snapshots_mu_);
    auto it = snapshots_.find(job.id);
    // The snapshot stays available to job_snapshot but no longer counts towards the waiting
    // bounds.
    if (it != snapshots_.end()) stop_waiting(it->second);
  }
  std::optional<scheduler::JobSender> sender;
  {
    std::lock_guard lock(jobs_mu_);
    if (jobs_) sender = jobs_->clone();
  }
  if (!sender) {
    decline_job(job, "the executor is draining");
    return;
  }
  // Counted before the hand-over: a quick job could otherwise finish first, find the count at 0,
  // and leave this increment with nothing to undo it.
  in_flight_.fetch_add(1);
  recompute_free_slots();
  switch (sender->try_send(job)) {
    case scheduler::SendResult::Sent:
      return;
    case scheduler::SendResult::Closed:
      finished_one();
      decline_job(job, "the executor pool has stopped");
      return;
    case scheduler::SendResult::Full:
      finished_one();
      decline_job(job, "the executor pool is saturated");
      return;
  }
}

// Answers with a failure frame instead of running the job. It leaves in_flight_ alone, so a caller
// that has already counted the job calls finished_one first.
void LinkState::decline_job(const Job& job, const std::string& reason) {
  KORVEL_LOG_WARN(kTarget, "[korvel] executor {} declining job {}: {}", executor_id_, job.id, reason);
  relay::Failure f{job.id,        fmt::format("executor did not run '{}': {}", job.task_name, reason),
                   job.retry_count, job.max_retries, job.task_name, 0, true, false, std::nullopt};
  (void)stamp_lease(job.id, f, {});
  // Comes after the send, since stamp_lease still needs the lease that this erases.
  forget_job(job.id);
}

bool LinkState::send_outcome(const scheduler::JobResult& result) {
  Bytes trailing;
  relay::ExecutorMessage message = relay::outcome_message(result, trailing);
  const std::string job_id = scheduler::job_id_of(result);
  const bool sent = stamp_lease(job_id, std::move(message), relay::as_chars(trailing));
  forget_job(job_id);
  // The slot is released even when the send failed, because the job itself is over.
  finished_one();
  return sent;
}

void LinkState::store_job_steps(const std::string& job_id, const Bytes& snapshot,
                                std::chrono::steady_clock::time_point now) {
  if (stopping_.load()) return;  // no job frame is admitted any more
  auto decoded = relay::decode_frame(job_id, snapshot);
  std::variant<std::vector<RecordedStep>, std::string> value;
  if (decoded.ok()) {
    value = std::move(decoded).value();
  } else {
    const std::string text = decoded.error().to_string();
    KORVEL_LOG_WARN(kTarget, "[korvel] executor {} {}", executor_id_, text);
    // The error text is kept in place of the steps so that job_snapshot reports a failure. Without
    // an entry, the job would look as if it had no recorded steps.
    value = text;
  }
  std::lock_guard lock(snapshots_mu_);
  StoredSteps& stored = snapshots_[job_id];
  // A repeated snapshot must give back the old size before bytes is overwritten: with 100 bytes
  // waiting and a 300-byte replacement, the total goes 100, 0, 300. A new entry is not waiting, so
  // nothing happens.
  stop_waiting(stored);
  stored.steps = std::move(value);
  stored.bytes = snapshot.size();
  stored.stored_at = now;
  // A list iterator stays valid while other entries come and go, which lets stop_waiting remove
  // this one without a search.
  stored.waiting = waiting_steps_.insert(waiting_steps_.end(), job_id);
  waiting_bytes_ += stored.bytes;
  discard_waiting_steps(now);
}

// Does nothing for a snapshot that is not waiting, so callers need not check. The entry in
// snapshots_ is left for the caller to keep or erase.
void LinkState::stop_waiting(StoredSteps& stored) {
  if (!stored.waiting) return;
  waiting_steps_.erase(*stored.waiting);
  waiting_bytes_ -= stored.bytes;
  stored.waiting.reset();
}

void LinkState::discard_waiting_steps(std::chrono::steady_clock::time_point now) {
  std::string last;
  while (!waiting_steps_.empty()) {
    // Used without a check for end: each id in waiting_steps_ must have an entry in snapshots_, so
    // code that erases an entry has to take it off the list as well.
    auto it = snapshots_.find(waiting_steps_.front());
    // With a bound of 2 jobs, a third snapshot pushes out the oldest and the loop stops at 2. A
    // snapshot larger than the byte bound on its own is discarded in the call that stored it.
    const bool over = waiting_steps_.size() > waiting_bounds_.jobs || waiting_bytes_ > waiting_bounds_.bytes ||
                      now - it->second.stored_at > waiting_bounds_.age;
    if (!over) break;
    last = it->first;
    stop_waiting(it->second);
    snapshots_.erase(it);
    ++discarded_unlogged_;
  }
  // The first discard is logged at once and later ones add up: after a line at 0 s, 3 discards at
  // 4 s are reported by a store at 12 s. If that call discards nothing itself, last is empty and
  // "-" is printed.
  if (discarded_unlogged_ == 0 || (discard_logged_at_ && now - *discard_logged_at_ < kDiscardLogInterval)) return;
  KORVEL_LOG_WARN(kTarget,
                  "[korvel] executor {} discarded the step snapshots of {} job(s) whose job frame did not follow in "
                  "time (the last was for job {}); at most {} snapshot(s) of {} byte(s) wait, for {} each",
                  executor_id_, discarded_unlogged_, last.empty() ? std::string("-") : last, waiting_bounds_.jobs,
                  waiting_bounds_.bytes, duration_text(waiting_bounds_.age));
  discarded_unlogged_ = 0;
  discard_logged_at_ = now;
}

Result<std::vector<RecordedStep>> LinkState::job_snapshot(const std::string& job_id) {
  std::lock_guard lock(snapshots_mu_);
  auto it = snapshots_.find(job_id);
  // No snapshot means no recorded steps, which is not an error.
  if (it == snapshots_.end()) return std::vector<RecordedStep>{};
  if (auto* error = std::get_if<std::string>(&it->second.steps)) return CoreError::other(*error);
  return std::get<std::vector<RecordedStep>>(it->second.steps);
}

std::vector<std::string> LinkState::disabled_middleware_of(const std::string& job_id) {
  std::lock_guard lock(disabled_mu_);
  auto it = disabled_.find(job_id);
  return it == disabled_.end() ? std::vector<std::string>{} : it->second;
}

void LinkState::forget_job(const std::string& job_id) {
  {
    std::lock_guard lock(disabled_mu_);
    disabled_.erase(job_id);
  }
  {
    std::lock_guard lock(snapshots_mu_);
    auto it = snapshots_.find(job_id);
    if (it != snapshots_.end()) {
      // Must precede the erase, which destroys the stored list position and byte count.
      stop_waiting(it->second);
      snapshots_.erase(it);
    }
  }
  std::lock_guard lock(leases_mu_);
  leases_.erase(job_id);
}

void LinkState::release_job_state() {
  {
    std::lock_guard lock(disabled_mu_);
    // Swapping with a temporary also frees the bucket array, which clear() may keep.
    std::unordered_map<std::string, std::vector<std::string>>().swap(disabled_);
  }
  {
    std::lock_guard lock(snapshots_mu_);
    std::unordered_map<std::string, StoredSteps>().swap(snapshots_);
    waiting_steps_.clear();
    waiting_bytes_ = 0;
    // Reports discards that the log interval was still holding back, as no later store will do it.
    if (discarded_unlogged_ > 0) {
      KORVEL_LOG_WARN(kTarget,
                      "[korvel] executor {} discarded the step snapshots of {} more job(s) whose job frame did not "
                      "follow in time",
                      executor_id_, discarded_unlogged_);
      discarded_unlogged_ = 0;
    }
  }
  std::lock_guard lock(leases_mu_);
  std::unordered_map<std::string, std::string>().swap(leases_);
}

relay::StepAck LinkState::commit_step(const relay::StepCommit& commit, Bytes payload, int64_t limit_ms) {
  if (!steps_) {
    return error_ack(commit, fmt::format("step '{}' of job {} cannot be committed: the scheduler this executor is "
                                         "attached to offers no step store",
                                         commit.step_key, commit.job_id));
  }
  std::chrono::milliseconds limit = step_ack_timeout_;
  // The caller can only shorten the wait: with a 30 s setting, 5000 gives 5 s, while 60000, 0 or a
  // negative value leaves 30 s.
  if (limit_ms > 0 && limit_ms < limit.count()) limit = std::chrono::milliseconds(limit_ms);
  auto waiter = std::make_shared<AckWaiter>();
  const auto key = std::make_pair(commit.job_id, commit.seq);
  std::shared_ptr<AckWaiter> replaced;
  {
    std::lock_guard lock(waiters_mu_);
    // Registered before the frame is sent, since the ack may arrive before this thread starts to
    // wait. An earlier waiter under the same job and seq is displaced and woken below, or it would
    // sit out its full limit.
    replaced = std::exchange(waiters_[key], waiter);
  }
  if (replaced) {
    std::lock_guard lock(replaced->mu);
    replaced->dropped = true;
    replaced->cv.notify_all();
  }
  relay::StepCommit frame = commit;
  frame.payload_len = payload.size();
  relay::StepAck out;
  if (!stamp_lease(commit.job_id, frame, relay::as_chars(payload))) {
    out = error_ack(commit, fmt::format("step '{}' of job {} could not be sent to the scheduler", commit.step_key,
                                        commit.job_id));
  } else {
    std::unique_lock lock(waiter->mu);
    // The predicate is tested before sleeping, so an ack that has already arrived is not missed.
    // The ack is then looked at first and wins even if the waiter was also dropped.
    const bool settled = waiter->cv.wait_for(lock, limit, [&] { return waiter->ack.has_value() || waiter->dropped; });
    if (waiter->ack) {
      out = std::move(*waiter->ack);
      out.job_id = commit.job_id;
      out.seq = commit.seq;
    } else if (!settled) {
      out = error_ack(commit, fmt::format("the scheduler did not acknowledge step '{}' of job {} within {}",
                                          commit.step_key, commit.job_id, duration_text(limit)));
    } else {
      out = error_ack(commit, fmt::format("the connection to the scheduler ended before step '{}' of job {} was "
                                          "acknowledged",
                                          commit.step_key, commit.job_id));
    }
  }
  remove_ack_waiter(commit.job_id, commit.seq, waiter);
  return out;
}

void LinkState::remove_ack_waiter(const std::string& job_id, int32_t seq, const std::shared_ptr<AckWaiter>& waiter) {
  std::lock_guard lock(waiters_mu_);
  auto it = waiters_.find(std::make_pair(job_id, seq));
  // The pointer is compared because a newer commit may have taken over the key; erasing its waiter
  // would leave that commit without its ack.
  if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
}

void LinkState::deliver_step_ack(relay::StepAck ack) {
  std::shared_ptr<AckWaiter> waiter;
  {
    std::lock_guard lock(waiters_mu_);
    auto it = waiters_.find(std::make_pair(ack.job_id, ack.seq));
    if (it != waiters_.end()) {
      waiter = std::move(it->second);
      // Removed on delivery, so a second ack for the same step finds no waiter and is only logged.
      waiters_.erase(it);
    }
  }
  if (!waiter) {
    KORVEL_LOG_DEBUG(kTarget, "[korvel] executor {} received a step ack for job {} step {} that nothing was waiting on",
                     executor_id_, ack.job_id, ack.seq);
    return;
  }
  std::lock_guard lock(waiter->mu);
  waiter->ack = std::move(ack);
  waiter->cv.notify_all();
}

void LinkState::fail_ack_waiters() {
  std::map<std::pair<std::string, int32_t>, std::shared_ptr<AckWaiter>> all;
  {
    std::lock_guard lock(waiters_mu_);
    // The map is emptied first, so each waiter is woken without waiters_mu_ held and can go on to
    // remove_ack_waiter.
    all.swap(waiters_);
  }
  for (auto& [key, waiter] : all) {
    std::lock_guard lock(waiter->mu);
    waiter->dropped = true;
    waiter->cv.notify_all();
  }
}

void LinkState::request_shutdown() {
  // The exchange lets only the first caller through.
  if (stopping_.exchange(true)) return;
  free_slots_.store(0);
  {
    std::lock_guard lock(jobs_mu_);
    // From here admit_job finds no sender and declines new jobs as draining.
    jobs_.reset();
  }
  {
    std::lock_guard lock(snapshots_mu_);
    // Only waiting snapshots go; those of admitted jobs stay, as their children may still read
    // them.
    for (const std::string& job_id : waiting_steps_) snapshots_.erase(job_id);
    waiting_steps_.clear();
    waiting_bytes_ = 0;
  }
  ended_.store(true);
  (void)send_frame(relay::Heartbeat{0}, {});
  KORVEL_LOG_INFO(kTarget, "[korvel] executor {} draining; no further jobs will be accepted", executor_id_);
}

}  // namespace korvel::worker::executor
