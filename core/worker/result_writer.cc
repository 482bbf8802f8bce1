/*
 * Runs the result handler on a separate thread, which the owner feeds through queues and a channel
 * and drains through finished calls. Each batch passes from a queue or the channel to the handler,
 * then to the finished queue or, after a hand-off, to the orphan function. One mutex guards the
 * queues and flags, another the channel; where both are held, the channel's is taken first.
 */
#include "core/worker/result_writer.h"

#include <system_error>
#include <utility>

#include "core/worker/result_wait.h"

namespace korvel::worker {

Result<std::unique_ptr<ResultWriter>> ResultWriter::start(Handler handler, Orphaned orphaned,
                                                          ResultReceiver results) {
  auto writer = std::make_unique<ResultWriter>(Key{}, std::move(handler), std::move(orphaned), std::move(results));
  try {
    // The raw pointer stays valid because the writer lives on the heap and its destructor joins
    // the thread.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return thread_start_error("the result writer thread", e);
  }
  return writer;
}

ResultWriter::~ResultWriter() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    reading_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ResultWriter::submit(std::vector<scheduler::JobResult> batch) {
  {
    std::lock_guard lock(mu_);
    submitted_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

std::optional<ResultWriter::Finished> ResultWriter::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return !finished_.empty(); })) return std::nullopt;
  Finished call = std::move(finished_.front());
  finished_.pop_front();
  return call;
}

bool ResultWriter::busy() const {
  std::lock_guard lock(mu_);
  // A batch moves between these places while the mutex is held, so no moment shows it in none of
  // them.
  return !submitted_.empty() || !unread_.empty() || calling_ || !finished_.empty();
}

bool ResultWriter::disconnected() const {
  std::lock_guard lock(mu_);
  return disconnected_;
}

void ResultWriter::stop_reading() {
  {
    std::lock_guard lock(mu_);
    // Cleared first so the thread starts no further read; the mutex is released before the
    // channel's is taken, since read_batch takes them in the opposite order and could deadlock.
    reading_ = false;
  }
  std::vector<scheduler::JobResult> unread;
  {
    std::lock_guard reading(reading_mu_);
    if (results_) unread = results_->close();
    results_.reset();
  }
  if (unread.empty()) return;
  {
    std::lock_guard lock(mu_);
    unread_.push_back(std::move(unread));
  }
  changed_.notify_all();
}

bool ResultWriter::finished() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<std::vector<scheduler::JobResult>> ResultWriter::read_batch() {
  std::lock_guard reading(reading_mu_);
  if (!results_) return std::nullopt;
  ResultWait w = poll_result(*results_);
  if (w.outcome == WaitOutcome::Disconnected) {
    std::lock_guard lock(mu_);
    disconnected_ = true;
    // Without this the thread would keep polling a closed channel instead of sleeping.
    reading_ = false;
    changed_.notify_all();
    return std::nullopt;
  }
  if (w.outcome != WaitOutcome::Result) return std::nullopt;
  std::vector<scheduler::JobResult> batch = take_batch(std::move(*w.result), *results_);
  std::lock_guard lock(mu_);
  calling_ = true;  // before the read ends, so that stop_reading's caller sees it busy
  return batch;
}

void ResultWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    Finished call;
    // The branch order sets the priority: submitted batches, then leftovers, then the channel.
    // Closing is tested after both queues, so they are emptied before the thread ends.
    if (!submitted_.empty()) {
      call.batch = std::move(submitted_.front());
      call.submitted = true;
      submitted_.pop_front();
      calling_ = true;
      lock.unlock();
    } else if (!unread_.empty()) {
      call.batch = std::move(unread_.front());
      unread_.pop_front();
      calling_ = true;
      lock.unlock();
    } else if (reading_ && !closed_) {
      lock.unlock();
      std::optional<std::vector<scheduler::JobResult>> read = read_batch();
      if (!read) {
        lock.lock();
        continue;
      }
      call.batch = std::move(*read);
    } else if (closed_) {
      break;
    } else {
      // Reading is not part of the condition because it is never switched on again.
      changed_.wait(lock, [&] { return !submitted_.empty() || !unread_.empty() || closed_; });
      continue;
    }
    // The mutex is not held here, so the owner can submit, poll and time out during a slow call.
    call.outcomes = handler_(call.batch);
    lock.lock();
    calling_ = false;
    // Tested under the same lock that hand_off holds while it swaps the finished queue, so each
    // outcome is delivered once, by one side or the other.
    if (handed_off_) {
      lock.unlock();
      orphaned_(std::move(call));
      lock.lock();
    } else {
      finished_.push_back(std::move(call));
      changed_.notify_all();
    }
  }
  ended_ = true;
}

void ResultWriter::hand_off(std::unique_ptr<ResultWriter> writer) {
  std::deque<Finished> uncollected;
  {
    std::lock_guard lock(writer->mu_);
    writer->handed_off_ = true;
    writer->closed_ = true;
    writer->reading_ = false;
    uncollected.swap(writer->finished_);
  }
  writer->changed_.notify_all();
  for (Finished& call : uncollected) writer->orphaned_(std::move(call));
  // Must come last: once ownership is given away, the writer may no longer be used here.
  leave_running(std::move(writer));
}

}  // namespace korvel::worker
