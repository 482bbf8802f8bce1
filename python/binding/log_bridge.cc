#include "python/binding/log_bridge.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log/forwarder.h"
#include "core/log/log.h"
#include "python/binding/errors.h"
#include "python/binding/interpreter_gate.h"
#include "python/binding/ref.h"

namespace korvel::binding {

namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return 40;
    case log::Level::Warn:
      return 30;
    case log::Level::Info:
      return 20;
    case log::Level::Debug:
      return 10;
    case log::Level::Trace:
      break;
  }
  return 5;
}

// Admits threads into Python until the interpreter's exit functions run. Taking the interpreter
// lock once finalization has begun would end the calling thread inside the engine, so the exit
// hook closes the gate and waits for the threads already admitted before finalization goes on.
class PythonGate {
 public:
  bool enter() {
    inside_.fetch_add(1);
    if (closed_.load() || interpreter_finalizing()) {
      leave();
      return false;
    }
    return true;
  }

  void leave() {
    if (inside_.fetch_sub(1) == 1 && closed_.load()) {
      std::lock_guard lock(mutex_);
      drained_.notify_all();
    }
  }

  // Called without the interpreter lock.
  void close_and_wait() {
    closed_.store(true);
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return inside_.load() == 0; });
  }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> inside_{0};
  std::mutex mutex_;  // pairs with drained_; guards no data of its own
  std::condition_variable drained_;
};

// The lock-released sections the calling thread is in, and how many records it keeps for delivery
// when a section ends (trivial, so a thread may log while its thread-local data is destroyed).
thread_local int open_sections = 0;
thread_local size_t kept_count = 0;

// The kept records themselves, made at the first record kept (only inside a section).
std::vector<log::OwnedRecord>& kept_records() {
  thread_local std::vector<log::OwnedRecord> kept;
  return kept;
}

// Beyond this many kept records a section's records go to the forwarder.
constexpr size_t kSectionCapacity = 1024;

