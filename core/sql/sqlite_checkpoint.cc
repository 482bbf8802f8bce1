#include "core/sql/sqlite_checkpoint.h"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "core/sql/sqlite_statistics.h"

namespace korvel::sql {

namespace {
// How often the thread looks at the statistics' table size, and how soon it tries again after a
// refresh failed (a busy database past the busy timeout, say).
constexpr std::chrono::seconds kStatisticsInterval{5};
constexpr std::chrono::seconds kStatisticsRetry{1};
constexpr const char* kLogTarget = "korvel_core::sql::sqlite_checkpoint";

// Held shared by every checkpointer thread while it is inside SQLite, and exclusively around fork():
// the forking thread waits for those calls to end and keeps new ones from starting until the
// child exists.
pthread_rwlock_t fork_guard = PTHREAD_RWLOCK_INITIALIZER;

void hold_off_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)pthread_atfork([] { pthread_rwlock_wrlock(&fork_guard); },
                         [] { pthread_rwlock_unlock(&fork_guard); },
                         // The child's thread has another id than the one that locked the guard,
                         // so it could not unlock it: it starts a fresh one (no thread of its
                         // own holds it).
                         [] { pthread_rwlock_init(&fork_guard, nullptr); });
  });
}

// A span of SQLite calls of a checkpointer thread that no fork() splits.
class NoForkWhileInside {
 public:
  NoForkWhileInside() { pthread_rwlock_rdlock(&fork_guard); }
  ~NoForkWhileInside() { pthread_rwlock_unlock(&fork_guard); }
  NoForkWhileInside(const NoForkWhileInside&) = delete;
  NoForkWhileInside& operator=(const NoForkWhileInside&) = delete;
};
}  // namespace

SqliteCheckpointer::SqliteCheckpointer(std::string path, CheckpointSettings settings, std::string statistics_table)
    : path_(std::move(path)), settings_(settings), statistics_table_(std::move(statistics_table)) {}

SqliteCheckpointer::~SqliteCheckpointer() { stop(); }

Status SqliteCheckpointer::start() {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return {};
  started_ = true;
  hold_off_forks();
  try {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  } catch (const std::system_error& e) {
    stopped_ = true;
    return thread_start_error("the SQLite checkpoint thread", e);
  }
  return {};
}

void SqliteCheckpointer::stop() {
  std::jthread thread;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    thread = std::move(thread_);
  }
  thread.request_stop();
  cv_.notify_all();
  // `thread` joins here
}

void SqliteCheckpointer::watch(SqliteConnection& conn) { sqlite3_wal_hook(conn.raw(), &on_commit, this); }

uint64_t SqliteCheckpointer::completed() const {
  std::lock_guard lk(mu_);
  return completed_;
}

int SqliteCheckpointer::last_copied_frames() const {
  std::lock_guard lk(mu_);
  return last_copied_;
}

bool SqliteCheckpointer::wait_completed(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return completed_ >= n; });
}

int SqliteCheckpointer::on_commit(void* arg, sqlite3* db, const char* schema, int frames) {
  auto* self = static_cast<SqliteCheckpointer*>(arg);
  if (frames >= self->settings_.inline_frames) {
    // The outcome is left alone: a busy or failed checkpoint is tried again at a later commit.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  int since = self->checkpointed_at_.load(std::memory_order_relaxed);
  if (frames < since) since = 0;  // the WAL started over
  if (frames - since >= self->settings_.background_frames) {
    // Counted from here, so commits made while that checkpoint runs do not ask for another at once.
    self->checkpointed_at_.store(frames, std::memory_order_relaxed);
    std::unique_lock lk(self->mu_);
    if (!self->wanted_) {
      self->wanted_ = true;
      lk.unlock();
      self->cv_.notify_all();
    }
  }
  return SQLITE_OK;
}

void SqliteCheckpointer::loop(std::stop_token st) {
  std::optional<SqliteConnection> conn;
  // Closed inside the fork guard too.
  struct CloseWithoutFork {
    std::optional<SqliteConnection>& conn;
    ~CloseWithoutFork() {
      NoForkWhileInside inside;
      conn.reset();
    }
  } close_without_fork{conn};
  std::optional<std::chrono::steady_clock::time_point> statistics_at;
  std::unique_lock lk(mu_);
  while (cv_.wait(lk, st, [&] { return wanted_; })) {
    wanted_ = false;
    lk.unlock();
    std::optional<NoForkWhileInside> inside(std::in_place);
    if (!conn) {
      // A connection learns that the file is in WAL mode only when it first reads it; until then a
      // checkpoint on it does nothing.
      // It waits on a busy database like every pool connection: its statistics refresh writes.
      auto opened = SqliteConnection::open(path_);
      if (opened.ok() && opened->execute("PRAGMA busy_timeout = 5000").ok() &&
          opened->execute("PRAGMA journal_mode = WAL").ok()) {
        conn.emplace(std::move(opened).value());
      }
    }
    int log = -1;
    int copied = -1;
    const bool done = conn &&
                      sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK &&
                      log >= 0;
    if (done) checkpointed_at_.store(log, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (conn && !statistics_table_.empty() && (!statistics_at || now >= *statistics_at)) {
      if (auto refreshed = refresh_planner_statistics(*conn, statistics_table_); refreshed.ok()) {
        statistics_at = now + kStatisticsInterval;
      } else {
        statistics_at = now + kStatisticsRetry;
        KORVEL_LOG_WARN(kLogTarget, "planner statistics not refreshed, trying again: {}", refreshed.error().to_string());
      }
    }
    inside.reset();
    lk.lock();
    if (done) {
      ++completed_;
      last_copied_ = copied;
      cv_.notify_all();
    }
  }
}

}  // namespace korvel::sql
