// A bounded multi-producer, single-consumer channel.
//
// `make_channel(capacity)` returns the two ends. Senders are move-only handles that can be
// cloned; the channel closes for the receiver when the last sender is gone, after the receiver
// has taken what was already queued. Dropping the receiver closes it for the senders.
// `try_send` never blocks: it answers Sent, Full or Closed at once. `send` waits for room and is
// for producers that hold nothing the receiver needs (an execution pool's task threads).
//
// A relay (a wake::WakeNotify) may be attached to the receiving side: every item sent and the
// closing by the last sender give it one notification, so a thread that waits for the first of
// several sources can wait on that one notification.
//
// Thread-safety: every member of both ends may be called from any thread; one receiver exists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/wake/wake.h"

namespace korvel::scheduler {

enum class SendResult { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::mutex mu;  // guards every member below
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<wake::WakeNotify> relay;

  void poke(std::unique_lock<std::mutex>& lk) {
    std::shared_ptr<wake::WakeNotify> r = relay;
    lk.unlock();
    readable.notify_one();
    if (r) r->notify_one();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Another sender of the same channel; the channel stays open while either lives.
  Sender clone() const {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
    return Sender(core_);
  }

  // Queues `item` when there is room and the receiver lives; `item` is left untouched otherwise.
  SendResult try_send(T& item) {
    std::unique_lock lk(core_->mu);
    if (!core_->receiver_alive) return SendResult::Closed;
    if (core_->items.size() >= core_->capacity) return SendResult::Full;
    core_->items.push_back(std::move(item));
    core_->poke(lk);
    return SendResult::Sent;
  }

  // Waits while the channel is full; Sent, or Closed (item untouched) once the receiver is gone.
  SendResult send(T& item) {
    std::unique_lock lk(core_->mu);
    core_->writable.wait(lk, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
    if (!core_->receiver_alive) return SendResult::Closed;
    core_->items.push_back(std::move(item));
    core_->poke(lk);
    return SendResult::Sent;
  }

  // Free slots now (the receiver's end is not consulted: a send may still answer Closed).
  size_t free_slots() const {
    std::lock_guard lk(core_->mu);
    return core_->capacity - core_->items.size();
  }

  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

  // Drops this sender now (as the destructor would).
  void close() { release(); }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    std::unique_lock lk(core_->mu);
    if (--core_->senders == 0) {
      core_->poke(lk);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the next item; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(core_->mu);
    core_->readable.wait(lk, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // The next item when one is queued; nothing otherwise (check `is_closed` to tell why).
  std::optional<T> try_recv() {
    std::lock_guard lk(core_->mu);
    return pop_locked();
  }

  // Waits at most `timeout` for the next item.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(core_->mu);
    core_->readable.wait_for(lk, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // True when every sender is gone and nothing is left to take.
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->senders == 0 && core_->items.empty();
  }

  // Drops this receiver now, as the destructor would, and returns the items still queued: every
  // item sent before is either returned here or was taken, every later send answers Closed.
  std::vector<T> close() {
    std::vector<T> left;
    if (!core_) return left;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      left.reserve(core_->items.size());
      for (T& item : core_->items) left.push_back(std::move(item));
      core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
    return left;
  }

  void set_relay(std::shared_ptr<wake::WakeNotify> relay) {
    std::lock_guard lk(core_->mu);
    core_->relay = std::move(relay);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->writable.notify_one();
    return out;
  }

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace korvel::scheduler
