// WAL checkpoints of a SQLite database, off the threads that write it.
//
// SQLite's own automatic checkpoint runs on the connection whose COMMIT pushes the WAL past its
// limit, fsyncs and all, while that caller waits. Instead every watched connection reports the
// WAL's size after each commit (SQLite's WAL hook): once it has grown by `background_frames` (from
// empty, or since the last background checkpoint) the checkpointer's thread runs a PASSIVE
// checkpoint on a connection of its own while writers go on; past `inline_frames` the committing
// connection runs one itself, so the WAL stays bounded when the thread falls behind, is stopped or
// cannot open its connection. A PASSIVE checkpoint never waits for readers or writers and never
// invokes the busy handler; what it cannot copy yet it copies next time.
//
// Under a steady stream of commits the WAL seldom starts over after a background checkpoint
// (SQLite rewinds it only when a write begins with every frame copied), so it grows towards
// `inline_frames`, where the committing connection's own checkpoint, with little left to copy, lets
// it rewind.
//
// The thread also refreshes the planner statistics as the table named in the settings grows or
// shrinks, so that long-lived connections get plans that fit the table's present size.
//
// Watching a connection replaces its automatic checkpoint ("PRAGMA wal_autocheckpoint" would in
// turn remove the watch). The checkpointer must outlive every connection it watches.
//
// A process that forks while a checkpointer runs: the fork waits until no checkpointer thread is
// inside SQLite, so the child never inherits one of SQLite's mutexes held by a thread it does not
// have (a child that then called into SQLite would wait on that mutex forever).
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/sql/sqlite.h"

namespace korvel::sql {

struct CheckpointSettings {
  // A quarter of SQLite's own automatic checkpoint size: checkpoints that each copy less catch the
  // WAL with every frame copied more often, so it rewinds sooner and commits keep writing over the
  // same cached stretch of the file instead of growing it.
  int background_frames = 250;
  int inline_frames = 10000;     // about 40 MiB of 4 KiB pages, under the pool's journal_size_limit
};

class SqliteCheckpointer {
 public:
  // `path` as given to `SqliteConnection::open`. With a `statistics_table`, the thread also keeps
  // the planner statistics in step with that table's size (`refresh_planner_statistics`), looking
  // at most every 5 seconds, after a background checkpoint: the table changes only while the
  // database is written. Its connection waits on a busy database as long as a pool connection
  // does; a refresh that fails all the same is logged and tried again a second later.
  SqliteCheckpointer(std::string path, CheckpointSettings settings, std::string statistics_table = {});
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Starts the thread; does nothing when already started or stopped. When the system refuses the
  // thread, the error names it and the system's reason (and the checkpointer stays stopped).
  Status start();
  // Stops the thread and closes its connection; returns after it joined. Idempotent, safe before
  // `start()`. Watched connections keep their inline checkpoint.
  void stop();

  // Reports `conn`'s commits to this checkpointer from now on.
  void watch(SqliteConnection& conn);

  // Background checkpoints that ran to their end, and the WAL frames the latest one copied.
  uint64_t completed() const;
  int last_copied_frames() const;
  // Waits until `completed()` reaches `n`, at most `timeout`; whether it did.
  bool wait_completed(uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void loop(std::stop_token st);

  const std::string path_;
  const CheckpointSettings settings_;
  const std::string statistics_table_;
  // The WAL size when the latest background checkpoint was asked for, then the size it copied up
  // to: the next one is wanted at this plus `background_frames`, or, once the WAL has started over
  // (shorter than this), at `background_frames`.
  std::atomic<int> checkpointed_at_{0};

  // Guards every field below it.
  mutable std::mutex mu_;
  // Signalled when a checkpoint is wanted or the thread should stop (checkpointer thread), and
  // when a checkpoint completed (wait_completed).
  mutable std::condition_variable_any cv_;
  bool wanted_ = false;
  bool started_ = false;
  bool stopped_ = false;
  uint64_t completed_ = 0;
  int last_copied_ = 0;
  std::jthread thread_;
};

}  // namespace korvel::sql
