/*
 * Moves records from logging threads to one delivery thread through a bounded queue. Submitting
 * adds to the queue and wakes the thread, which takes the whole queue as a batch, delivers it and
 * then advances a running total. Waiters compare that total with the number queued so far.
 */
#include "core/log/forwarder.h"

#include <iterator>
#include <utility>
#include <vector>

namespace korvel::log {

OwnedRecord OwnedRecord::copy_of(const Record& record) {
  return OwnedRecord{record.level, std::string(record.target), std::string(record.message), record.file,
                     record.line};
}

Forwarder::Forwarder(size_t capacity, Deliver deliver) : capacity_(capacity), deliver_(std::move(deliver)) {}

Forwarder::~Forwarder() { stop(); }

std::error_code Forwarder::start() {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(mutex_);
    if (!accepting_ || running_) return {};
    running_ = true;
  }
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex_);
    running_ = false;
    return e.code();
  }
  return {};
}

void Forwarder::stop() {
  // On the delivery thread a join would wait for itself, and taking lifecycle_ could deadlock with
  // another stop that holds it while joining this thread.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    thread_.request_stop();
    return;
  }
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool Forwarder::submit(const Record& record) {
  {
    std::lock_guard lock(mutex_);
    if (accepting_ && queue_.size() < capacity_) {
      queue_.push_back(OwnedRecord::copy_of(record));
      ++queued_total_;
      wake_.notify_one();
      return true;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Forwarder::wait_until_delivered() {
  std::unique_lock lock(mutex_);
  // Fixed at entry, so records submitted later do not prolong the wait: with 7 queued in total, it
  // ends once 7 are delivered.
  const uint64_t target = queued_total_;
  delivered_.wait(lock, [&] { return delivered_total_ >= target || !running_; });
}

void Forwarder::run(std::stop_token stop) {
  std::vector<OwnedRecord> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Returns on a record or on stop; a stop with records left delivers them first.
      wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) break;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    // Called without the lock, so submit can go on filling the queue during a slow delivery.
    deliver_(batch);
    {
      std::lock_guard lock(mutex_);
      // Counted only after deliver_ returns, since waiters take this total as proof of delivery.
      delivered_total_ += batch.size();
    }
    delivered_.notify_all();
    batch.clear();
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  delivered_.notify_all();
}

}  // namespace korvel::log
