// The `RiDevuz` constructor, its option checks, backend opening with the schema gate, and repr.
#include <fmt/format.h>
#include <sched.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "core/events/config.h"
#include "core/sql/url.h"
#include "core/storage/contract.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

// No argument is required. A name's position is the index that convert_optionsOrRaise reads, from
// `db_path` at 0 to `event_sinks_drain` at 21, so inserting a name shifts the later indexes there
// and changes the 22 in its signature.
constexpr auto kNew = binding::params(
    "RiDevuz.__new__()", 0, "db_path", "workers", "default_retry", "default_timeout", "default_priority", "result_ttl",
    "backend", "db_url", "schema", "pool_size", "scheduler_poll_interval_ms", "scheduler_reap_interval",
    "scheduler_cleanup_interval", "scheduler_batch_size", "namespace", "push_dispatch", "dlq_auto_retry_delay",
    "dlq_auto_retry_max", "retention", "auto_migrate", "event_sinks", "event_sinks_drain");

// Every constructor argument after conversion.
struct Options {
  std::string db_path = ".korvel/korvel.db";
  // 0 asks for one worker per available processor; build_queueOrRaise fills in the number.
  uint64_t workers = 0;
  int32_t default_retry = 3;
  int64_t default_timeout = 300;
  int32_t default_priority = 0;
  // In seconds, like `default_timeout` and `dlq_auto_retry_delay`; this one and the delay are
  // stored in the queue as milliseconds.
  std::optional<int64_t> result_ttl;
  std::string backend = "sqlite";
  std::optional<std::string> db_url;
  std::string schema = "korvel";
  // Read for PostgreSQL only, where an empty value means kPgPoolSize.
  std::optional<uint32_t> pool_size;
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  std::optional<uint64_t> scheduler_batch_size;
  // Holds the `namespace` argument, whose name is a C++ keyword.
  std::optional<std::string> ns;
  std::optional<bool> push_dispatch;
  std::optional<int64_t> dlq_auto_retry_delay;
  int32_t dlq_auto_retry_max = 1;
  std::optional<RetentionEntries> retention;
  bool auto_migrate = true;
  std::optional<std::string> event_sinks;
  binding::AnyFloat event_sinks_drain{5.0};
};

// Converts types only; ranges and combinations are checked later by build_queueOrRaise. Evaluation
// stops at the first argument that fails, so a single exception is pending on return.
bool convert_optionsOrRaise(const binding::Args<22>& a, Options* o) {
  bool ok = a.getOrRaise(0, &o->db_path) && a.getOrRaise(1, &o->workers) && a.getOrRaise(2, &o->default_retry) &&
            a.getOrRaise(3, &o->default_timeout) && a.getOrRaise(4, &o->default_priority) &&
            a.getOrRaise(5, &o->result_ttl) && a.getOrRaise(6, &o->backend) && a.getOrRaise(7, &o->db_url) &&
            a.getOrRaise(8, &o->schema) && a.getOrRaise(9, &o->pool_size) &&
            a.getOrRaise(10, &o->scheduler_poll_interval_ms) && a.getOrRaise(11, &o->scheduler_reap_interval) &&
            a.getOrRaise(12, &o->scheduler_cleanup_interval) && a.getOrRaise(13, &o->scheduler_batch_size) &&
            a.getOrRaise(14, &o->ns) && a.getOrRaise(15, &o->push_dispatch) &&
            a.getOrRaise(16, &o->dlq_auto_retry_delay) && a.getOrRaise(17, &o->dlq_auto_retry_max);
  if (!ok) return false;
  // `retention` has a converter of its own instead of getOrRaise, so the note that names the
  // argument is added here.
  if (a.given(18) && !retention_entriesOrRaise(a[18], &o->retention)) {
    binding::add_note_to_raised("while processing 'retention'");
    return false;
  }
  return a.getOrRaise(19, &o->auto_migrate) && a.getOrRaise(20, &o->event_sinks) &&
         a.getOrRaise(21, &o->event_sinks_drain);
}

// The shortest decimal form without an exponent; "NaN", "inf", "-inf" for those values.
std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for every finite double in fixed notation: 5e-324 takes 326 characters, and the
  // most negative value takes 310.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// Splits a float into whole seconds and nanoseconds: 2.25 becomes 2 and 250000000. The finiteness
