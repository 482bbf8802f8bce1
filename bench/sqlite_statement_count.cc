// Loaded with LD_PRELOAD into a process that uses the shared SQLite library: counts every SQL
// statement the process starts (through sqlite3_trace_v2 on each connection it opens) and, when the
// process exits, writes the total and the count per statement text to the file named by
// KORVEL_STATEMENT_COUNT_OUT. A bench tool: nothing in the engine knows of it.
#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Counts {
  std::mutex mu;
  std::unordered_map<std::string, unsigned long long> by_text;
};

Counts& counts() {
  static Counts* c = new Counts();  // outlives every thread that may still trace at exit
  return *c;
}

int on_statement(unsigned, void*, void*, void* text) {
  const char* sql = static_cast<const char*>(text);
  // Trigger programs report themselves as "-- TRIGGER name"; they run inside their statement.
  if (sql == nullptr || (sql[0] == '-' && sql[1] == '-')) return 0;
  Counts& c = counts();
  std::lock_guard lock(c.mu);
  ++c.by_text[sql];
  return 0;
}

using OpenV2 = int (*)(const char*, sqlite3**, int, const char*);

__attribute__((destructor)) void write_counts() {
  const char* path = std::getenv("KORVEL_STATEMENT_COUNT_OUT");
  if (path == nullptr) return;
  Counts& c = counts();
  std::vector<std::pair<std::string, unsigned long long>> rows;
  unsigned long long total = 0;
  {
    std::lock_guard lock(c.mu);
    for (const auto& [sql, n] : c.by_text) {
      rows.emplace_back(sql, n);
      total += n;
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  std::fprintf(out, "%llu total\n", total);
  for (const auto& [sql, n] : rows) std::fprintf(out, "%llu\t%s\n", n, sql.c_str());
  std::fclose(out);
}

}  // namespace

extern "C" int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
  static const OpenV2 real = reinterpret_cast<OpenV2>(dlsym(RTLD_NEXT, "sqlite3_open_v2"));
  const int rc = real(name, db, flags, vfs);
  if (rc == SQLITE_OK && *db != nullptr) sqlite3_trace_v2(*db, SQLITE_TRACE_STMT, on_statement, nullptr);
  return rc;
}
