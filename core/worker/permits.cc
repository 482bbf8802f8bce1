/*
 * Hands out permits under a mutex and takes them back through Permit::release, which also reports
 * how long each was held. Closing ends acquisition only: permits still out are given back as
 * usual.
 */
#include "core/worker/permits.h"

#include <algorithm>
#include <utility>

namespace korvel::worker {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
    taken_at_ = other.taken_at_;
  }
  return *this;
}

void Permit::release() {
  // Emptying the member first makes a second release do nothing, and the local pointer keeps the
  // semaphore alive through give_back.
  if (std::shared_ptr<Semaphore> s = std::exchange(semaphore_, nullptr)) {
    s->give_back(std::chrono::steady_clock::now() - taken_at_);
  }
}

std::shared_ptr<Semaphore> Semaphore::make(uint64_t permits) { return std::make_shared<Semaphore>(permits); }

Permit Semaphore::acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return available_ > 0 || closed_; });
  // Closing wins even when permits are free.
  if (closed_) return Permit();
  --available_;
  return Permit(shared_from_this());
}

void Semaphore::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

Permit Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (available_ == 0 || closed_) return Permit();
  --available_;
  return Permit(shared_from_this());
}

uint64_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

void Semaphore::give_back(std::chrono::steady_clock::duration held) {
  // Each hold weighs an eighth: the average follows a change of the jobs within a few dozen.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
  int64_t average = typical_hold_ns_.load();
  // The first hold is stored as at least 1, since 0 means none yet. Later, an average of 800 and a
  // hold of 1600 give 900. A failed exchange reloads `average` and recomputes.
  while (!typical_hold_ns_.compare_exchange_weak(average, average == 0 ? std::max<int64_t>(ns, 1)
                                                                          : average + (ns - average) / 8)) {
  }
  {
    std::lock_guard lock(mu_);
    ++available_;
  }
  freed_.notify_one();
  // Called without the lock, so the callback may use this semaphore.
  if (on_release_) on_release_();
}

}  // namespace korvel::worker