// test is needed besides the range tests because NaN compares false with everything and would pass
// them.
bool drain_durationOrRaise(double seconds, DrainDuration* out) {
  // 2^64 is exact as a double; anything at or above it has no whole-second count.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 18446744073709551616.0) {
    return binding::raise_validation(fmt::format(
        "event_sinks_drain must be a finite, non-negative number of seconds, got {}", plain_decimal(seconds)));
  }
  double whole = std::floor(seconds);
  // The bound checked above keeps this cast defined; converting a double of 2^64 or more would be
  // undefined behaviour.
  out->seconds = static_cast<uint64_t>(whole);
  // Rounding can reach a full second: a fraction of 0.9999999999 rounds to 1000000000. The cap
  // holds it at 999999999, so the nanoseconds stay below one second without a carry.
  out->nanoseconds = static_cast<uint32_t>(std::min(999999999.0, std::round((seconds - whole) * 1e9)));
  return true;
}

// Seconds to milliseconds, with an absent value staying absent: 300 becomes 300000. The largest
// accepted value is 9223372036854775; one more overflows and raises `overflow_text`. Negative
// values are not refused here, so callers check the sign first.
bool millisOrRaise(const std::optional<int64_t>& seconds, const char* overflow_text, std::optional<int64_t>* out) {
  if (!seconds) {
    out->reset();
    return true;
  }
  int64_t ms = 0;
  if (__builtin_mul_overflow(*seconds, int64_t{1000}, &ms)) return binding::raise_validation(overflow_text);
  *out = ms;
  return true;
}

// The number of processors this process may run on; 4 when it cannot be told.
uint64_t available_processors() {
  // Counts the processors in the affinity mask, so a process pinned to 2 of 16 gets 2. The call
  // fails when the kernel's mask is larger than this fixed-size set, and the fallback applies then
  // too.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  return 4;
}

// The gate between an opened storage and a queue: with auto_migrate off an unmigrated schema is
// accepted as it is; otherwise the contract floor must admit this build.
Status check_migrated_and_contract(bool auto_migrate, const storage::Storage& storage) {
  if (!auto_migrate) {
    // A failed query returns its error from here, so a storage that cannot answer is not taken for
    // an unmigrated one.
    KORVEL_ASSIGN_OR_RETURN(bool migrated, storage::is_migrated(storage));
    if (!migrated) return Status();
  }
  return storage::check_contract_floor(storage);
}

// Whether SQLite would open `db_path` as a database private to each connection: ":memory:", the
// empty name (a temporary file), or a URI ("file:", or "sqlite://" read as "file:") with such a
// path or with mode=memory and no shared cache. The pool's connections would then each see their
// own empty database.
bool names_private_database(std::string_view db_path) {
  if (db_path.empty() || db_path == ":memory:") return true;
  std::string_view rest;
  if (db_path.starts_with("file:")) {
    rest = db_path.substr(5);
  } else if (db_path.starts_with("sqlite://")) {
    rest = db_path.substr(9);
  } else {
    return false;
  }
  std::string_view query;
  if (size_t mark = rest.find_first_of("?#"); mark != std::string_view::npos) {
    // For "data.db?mode=memory#x" the mark is 7 and the '#' is at 19, which gives the 11
    // characters "mode=memory". Without a '#', find returns npos, the length becomes huge, and
    // substr stops at the end of the text. When '#' comes first there is no query.
    if (rest[mark] == '?') query = rest.substr(mark + 1, rest.find('#', mark) - mark - 1);
    rest = rest.substr(0, mark);
  }
  // Drops a URI authority, that is, everything between "//" and the next slash:
  // "//localhost/data/a.db" becomes "/data/a.db". With no further slash there is no path, and the
  // empty rest counts as private below.
  if (rest.starts_with("//")) {
    size_t path_start = rest.find('/', 2);
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  if (rest.empty() || rest == ":memory:") return true;
  bool memory = false;
  bool shared = false;
  // Walks the parameters between '&' signs, matching whole parameters exactly. "mode=memory" alone
  // makes the database private; "mode=memory&cache=shared" does not, because connections of one
  // process can then share it.
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view parameter = query.substr(0, end);
    memory = memory || parameter == "mode=memory";
    shared = shared || parameter == "cache=shared";
    // The last parameter has no '&' after it, so the query becomes empty and the loop ends.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return memory && !shared;
}

// ValueError for a database path that would open another database than the one named.
bool check_db_pathOrRaise(const std::string& db_path) {
  if (db_path.find('\0') != std::string::npos) {
    return binding::raise_validation(
        "db_path contains an embedded null character: the path would be cut there and name another file");
  }
  if (names_private_database(db_path)) {
    return binding::raise_validation(fmt::format(
        "db_path '{}' names no shared database file: each pooled connection would open its own empty database",
        db_path));
  }
  return true;
}

// The folder of a plain database path when it does not exist; none for a URI, a path in the
// current folder, or a folder that exists.
std::optional<std::string> missing_folder(const std::string& db_path) {
  if (db_path.starts_with("file:") || db_path.starts_with("sqlite://")) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(db_path).parent_path();
  std::error_code ec;
  // "app.db" has an empty parent and yields none; "data/app.db" yields "data" if that folder is
  // absent. The error_code overload does not throw on a failed lookup, and such a failure also
  // yields none, since it does not show that the folder is missing.
  if (folder.empty() || std::filesystem::exists(folder, ec) || ec) return std::nullopt;
  return folder.string();
}

// The identity of the database file at a plain path; none for a URI or a file that cannot be read.
std::shared_ptr<DbFileWatch> watch_db_file(const std::string& db_path) {
  if (db_path.starts_with("file:") || db_path.starts_with("sqlite://")) return nullptr;
  // Device and inode identify the file itself and not its name, so they differ once another file
  // has taken over the path.
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return nullptr;
  auto watch = std::make_shared<DbFileWatch>();
  watch->path = db_path;
  watch->device = st.st_dev;
  watch->inode = st.st_ino;
  return watch;
}

// The server backend a database URL's scheme names ("postgres" or "redis"); none for another
// scheme or a text without one (a PostgreSQL key=value connection string).
std::optional<std::string_view> backend_of_url(std::string_view url) {
  const size_t end = url.find("://");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, end);
  if (scheme == "postgres" || scheme == "postgresql") return "postgres";
  for (std::string_view redis : {"redis", "rediss", "redis+unix", "valkey", "valkeys", "valkey+unix", "unix"}) {
    if (scheme == redis) return "redis";
  }
  return std::nullopt;
}

