// Counting semaphores whose permits are owned tokens: a token gives its permit back when released
// or destroyed, on whatever thread that happens, and keeps its semaphore alive until then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace korvel::worker {

class Semaphore;

// One permit of a semaphore, or nothing. Move-only.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; later calls do nothing.
  void release();
  bool held() const { return semaphore_ != nullptr; }

 private:
  friend class Semaphore;
  // Shared: a permit handed to Python may outlive the pool that made the semaphore.
  explicit Permit(std::shared_ptr<Semaphore> semaphore)
      : semaphore_(std::move(semaphore)), taken_at_(std::chrono::steady_clock::now()) {}
  std::shared_ptr<Semaphore> semaphore_;
  std::chrono::steady_clock::time_point taken_at_;
};

// Thread-safe. Made with `make`, since permits share it.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> make(uint64_t permits);
  explicit Semaphore(uint64_t permits) : available_(permits) {}

  // Waits for a free permit; an empty permit once the semaphore is closed.
  Permit acquire();
  // Wakes every waiter of `acquire` with an empty permit, and every later caller too.
  void close();
  // A permit when one is free now (and the semaphore is not closed); an empty permit otherwise.
  Permit try_acquire();
  uint64_t available() const;
  // How long a permit is held, from its taking to its giving back: a moving average over the
  // latest permits given back; zero before the first.
  std::chrono::nanoseconds typical_hold() const { return std::chrono::nanoseconds(typical_hold_ns_.load()); }
  // Before any permit is taken: `fn` is called, on the releasing thread, after each permit is given
  // back.
  void on_release(std::function<void()> fn) { on_release_ = std::move(fn); }

 private:
  friend class Permit;
  void give_back(std::chrono::steady_clock::duration held);

  mutable std::mutex mu_;  // guards available_ and closed_
  std::condition_variable freed_;
  uint64_t available_;
  bool closed_ = false;
  std::function<void()> on_release_;  // set before use, read-only afterwards
  std::atomic<int64_t> typical_hold_ns_{0};
};

}  // namespace korvel::worker
