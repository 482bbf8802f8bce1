// Loaded with LD_PRELOAD into a process that uses the shared SQLite library: times every write
// transaction the process runs (through sqlite3_trace_v2 on each connection it opens), from the
// end of its BEGIN to the end of its COMMIT or ROLLBACK, and every write statement run outside a
// transaction (its whole run, a wait for the lock included). When the process exits it writes the
// longest of each, with the text of the transaction's first write, to the file named by
// KORVEL_WRITE_LOCK_OUT. A BEGIN IMMEDIATE holds the write lock from its end; a deferred BEGIN
// takes it at its first write, so its time is an upper bound. A bench tool: nothing in the engine
// knows of it.
#include <dlfcn.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

struct Open {
  Clock::time_point begun;
  std::string first_write;  // empty until the transaction writes
};

struct Longest {
  double ms = 0;
  std::string text;
  void offer(double at, const std::string& what) {
    if (at > ms) {
      ms = at;
      text = what;
    }
  }
};

struct State {
  std::mutex mu;
  std::unordered_map<sqlite3*, Open> open;
  Longest transaction;
  Longest single;
  unsigned long long transactions = 0;
  unsigned long long over_100ms = 0;
};

State& state() {
  static State* s = new State();  // outlives every thread that may still trace at exit
  return *s;
}

bool starts(const char* sql, const char* word) { return std::strncmp(sql, word, std::strlen(word)) == 0; }

int on_profile(unsigned, void*, void* stmt_arg, void* nanos_arg) {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_arg);
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr) return 0;
  sqlite3* db = sqlite3_db_handle(stmt);
  const auto now = Clock::now();
  State& s = state();
  std::lock_guard lock(s.mu);
  if (starts(sql, "BEGIN")) {
    s.open[db] = Open{now, {}};
    return 0;
  }
  const auto it = s.open.find(db);
  if (starts(sql, "COMMIT") || starts(sql, "END") || starts(sql, "ROLLBACK")) {
    if (starts(sql, "ROLLBACK TO")) return 0;
    if (it == s.open.end()) return 0;
    if (!it->second.first_write.empty()) {
      const double ms = std::chrono::duration<double, std::milli>(now - it->second.begun).count();
      s.transaction.offer(ms, it->second.first_write);
      ++s.transactions;
      if (ms > 100) ++s.over_100ms;
    }
    s.open.erase(it);
    return 0;
  }
  if (sqlite3_stmt_readonly(stmt) || starts(sql, "SAVEPOINT") || starts(sql, "RELEASE")) return 0;
  if (it != s.open.end()) {
    if (it->second.first_write.empty()) it->second.first_write = sql;
    return 0;
  }
  if (starts(sql, "PRAGMA")) return 0;
  s.single.offer(static_cast<double>(*static_cast<sqlite3_int64*>(nanos_arg)) / 1e6, sql);
  return 0;
}

using OpenV2 = int (*)(const char*, sqlite3**, int, const char*);

__attribute__((destructor)) void write_longest() {
  const char* path = std::getenv("KORVEL_WRITE_LOCK_OUT");
  if (path == nullptr) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  std::fprintf(out, "transaction\t%.3f\t%llu\t%llu\t%.200s\n", s.transaction.ms, s.transactions, s.over_100ms,
               s.transaction.text.c_str());
  std::fprintf(out, "single\t%.3f\t0\t0\t%.200s\n", s.single.ms, s.single.text.c_str());
  std::fclose(out);
}

}  // namespace

extern "C" int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
  static const OpenV2 real = reinterpret_cast<OpenV2>(dlsym(RTLD_NEXT, "sqlite3_open_v2"));
  const int rc = real(name, db, flags, vfs);
  if (rc == SQLITE_OK && *db != nullptr) sqlite3_trace_v2(*db, SQLITE_TRACE_PROFILE, on_profile, nullptr);
  return rc;
}
