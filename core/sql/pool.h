// A blocking connection pool, shared by the SQLite and PostgreSQL pools.
//
// The pool keeps up to `max_size` connections. A checkout takes an idle connection (tested first when
// `test_on_checkout` is set; a failing one is dropped and another tried) or asks the upkeep threads
// for a new one, and waits at most `connection_timeout`; on timeout it fails with
// `CoreError::pool`, carrying the failure of the latest connection attempt when it failed (an attempt
// still running then is given a moment more to end with its cause). A checked-out
// connection goes back to the pool when its `Pooled` handle is destroyed, or is dropped when it
// reports itself broken.
//
// A connection that fails its checkout test is logged (warning) as it is dropped; so is the first
// failed attempt to open one after a success, and the first success after failures (info), so an
// unreachable server shows in the log once per outage rather than once per retry.
//
// Upkeep: `upkeep_threads` threads open connections (retrying failures with a growing pause) and,
// every `upkeep_interval`, close idle connections past `idle_timeout` or older than `max_lifetime`,
// then open new ones until `min_idle` are idle (all `max_size` when `min_idle` is unset).
//
// Thread-safety: every member function may be called from any thread. The pool lives as long as its
// last `shared_ptr`, and every `Pooled` holds one, so it outlives its checkouts.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/log/log.h"

namespace korvel::sql {

inline constexpr std::string_view kPoolLogTarget = "korvel_core::sql::pool";

struct PoolSettings {
  uint32_t max_size = 10;
  std::optional<uint32_t> min_idle;
  std::chrono::milliseconds connection_timeout{30000};
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> max_lifetime;
  std::chrono::milliseconds upkeep_interval{30000};
  uint32_t upkeep_threads = 3;
  bool test_on_checkout = true;
};

// What the pool needs of a connection type. `connect` is called on upkeep threads, several at once,
// and given up when its token's stop is requested (the pool stops);
// `is_valid` and `is_broken` on the thread that checks out or returns the connection; `stopped`
// (optional) once, by the `stop()` that stops the pool, after its threads joined. `refused`
// (optional) tells a failed open the server will refuse again whatever the wait (a wrong password,
// a missing database): the open and the checkouts waiting for a connection then fail at once with
// that error instead of waiting out `connection_timeout`; opening is still retried meanwhile.
template <class Conn>
struct PoolHooks {
  std::function<Result<Conn>(const std::stop_token&)> connect;
  std::function<bool(Conn&)> is_valid;
  std::function<bool(const Conn&)> is_broken;
  std::function<void()> stopped;
  std::function<bool(const CoreError&)> refused;
};

template <class Conn>
class Pool;

// One checked-out connection. Move-only; gives the connection back when destroyed.
template <class Conn>
class Pooled {
 public:
  using Clock = std::chrono::steady_clock;

