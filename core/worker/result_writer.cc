#include "core/worker/result_writer.h"

#include <system_error>
#include <utility>

namespace korvel::worker {

Result<std::unique_ptr<ResultWriter>> ResultWriter::start(Handler handler, Orphaned orphaned) {
  auto writer = std::make_unique<ResultWriter>(Key{}, std::move(handler), std::move(orphaned));
  try {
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
  return !submitted_.empty() || calling_ || !finished_.empty();
}

bool ResultWriter::finished() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void ResultWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !submitted_.empty() || closed_; });
    if (submitted_.empty()) break;
    Finished call{std::move(submitted_.front()), {}};
    submitted_.pop_front();
    calling_ = true;
    lock.unlock();
    call.outcomes = handler_(call.batch);
    lock.lock();
    calling_ = false;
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
    uncollected.swap(writer->finished_);
  }
  writer->changed_.notify_all();
  for (Finished& call : uncollected) writer->orphaned_(std::move(call));
  leave_running(std::move(writer));
}

}  // namespace korvel::worker