// Connections of a PostgreSQL pool when `pool_size` is None.
constexpr uint32_t kPgPoolSize = 10;

// The storage named by the options, opened and gated with the interpreter lock released.
bool open_backendOrRaise(const Options& o, storage::Storage* out) {
  // Argument checks come first, with the lock held, because they raise Python exceptions. Only a
  // combination that passes them reaches the opening, which may wait on a disk or a server.
  const std::string& name = o.backend;
  bool postgres = name == "postgres" || name == "postgresql";
  if (name != "sqlite" && !postgres && name != "redis") {
    return binding::raise_validation(
        fmt::format("Unknown backend: '{}'. Available backends: sqlite, postgres, redis.", name));
  }
  if (std::optional<std::string_view> named = o.db_url ? backend_of_url(*o.db_url) : std::nullopt;
      named && *named != (postgres ? std::string_view("postgres") : std::string_view(name))) {
    return binding::raise_validation(fmt::format(
        "db_url is a {0} URL, but backend is '{1}': pass backend='{0}' to open it", *named, name));
  }
  // After these two checks a server backend is sure to have a `db_url`, which the dereferences
  // below and in shown_storage depend on.
  if (name == "redis" && !o.db_url) return binding::raise_validation("db_url is required for redis backend");
  if (postgres && !o.db_url) return binding::raise_validation("db_url is required for postgres backend");
  const bool redis = name == "redis";
  if (std::optional<std::string_view> named = !postgres && !redis ? backend_of_url(o.db_path) : std::nullopt) {
    return binding::raise_validation(fmt::format(
        "db_path is a {0} URL, not the path of an SQLite file: pass the URL as db_url= with backend='{0}' to open it",
        *named));
  }
  if (!postgres && !redis && !check_db_pathOrRaise(o.db_path)) return false;
  // The lambda runs without the interpreter lock, so it works on C++ values only and passes a
  // failure out as a Result, to be raised once the lock is back.
  Result<storage::Storage> opened = binding::without_gil([&]() -> Result<storage::Storage> {
    KORVEL_ASSIGN_OR_RETURN(storage::Storage storage,
                            redis      ? storage::open_redis(*o.db_url)
                            : postgres ? storage::open_postgres(*o.db_url, o.schema, o.pool_size.value_or(kPgPoolSize),
                                                                o.auto_migrate)
                                       : storage::open_sqlite(o.db_path, o.auto_migrate));
    // A failed gate drops the storage here, so its pool closes before the lock is taken back.
    Status gate = check_migrated_and_contract(o.auto_migrate, storage);
    if (!gate.ok()) return gate.error();
    return storage;
  });
  // The folder is looked at only after an opening has failed, to replace the storage's error with
  // one that says what to do. If the folder exists, or the path is a URI, the original error is
  // raised below.
  if (!opened.ok() && !postgres && !redis) {
    if (std::optional<std::string> folder = missing_folder(o.db_path)) {
      PyErr_Format(PyExc_RuntimeError,
                   "cannot open database \"%s\": its folder \"%s\" does not exist (no folder is created for "
                   "the database: create it first)",
                   o.db_path.c_str(), folder->c_str());
      return false;
    }
  }
  return binding::valueOrRaise(std::move(opened), out);
}

