#include "core/redis/pool.h"

#include <unistd.h>

namespace korvel::redis {

PooledConnection::~PooledConnection() {
  if (!conn_) return;
  if (pool_ && pid_ == ::getpid()) {
    if (conn_->watching() && !conn_->broken()) {
      if (!conn_->query(Command("UNWATCH")).ok()) conn_->mark_broken();
    }
    const bool broken = conn_->broken();
    pool_->put(std::move(*conn_), broken);
  }
  // Otherwise the connection closes here: opened outside the pool, or in another process.
}

std::shared_ptr<Pool> Pool::make(ConnectSettings settings, Timeouts timeouts, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<Pool>(std::move(settings), timeouts, std::move(clock));
}

Pool::Pool(ConnectSettings settings, Timeouts timeouts, Clock clock)
    : settings_(std::move(settings)), timeouts_(timeouts), clock_(std::move(clock)), pid_(::getpid()) {
  idle_.reserve(kMaxIdle);
}

bool Pool::fresh_enough(const Idle& idle, std::chrono::steady_clock::time_point now) const {
  // A clock reading earlier than the entry counts as no time elapsed.
  if (now <= idle.returned) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - idle.returned) < kMaxIdleAge;
}

Result<PooledConnection> Pool::open_new(std::shared_ptr<Pool> owner) {
  KORVEL_ASSIGN_OR_RETURN(Connection conn, Connection::open(settings_, timeouts_));
  return PooledConnection(std::move(conn), std::move(owner), ::getpid());
}

Result<PooledConnection> Pool::get() {
  const pid_t me = ::getpid();
  std::unique_lock lock(mu_, std::defer_lock);
  if (pid_.load() != me) {
    if (!lock.try_lock()) return open_new(nullptr);
    if (pid_.load() != me) {
      idle_.clear();  // closes this process's copies of the inherited sockets only
      pid_.store(me);
    }
  } else {
    lock.lock();
  }
  const auto now = clock_();
  while (!idle_.empty()) {
    Idle entry = std::move(idle_.back());
    idle_.pop_back();
    // Closed as `entry` goes: one the server closed while it sat idle fails its first call.
    if (!fresh_enough(entry, now) || !entry.conn.check_idle()) continue;
    lock.unlock();
    return PooledConnection(std::move(entry.conn), shared_from_this(), me);
  }
  lock.unlock();
  return open_new(shared_from_this());
}

void Pool::put(Connection conn, bool broken) {
  std::vector<Idle> closing;  // closed after the lock is let go
  {
    std::lock_guard lock(mu_);
    if (broken || !conn.is_open()) {
      closing.swap(idle_);
      idle_.reserve(kMaxIdle);
    } else {
      const auto now = clock_();
      std::vector<Idle> kept;
      kept.reserve(kMaxIdle);
      for (Idle& e : idle_) {
        (fresh_enough(e, now) ? kept : closing).push_back(std::move(e));
      }
      idle_.swap(kept);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(Idle{std::move(conn), now});
        return;
      }
    }
  }
}

size_t Pool::idle_count() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace korvel::redis
