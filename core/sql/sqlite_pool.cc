#include "core/sql/sqlite_pool.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <optional>
#include <string_view>
#include <utility>

namespace korvel::sql {
namespace {

// How long a writer waits for the database's write lock in all: SQLite's busy timeout, which the
// wait for a turn at the pool's writer gate counts against.
constexpr std::chrono::milliseconds kBusyWait{5000};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a database name opens, or nothing for an in-memory or temporary database. A "file:"
// URI loses its authority, query and fragment and has its %-escapes decoded.
std::optional<std::string> file_of(std::string_view name) {
  constexpr std::string_view kSqliteScheme = "sqlite://";
  constexpr std::string_view kFileScheme = "file:";
  if (name.starts_with(kSqliteScheme)) name.remove_prefix(kSqliteScheme.size());
  else if (name.starts_with(kFileScheme)) name.remove_prefix(kFileScheme.size());
  else if (name.empty() || name == ":memory:") return std::nullopt;
  else return std::string(name);
  const size_t query = name.find_first_of("?#");
  if (query != std::string_view::npos) {
    if (name.substr(query).find("mode=memory") != std::string_view::npos) return std::nullopt;
    name = name.substr(0, query);
  }
  if (name.starts_with("//")) {
    const size_t path = name.find('/', 2);
    name = path == std::string_view::npos ? std::string_view() : name.substr(path);
  }
  if (name.empty() || name == ":memory:") return std::nullopt;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

std::string open_failure_text(std::string_view db_path, std::string_view why) {
  return fmt::format("cannot open database \"{}\": {}", db_path, why);
}

// Refuses a name whose file exists and is not a regular file: SQLite would fail on a directory
// only at its first read, and block for ever reading a FIFO.
Status refuse_non_regular(std::string_view db_path) {
  const std::optional<std::string> file = file_of(db_path);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  const char* what = S_ISDIR(st.st_mode) ? "it is a directory" : S_ISFIFO(st.st_mode) ? "it is a FIFO" : "it is not a regular file";
  return sqlite_layer_error(open_failure_text(db_path, what));
}

// `e` with the database path in its text.
CoreError naming_path(CoreError e, std::string_view db_path) {
  const SqlError* sql = e.sql();
  if (sql == nullptr) return e;
  SqlError named = *sql;
  named.message = open_failure_text(db_path, named.message);
  return CoreError::storage(std::move(named));
}

// Turns the file to WAL. That takes the file's write lock, and SQLite refuses it at once as busy,
// without its busy handler, when another connection holds or is taking a lock (another process
// opening the same new file, say): it is tried again, a few milliseconds apart, until the busy wait
// has passed. The busy timeout must already be set: reading the file's header waits on it.
Status enter_wal(SqliteConnection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    Status entered = conn.execute("PRAGMA journal_mode = WAL");
    if (entered.ok() || !entered.error().is_db_error(DbErrorKind::Busy) ||
        std::chrono::steady_clock::now() + pause >= deadline) {
      return entered;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

}  // namespace

Status SqlitePragmaCustomizer::on_acquire(SqliteConnection& conn) const {
  KORVEL_TRY(conn.execute("PRAGMA busy_timeout = 5000"));
  KORVEL_TRY(enter_wal(conn));
  KORVEL_TRY(conn.execute("PRAGMA journal_size_limit = 67108864"));
  return conn.execute("PRAGMA synchronous = NORMAL");
}

PoolSettings sqlite_pool_settings() {
  PoolSettings s;
  s.max_size = 8;
  s.min_idle = std::nullopt;
  s.connection_timeout = std::chrono::seconds(30);
  s.max_lifetime = std::chrono::seconds(1800);
  s.idle_timeout = std::chrono::seconds(600);
  s.upkeep_interval = std::chrono::seconds(30);
  s.upkeep_threads = 3;
  s.test_on_checkout = true;
  return s;
}

Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(std::string db_path, PoolSettings settings,
                                                     CheckpointSettings checkpoints, std::string statistics_table) {
  KORVEL_TRY(refuse_non_regular(db_path));
  // Shared by the pool's hooks, which live as long as the pool and so outlive its connections.
  auto checkpointer = std::make_shared<SqliteCheckpointer>(db_path, checkpoints, std::move(statistics_table));
  // Shared by the pool's connections (see `share_writer_gate`).
  auto writer_gate = std::make_shared<WriterGate>();
  auto open_one = [path = db_path, checkpointer]() -> Result<SqliteConnection> {
    KORVEL_ASSIGN_OR_RETURN(SqliteConnection conn, SqliteConnection::open(path));
    KORVEL_TRY(SqlitePragmaCustomizer{}.on_acquire(conn));
    checkpointer->watch(conn);
    return conn;
  };
  // A database in a file gets a writer of its own (for a private in-memory one that would be
  // another database).
  if (file_of(db_path).has_value()) {
    Result<SqliteConnection> writer = open_one();
    if (!writer.ok()) return naming_path(std::move(writer).error(), db_path);
    writer_gate->seat_writer(std::move(writer).value());
  }
  PoolHooks<SqliteConnection> hooks;
  hooks.connect = [open_one, writer_gate](const std::stop_token&) -> Result<SqliteConnection> {
    KORVEL_ASSIGN_OR_RETURN(SqliteConnection conn, open_one());
    conn.share_writer_gate(writer_gate, kBusyWait);
    return conn;
  };
  // An in-process connection has no server to lose: a checkout needs no round of testing.
  hooks.is_valid = [](SqliteConnection&) { return true; };
  hooks.is_broken = [](const SqliteConnection& conn) { return conn.in_transaction(); };
  hooks.stopped = [checkpointer] { checkpointer->stop(); };
  Result<SqliteConnection> first = hooks.connect({});
  if (!first.ok()) return naming_path(std::move(first).error(), db_path);
  KORVEL_TRY(checkpointer->start());
  return SqlitePool::open(std::move(settings), std::move(hooks), std::move(first).value());
}

}  // namespace korvel::sql