// The storage as repr shows it, never with a password: an SQLite file by its path as given, a
// server by its backend and redacted URL (and a PostgreSQL schema).
std::string shown_storage(const Options& o) {
  if (o.backend == "redis") return fmt::format("backend='redis', db_url='{}'", sql::redact_url(*o.db_url));
  // Here the backend is "postgres" or "postgresql", since other names were refused before opening;
  // both are shown as 'postgres'.
  if (o.backend != "sqlite") {
    return fmt::format("backend='postgres', db_url='{}', schema='{}'", sql::redact_url(*o.db_url), o.schema);
  }
  // The path goes through the redactor too, because an SQLite URI can carry query parameters.
  return fmt::format("db_path='{}'", sql::redact_url(o.db_path));
}

// Checks the options, opens the storage, then fills in the remaining fields. The opening comes
// last among the steps that can refuse, so a bad option neither creates a database file nor
// contacts a server. On failure `q` may be partly filled, and the caller must discard it.
bool build_queueOrRaise(Options o, Queue* q) {
  if (!pool_workersOrRaise("workers", o.workers)) return false;
  if (!drain_durationOrRaise(o.event_sinks_drain.value, &q->event_sinks_drain)) return false;
  if (o.event_sinks) {
    // Parsed only to report a bad configuration at construction; the parsed form is dropped, and
    // the queue keeps the text.
    auto parsed = events::parse_events_config(*o.event_sinks);
    if (auto* error = std::get_if<events::ConfigError>(&parsed)) return binding::raise_validation(error->to_string());
  }
  if (!not_negativeOrRaise("default_retry", o.default_retry) ||
      !not_negativeOrRaise("default_timeout", o.default_timeout) || !not_negativeOrRaise("result_ttl", o.result_ttl)) {
    return false;
  }
  // The sign is checked before millisOrRaise, which would turn -5 into -5000 without complaint.
  if (o.dlq_auto_retry_delay && *o.dlq_auto_retry_delay < 0) {
    return binding::raise_validation("dlq_auto_retry_delay must be non-negative");
  }
  if (o.dlq_auto_retry_max < 0) return binding::raise_validation("dlq_auto_retry_max must be non-negative");
  // The order matters: these conversions stop at the first failure, so the storage is opened only
  // when each of them has succeeded.
  if (!millisOrRaise(o.result_ttl, "result_ttl too large, would overflow", &q->result_ttl_ms) ||
      !retention_from_entriesOrRaise(o.retention, &q->retention) ||
      !millisOrRaise(o.dlq_auto_retry_delay, "dlq_auto_retry_delay too large, would overflow",
                     &q->dlq_auto_retry_delay_ms) ||
      !open_backendOrRaise(o, &q->storage)) {
    return false;
  }
  q->workers = o.workers != 0 ? o.workers : available_processors();
  // Taken after the opening, so a file created by it can already be found.
  if (o.backend == "sqlite") q->db_file = watch_db_file(o.db_path);
  q->shown_storage = shown_storage(o);
  q->ns = std::move(o.ns);
  q->default_retry = o.default_retry;
  q->default_timeout = o.default_timeout;
  q->default_priority = o.default_priority;
  q->scheduler_poll_interval_ms = o.scheduler_poll_interval_ms;
  q->scheduler_reap_interval = o.scheduler_reap_interval;
  q->scheduler_cleanup_interval = o.scheduler_cleanup_interval;
  // An explicit 0 is raised to 1; an absent value leaves the queue's own default in place.
  if (o.scheduler_batch_size) q->scheduler_batch_size = std::max<uint64_t>(*o.scheduler_batch_size, 1);
  q->push_dispatch = o.push_dispatch;
  q->dlq_auto_retry_max = o.dlq_auto_retry_max;
  q->auto_migrate = o.auto_migrate;
  q->event_sinks = std::move(o.event_sinks);
  return true;
}

}  // namespace

