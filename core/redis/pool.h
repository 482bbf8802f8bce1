// The pool of idle Redis connections of one process, and the connection an operation checks out.
//
// At most 16 idle connections, used as a stack (the last one given back is the first one taken);
// one idle 60 s or more, or one the server closed while it sat idle (its socket says so), is closed
// instead of reused. Connections in use are not counted: every concurrent operation beyond the idle
// ones opens its own. A checkout from a warm pool costs one lock, one clock read and one poll of the
// socket that does not wait, no network traffic. Nothing is sent again: a call that fails on a
// connection the server closes after it was taken fails as a lost connection.
//
// Fork: the pool remembers the process that owns its idle connections. A child's first checkout
// closes its copies of the inherited sockets and takes the pool over; when the pool's lock is busy
// at that moment (held by a thread that does not exist in the child) the child does not wait but
// opens a connection outside the pool. A connection checked out in one process and given back in
// another is closed, never pooled.
//
// Thread-safety: `get` and the release of checked-out connections may run on any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/connection.h"
#include "core/redis/url.h"

namespace korvel::redis {

class Pool;

// A checked-out connection, owned by one operation. Given back when destroyed: to the pool when it
// is the pool's and this is still the process that took it (closed instead when broken), closed
// otherwise. A connection left WATCHing is sent UNWATCH first.
class PooledConnection {
 public:
  PooledConnection(Connection conn, std::shared_ptr<Pool> pool, pid_t pid)
      : conn_(std::move(conn)), pool_(std::move(pool)), pid_(pid) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return &*conn_; }
  // Whether this connection came from (and goes back to) a pool.
  bool pooled() const { return pool_ != nullptr; }

 private:
  std::optional<Connection> conn_;
  std::shared_ptr<Pool> pool_;
  pid_t pid_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxIdle = 16;
  static constexpr std::chrono::seconds kMaxIdleAge{60};

  // `clock` reads the monotonic time (tests pass their own).
  static std::shared_ptr<Pool> make(ConnectSettings settings, Timeouts timeouts, Clock clock = {});

  // Takes the most recently given back idle connection that is younger than 60 s and still open
  // by `Connection::check_idle`, or opens a new one. Opening fails with `CoreError::Redis` "Redis
  // connection error: ..." with `connection_lost` set.
  Result<PooledConnection> get();
  // Takes a connection back. A broken or closed connection is closed along with every idle one;
  // idle connections 60 s old are closed; a 17th idle connection is closed. Never fails.
  void put(Connection conn, bool broken);

  const ConnectSettings& settings() const { return settings_; }
  size_t idle_count();

  Pool(ConnectSettings settings, Timeouts timeouts, Clock clock);

 private:
  struct Idle {
    Connection conn;
    std::chrono::steady_clock::time_point returned;
  };
  bool fresh_enough(const Idle& idle, std::chrono::steady_clock::time_point now) const;
  Result<PooledConnection> open_new(std::shared_ptr<Pool> owner);

  const ConnectSettings settings_;
  const Timeouts timeouts_;
  const Clock clock_;
  // Guards `idle_`; `pid_` is written under it and read before it too (the fork test).
  std::mutex mu_;
  std::vector<Idle> idle_;
  std::atomic<pid_t> pid_;
};

}  // namespace korvel::redis