  Pooled(std::shared_ptr<Pool<Conn>> pool, Conn conn, Clock::time_point born)
      : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
  Pooled(Pooled&& o) noexcept
      : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, std::nullopt)), born_(o.born_), broken_(o.broken_) {}
  Pooled& operator=(Pooled&& o) noexcept {
    if (this != &o) {
      give_back();
      pool_ = std::move(o.pool_);
      conn_ = std::exchange(o.conn_, std::nullopt);
      born_ = o.born_;
      broken_ = o.broken_;
    }
    return *this;
  }
  ~Pooled() { give_back(); }

  Conn& operator*() { return *conn_; }
  Conn* operator->() { return &*conn_; }
  // The connection is in an unknown state: close it instead of giving it back.
  void mark_broken() { broken_ = true; }

 private:
  void give_back() {
    if (pool_ != nullptr && conn_.has_value()) pool_->put_back(std::move(*conn_), born_, broken_);
    conn_.reset();
    pool_.reset();
  }

  std::shared_ptr<Pool<Conn>> pool_;
  std::optional<Conn> conn_;
  Clock::time_point born_;
  bool broken_ = false;
};

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds and starts a pool, then waits until `min_idle` connections (all `max_size` when unset)
  // are open, at most `connection_timeout`. A `max_size` of 0 is refused before any connection.
  // `first`, when given, is a connection the caller already opened: the pool's first idle one.
  static Result<std::shared_ptr<Pool>> open(PoolSettings settings, PoolHooks<Conn> hooks,
                                            std::optional<Conn> first = std::nullopt) {
    if (settings.max_size == 0) return CoreError::config("max_size must be positive");
    auto pool = std::shared_ptr<Pool>(new Pool(std::move(settings), std::move(hooks)));
    if (first) {
      const auto now = Clock::now();
      pool->idle_.push_back(Idle{std::move(*first), now, now});
      pool->num_conns_ = 1;
    }
    KORVEL_TRY(pool->start());
    KORVEL_TRY(pool->wait_filled());
    return pool;
  }

  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts the upkeep threads and asks for the initial connections. Does nothing when already
  // started or stopped. When the system refuses a thread the pool is stopped, and the error names
  // the thread and the system's reason.
  Status start() {
    std::optional<std::system_error> refused;
    {
      std::lock_guard lk(mu_);
      if (started_ || stopped_) return {};
      started_ = true;
      next_upkeep_ = Clock::now() + settings_.upkeep_interval;
      try {
        for (uint32_t i = 0; i < std::max<uint32_t>(settings_.upkeep_threads, 1); ++i) {
          threads_.emplace_back([this](std::stop_token st) { upkeep_loop(st); });
        }
      } catch (const std::system_error& e) {
        refused = e;
      }
      if (!refused) {
        fill_idle_locked();
        return {};
      }
    }
    stop();
    return thread_start_error("a connection pool upkeep thread", *refused);
  }

  // Stops the upkeep threads and closes the idle connections; returns after the threads joined.
  // Idempotent, safe before `start()`. Checkouts afterwards fail; connections given back are closed.
  void stop() {
    std::vector<std::jthread> threads;
    std::vector<Idle> idle;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      threads.swap(threads_);
      idle.swap(idle_);
      num_conns_ -= static_cast<uint32_t>(idle.size());
      wanted_ = 0;
    }
    for (auto& t : threads) t.request_stop();
    available_cv_.notify_all();
    upkeep_cv_.notify_all();
    threads.clear();  // joins
    if (hooks_.stopped) hooks_.stopped();
  }

  // Checks out one connection, waiting at most `connection_timeout` (not at all while the latest
  // open was refused, see `PoolHooks::refused`).
  Result<Pooled<Conn>> get() {
    // Taken when the first wait begins: a checkout that finds an idle connection reads no clock.
    std::optional<Clock::time_point> deadline;
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopped_) return CoreError::pool(PoolError{last_error_});
      if (!idle_.empty()) {
        Idle c = std::move(idle_.back());
        idle_.pop_back();
        fill_idle_locked();
        lk.unlock();
        if (!settings_.test_on_checkout || hooks_.is_valid(c.conn)) {
          return Pooled<Conn>(this->shared_from_this(), std::move(c.conn), c.born);
        }
        {
          Idle dropped = std::move(c);
        }
        KORVEL_LOG_WARN(kPoolLogTarget, "dropped a broken pooled connection; opening a new one");
        lk.lock();
        --num_conns_;
        fill_idle_locked();
        continue;
      }
      request_open_locked();
      if (refusal_) return *refusal_;
      if (!deadline) deadline = Clock::now() + settings_.connection_timeout;
      ++waiting_;
      const bool timed_out = available_cv_.wait_until(lk, *deadline) == std::cv_status::timeout;
      --waiting_;
      if (timed_out && idle_.empty()) await_cause_locked(lk);
      if (refusal_ && idle_.empty()) return *refusal_;
      if (timed_out && idle_.empty()) return CoreError::pool(PoolError{last_error_});
    }
  }

  struct Counts {
    uint32_t connections;  // open, checked out or idle, plus opens in flight
    uint32_t idle;
  };
  Counts counts() const {
    std::lock_guard lk(mu_);
    return {num_conns_, static_cast<uint32_t>(idle_.size())};
  }

  const PoolSettings& settings() const { return settings_; }

 private:
  friend class Pooled<Conn>;

  struct Idle {
    Conn conn;
    Clock::time_point born;
    Clock::time_point idle_since;
  };

  Pool(PoolSettings settings, PoolHooks<Conn> hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

  uint32_t min_idle() const { return settings_.min_idle.value_or(settings_.max_size); }

  Status wait_filled() {
    const auto deadline = Clock::now() + settings_.connection_timeout;
    std::unique_lock lk(mu_);
    const uint32_t target = std::min(min_idle(), settings_.max_size);
    ++waiting_;
    bool filled =
        available_cv_.wait_until(lk, deadline, [&] { return idle_.size() >= target || stopped_ || refusal_; });
    --waiting_;
    if (!filled) {
      await_cause_locked(lk);
      filled = idle_.size() >= target;
    }
    if (refusal_ && idle_.size() < target) return *refusal_;
    if (!filled || stopped_) return CoreError::pool(PoolError{last_error_});
    return {};
  }

  // A wait that ran out while no attempt has failed yet but one is still running (a server that
  // takes the connection and never answers keeps the first attempt going as long as the wait) has
  // no cause to report: that attempt is given up to kCauseWait more to end with its own.
  void await_cause_locked(std::unique_lock<std::mutex>& lk) {
    constexpr std::chrono::milliseconds kCauseWait{1500};
    if (last_error_ || opening_ == 0 || stopped_) return;
    ++waiting_;
    available_cv_.wait_for(lk, kCauseWait, [&] { return last_error_ || !idle_.empty() || stopped_; });
    --waiting_;
  }

  void put_back(Conn conn, Clock::time_point born, bool broken) {
    std::unique_lock lk(mu_);
    if (stopped_ || broken || hooks_.is_broken(conn)) {
      --num_conns_;
      fill_idle_locked();
      lk.unlock();
      return;  // `conn` closes here, outside the lock
    }
    idle_.push_back(Idle{std::move(conn), born, Clock::now()});
    const bool wake = waiting_ > 0;
    lk.unlock();
    if (wake) available_cv_.notify_all();
  }

  // Asks for one more connection when the pool has room.
  void request_open_locked() {
    if (stopped_ || num_conns_ >= settings_.max_size) return;
    ++num_conns_;
    ++wanted_;
    upkeep_cv_.notify_one();
  }

  void fill_idle_locked() {
    const uint32_t target = min_idle();
    uint32_t idle_soon = static_cast<uint32_t>(idle_.size()) + wanted_ + opening_;
    while (idle_soon < target && num_conns_ < settings_.max_size) {
      request_open_locked();
      ++idle_soon;
    }
  }

  void upkeep_loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (wanted_ > 0) {
        --wanted_;
        ++opening_;
        lk.unlock();
        open_one(st);
        lk.lock();
        --opening_;
        continue;
      }
      if (Clock::now() >= next_upkeep_) {
        next_upkeep_ = Clock::now() + settings_.upkeep_interval;
        std::vector<Idle> retired = retire_locked();
        fill_idle_locked();
        lk.unlock();
        retired.clear();
        lk.lock();
        continue;
      }
      auto until = next_upkeep_;
      upkeep_cv_.wait_until(lk, st, until, [&] { return wanted_ > 0; });
    }
  }

  // Opens one connection that the pool has already counted, retrying until it opens or the pool
  // stops.
  void open_one(const std::stop_token& st) {
    auto pause = std::chrono::milliseconds(10);
    const auto longest = std::max(std::chrono::milliseconds(200), settings_.connection_timeout / 2);
    for (;;) {
      Result<Conn> r = hooks_.connect(st);
      std::unique_lock lk(mu_);
      if (r.ok()) {
        const bool recovered = last_error_.has_value();
        last_error_.reset();   // the last attempt succeeded
        refusal_.reset();
        if (stopped_) return;  // stop() already uncounted the pool; the connection closes here
        idle_.push_back(Idle{std::move(r).value(), Clock::now(), Clock::now()});
        lk.unlock();
        available_cv_.notify_all();
        if (recovered) KORVEL_LOG_INFO(kPoolLogTarget, "opened a database connection again after failed attempts");
        return;
      }
      const CoreError& e = r.error();
      const bool first_failure = !last_error_.has_value();
      last_error_ = e.sql() != nullptr ? e.sql()->to_string() : e.to_string();
      const bool refused = hooks_.refused && hooks_.refused(e);
      if (refused) {
        refusal_ = e;
      } else {
        refusal_.reset();
      }
      available_cv_.notify_all();
      if (stopped_) return;
      if (first_failure) {
        const std::string text = *last_error_;
        lk.unlock();
        if (refused) {
          KORVEL_LOG_WARN(kPoolLogTarget,
                          "a database connection was refused: {}; opening the pool and checking out a "
                          "connection fail with this error at once until a connection opens",
                          text);
        } else {
          KORVEL_LOG_WARN(kPoolLogTarget, "could not open a database connection; retrying: {}", text);
        }
        lk.lock();
        if (stopped_) return;
      }
      pause = std::min(pause * 2, longest);
      upkeep_cv_.wait_for(lk, st, pause, [] { return false; });
      if (st.stop_requested() || stopped_) return;
    }
  }

  std::vector<Idle> retire_locked() {
    const auto now = Clock::now();
    std::vector<Idle> retired;
    std::vector<Idle> kept;
    for (Idle& c : idle_) {
      bool old = settings_.max_lifetime && now - c.born >= *settings_.max_lifetime;
      bool unused = settings_.idle_timeout && now - c.idle_since >= *settings_.idle_timeout;
      (old || unused ? retired : kept).push_back(std::move(c));
    }
    idle_ = std::move(kept);
    num_conns_ -= static_cast<uint32_t>(retired.size());
    return retired;
  }

  const PoolSettings settings_;
  const PoolHooks<Conn> hooks_;

  // Guards every field below it.
  mutable std::mutex mu_;
  // Signalled, for checkouts and the initial fill, when a connection becomes idle, an open fails or
  // the pool stops; a connection given back signals only when someone waits.
  std::condition_variable available_cv_;
  // Signalled, for the upkeep threads, when an open is wanted or the pool stops.
  std::condition_variable_any upkeep_cv_;
  uint32_t waiting_ = 0;                   // threads waiting on available_cv_
  std::vector<Idle> idle_;                 // used last-in, first-out
  uint32_t num_conns_ = 0;                 // idle + checked out + wanted + opening
  uint32_t wanted_ = 0;                    // opens asked for, not yet taken by an upkeep thread
  uint32_t opening_ = 0;                   // opens an upkeep thread is running
  std::optional<std::string> last_error_;  // of the latest connection attempt, when it failed
  std::optional<CoreError> refusal_;       // the latest attempt's error, when `hooks_.refused` tells it
  bool started_ = false;
  bool stopped_ = false;
  Clock::time_point next_upkeep_{};
  std::vector<std::jthread> threads_;
};

}  // namespace korvel::sql