// Shared by the constructor and `_check_pool_size`, so both refuse the same counts with the same
// text, under the option name the caller used. The limit itself is accepted, and so is 0.
bool pool_workersOrRaise(const char* option, uint64_t workers) {
  if (workers <= kMaxPoolWorkers) return true;
  return binding::raise_validation(fmt::format(
      "{} must be at most {} (the most threads of a native pool or children of a prefork pool one worker "
      "starts), got {}",
      option, kMaxPoolWorkers, workers));
}

namespace {

// Both parameters are required.
constexpr auto kCheckPoolSize = binding::params("_check_pool_size()", 2, "workers", "option");

PyObject* check_pool_size(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(module, [&]() -> PyObject* {
    binding::Args a(kCheckPoolSize);
    uint64_t workers = 0;
    std::string option;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &workers) || !a.getOrRaise(1, &option)) {
      return nullptr;
    }
    if (!pool_workersOrRaise(option.c_str(), workers)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyMethodDef check_pool_size_method = binding::method_fastcall(
    "_check_pool_size", check_pool_size,
    "_check_pool_size(workers, option)\n--\n\n"
    "Raise the ValueError a worker start would raise for a pool of `workers` threads or children,\n"
    "naming `option` as the caller gave it; None when a worker would start them.");

}  // namespace

PyMethodDef* check_pool_size_def() { return &check_pool_size_method; }

// Turns (table, seconds) pairs into a configuration in milliseconds: "task_logs" with 86400 sets
// task_logs_ttl_ms to 86400000. Absent entries reset `out`, whereas a present but empty collection
// yields a configuration with no window set by this loop.
bool retention_from_entriesOrRaise(const std::optional<RetentionEntries>& entries,
                                   std::optional<RetentionConfig>* out) {
  if (!entries) {
    out->reset();
    return true;
  }
  // Filled on the side and assigned only after every entry has passed, so a bad entry leaves `out`
  // as it was.
  RetentionConfig config;
  for (const auto& [table, seconds] : *entries) {
    if (seconds < 0) return binding::raise_validation("retention windows must be non-negative");
    int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) {
      return binding::raise_validation("retention window too large, would overflow");
    }
    // Selects the field for this table; null marks an unknown name and is tested before the write.
    // Should a table occur twice, the later entry wins.
    std::optional<int64_t>* window = table == "archived_jobs"  ? &config.archived_jobs_ttl_ms
                                     : table == "dead_letter"  ? &config.dead_letter_ttl_ms
                                     : table == "task_logs"    ? &config.task_logs_ttl_ms
                                     : table == "task_metrics" ? &config.task_metrics_ttl_ms
                                     : table == "job_errors"   ? &config.job_errors_ttl_ms
                                                               : nullptr;
    if (window == nullptr) return binding::raise_validation(fmt::format("unknown retention table '{}'", table));
    *window = ms;
  }
  *out = config;
  return true;
}

// The guard gets the type because no instance exists yet. Arguments arrive as a tuple and a dict,
// the calling form of `__new__`, and not as the array the methods receive.
PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return binding::guard(reinterpret_cast<PyObject*>(type), [&]() -> PyObject* {
    binding::Args a(kNew);
    Options options;
    if (!a.bindOrRaise(args, kwargs) || !convert_optionsOrRaise(a, &options)) return nullptr;
    // The queue is completed as a local value and then moved into a new instance, so Python code
    // never sees a half-built one. If a step fails, the local is destroyed, along with any storage
    // it has opened.
    Queue queue;
    if (!build_queueOrRaise(std::move(options), &queue)) return nullptr;
    return binding::new_object(type, std::move(queue));
  });
}

PyObject* queue_repr(PyObject* self) {
  return binding::guard(self, [&]() -> PyObject* {
    // Uses the text prepared at construction, so repr neither reads the storage nor handles an
    // unredacted URL. With the default path and 8 workers it gives
    // RiDevuz(db_path='.korvel/korvel.db', workers=8).
    return binding::read_shared<Queue>(self, [](const Queue& q) {
      return binding::to_pythonOrRaise(
          fmt::format("RiDevuz({}, workers={})", q.shown_storage, q.workers));
    });
  });
}

}  // namespace korvel::py_queue