// Process-wide and never destroyed: engine threads may log during static destruction.
PythonGate& gate() {
  static auto* instance = new PythonGate;
  return *instance;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class PythonLogBridge final : public log::Sink {
 public:
  // Takes the reference to `logging`. Built and, when not installed, destroyed with the
  // interpreter lock held; an installed bridge is never destroyed.
  explicit PythonLogBridge(PyObject* logging) : logging_(logging) {}
  ~PythonLogBridge() override {
    for (auto& [name, target] : targets_) Py_DECREF(target.logger);
    Py_DECREF(logging_);
  }

  // Records of a thread that holds the interpreter lock are forwarded at once, so they keep their
  // place among the caller's own records; so are those of a thread inside a lock-released section,
  // once the section ends. Any other thread hands them to the forwarder thread. No thread waits
  // for the lock here (it may hold a pooled connection, a transaction or an engine mutex).
  void write(const log::Record& record) override {
    if (record.level == log::Level::Trace) return;
    Target known;
    bool seen = find(record.target, &known);
    if (seen && static_cast<uint8_t>(record.level) > static_cast<uint8_t>(known.most_detailed)) return;
    if (!gate().enter()) return;
    if (PyGILState_Check() != 0) {
      PyObject* pending = take_raised();
      forward_dropping_errors(record, seen ? &known : nullptr);
      restore_raised(pending);
    } else if (open_sections > 0 && kept_count < kSectionCapacity) {
      kept_records().push_back(log::OwnedRecord::copy_of(record));
      ++kept_count;
    } else {
      forwarder_.submit(record);
    }
    gate().leave();
  }

  // Interpreter lock held: forwards the records the calling thread's sections kept.
  void deliver_kept() {
    std::vector<log::OwnedRecord> kept;
    kept.swap(kept_records());
    kept_count = 0;
    if (!gate().enter()) return;
    PyObject* pending = take_raised();
    for (const log::OwnedRecord& record : kept) forward_dropping_errors(record.view());
    restore_raised(pending);
    gate().leave();
  }

  // Interpreter lock held: the levels learned so far are learned again at each target's next
  // record (configure() may come after the application changed its loggers' levels).
  void forget_levels() {
    std::lock_guard lock(mutex_);
    for (auto& [name, target] : targets_) Py_DECREF(target.logger);
    targets_.clear();
  }

  std::error_code start_forwarding() { return forwarder_.start(); }
  // Called without the interpreter lock: delivers what is queued, then ends the forwarder thread.
  void stop_forwarding() { forwarder_.stop(); }
  void wait_for_forwarded() { forwarder_.wait_until_delivered(); }

 private:
  struct Target {
    PyObject* logger = nullptr;  // owned by the cache
    log::LevelFilter most_detailed = log::LevelFilter::Off;
  };

  bool find(std::string_view target, Target* out) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(target);
    if (it == targets_.end()) return false;
    *out = it->second;
    return true;
  }

  // Interpreter lock held.
  bool learnOrRaise(std::string_view target, Target* out) {
    PyRef logger(PyObject_CallMethod(logging_, "getLogger", "s", logger_name(target).c_str()));
    if (!logger) return false;
    static constexpr std::array<log::Level, 5> kMostDetailedFirst = {
        log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error};
    Target learned{logger.get(), log::LevelFilter::Off};
    for (log::Level level : kMostDetailedFirst) {
      PyRef on(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", python_level(level)));
      if (!on) return false;
      int truth = PyObject_IsTrue(on.get());
      if (truth < 0) return false;
      if (truth == 1) {
        learned.most_detailed = static_cast<log::LevelFilter>(level);
        break;
      }
    }
    std::lock_guard lock(mutex_);
    auto [it, inserted] = targets_.emplace(std::string(target), learned);
    if (inserted) logger.release();
    *out = it->second;
    return true;
  }

  // Interpreter lock held.
  bool forwardOrRaise(const log::Record& record, const Target* known) {
    Target target;
    if (known != nullptr) {
      target = *known;
    } else {
      if (!learnOrRaise(record.target, &target)) return false;
      if (static_cast<uint8_t>(record.level) > static_cast<uint8_t>(target.most_detailed)) return true;
    }
    int level = python_level(record.level);
    PyRef on(PyObject_CallMethod(target.logger, "isEnabledFor", "i", level));
    if (!on) return false;
    int truth = PyObject_IsTrue(on.get());
    if (truth <= 0) return truth == 0;
    PyRef name(PyObject_GetAttrString(target.logger, "name"));
    PyRef file(PyUnicode_DecodeFSDefault(record.file != nullptr ? record.file : "(unknown file)"));
    PyRef message(PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()),
                                       "replace"));
    PyRef no_args(PyTuple_New(0));
    if (!name || !file || !message || !no_args) return false;
    PyRef made(PyObject_CallMethod(target.logger, "makeRecord", "OiOiOOO", name.get(), level, file.get(),
                                   static_cast<int>(record.line), message.get(), no_args.get(), Py_None));
    if (!made) return false;
    PyRef handled(PyObject_CallMethod(target.logger, "handle", "O", made.get()));
    return static_cast<bool>(handled);
  }

  // On the forwarder thread, holding nothing else: takes the lock once per batch.
  void deliver(std::span<const log::OwnedRecord> batch) {
    if (!gate().enter()) return;
    PyGILState_STATE lock = PyGILState_Ensure();
    for (const log::OwnedRecord& record : batch) forward_dropping_errors(record.view());
    report_dropped();
    PyGILState_Release(lock);
    gate().leave();
  }

  // Interpreter lock held, on the forwarder thread.
  void report_dropped() {
    uint64_t dropped = forwarder_.dropped();
    if (dropped == reported_dropped_) return;
    std::string message = fmt::format("dropped {} engine log records: the queue to Python logging was full",
                                      dropped - reported_dropped_);
    reported_dropped_ = dropped;
    forward_dropping_errors(log::Record{log::Level::Warn, "korvel_core::log", message, __FILE__, __LINE__});
  }

  // Interpreter lock held. A Python error while forwarding drops this record only.
  void forward_dropping_errors(const log::Record& record) {
    Target known;
    bool seen = find(record.target, &known);
    forward_dropping_errors(record, seen ? &known : nullptr);
  }
  void forward_dropping_errors(const log::Record& record, const Target* known) {
    if (!forwardOrRaise(record, known)) PyErr_Clear();
  }

  // Records queued by threads without the interpreter lock; beyond this many waiting, records are
  // dropped and counted, and the next delivered batch says how many were lost.
  static constexpr size_t kQueueCapacity = 4096;

  PyObject* logging_;
  uint64_t reported_dropped_ = 0;  // touched only by the forwarder thread
  std::mutex mutex_;  // guards targets_ (the map; the loggers in it are touched only with the interpreter lock)
  std::unordered_map<std::string, Target, TextHash, std::equal_to<>> targets_;
  // Last: its thread, while running, uses the members above.
  log::Forwarder forwarder_{kQueueCapacity, [this](std::span<const log::OwnedRecord> batch) { deliver(batch); }};
};

// The installed bridge, set once; null before.
std::atomic<PythonLogBridge*> installed_bridge{nullptr};

// At exit: records already queued reach Python, the forwarder thread ends, then the gate closes.
PyObject* close_gate(PyObject*, PyObject*) {
  PyThreadState* saved = PyEval_SaveThread();
  if (PythonLogBridge* bridge = installed_bridge.load()) bridge->stop_forwarding();
  gate().close_and_wait();
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_native_logging", close_gate, METH_NOARGS, nullptr};

bool register_gate_exit_hookOrRaise() {
  static bool registered = false;  // read and written with the interpreter lock held
  if (registered) return true;
  registered = at_exitOrRaise(&close_gate_def);
  return registered;
}

}  // namespace

bool install_log_bridgeOrRaise(PyObject* module) {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    PyRef raised(take_raised());
    PyRef cause(raised ? PyObject_Str(raised.get()) : nullptr);
    std::string message = "Failed to initialize python logging: ";
    const char* text = cause ? PyUnicode_AsUTF8(cause.get()) : nullptr;
    if (text == nullptr) PyErr_Clear();
    message += text != nullptr ? text : "logging could not be imported";
    return raise_internal_failure(module, message);
  }
  auto bridge = std::make_unique<PythonLogBridge>(logging);
  PythonLogBridge* candidate = bridge.get();
  if (!register_gate_exit_hookOrRaise()) return false;
  PythonLogBridge* in_use = nullptr;
  if (log::set_sink(std::move(bridge), log::LevelFilter::Debug)) {
    installed_bridge.store(candidate);
    in_use = candidate;
  } else if (PythonLogBridge* installed = installed_bridge.load()) {
    installed->forget_levels();
    in_use = installed;
  }
  // Started again after a refusal at an earlier call; a running forwarder is left as it is.
  if (std::error_code refused = in_use ? in_use->start_forwarding() : std::error_code()) {
    PyErr_Format(PyExc_RuntimeError, "could not start the log forwarding thread: %s", refused.message().c_str());
    return false;
  }
  return true;
}

void begin_released_section() { ++open_sections; }

void end_released_section() {
  --open_sections;
  if (kept_count == 0) return;
  if (PythonLogBridge* bridge = installed_bridge.load()) bridge->deliver_kept();
}

bool enter_python_gate() { return gate().enter(); }
void leave_python_gate() { gate().leave(); }
bool register_exit_hookOrRaise() { return register_gate_exit_hookOrRaise(); }

void wait_for_forwarded_logs() {
  if (PythonLogBridge* bridge = installed_bridge.load()) bridge->wait_for_forwarded();
}

}  // namespace korvel::binding
