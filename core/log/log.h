// The engine's diagnostics: every diagnostic is a record with a level, a target naming the module
// that wrote it ("korvel_core::scheduler::poller") and a message.
//
// Records go to one process-wide sink. Until a sink is installed, and while the maximum level is
// Off, every record is discarded and the logging macros neither format the message nor evaluate
// its arguments. A sink is installed at most once and stays for the life of the process.
//
// Thread-safety: everything here may be called from any thread at any time; the sink must accept
// concurrent `write` calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace korvel::log {

// Most severe first; a level is enabled when it is at or below the maximum level.
enum class Level : uint8_t {
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// The maximum level: Off discards everything, otherwise the most detailed level kept.
enum class LevelFilter : uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  // Source position of the logging site; `file` is null when unknown.
  const char* file = nullptr;
  uint32_t line = 0;
};

// Receives the records that pass the maximum level. Called on whichever thread logs, concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink when none is installed yet (nor being installed by another
// thread, which this call waits for) and sets the maximum level to `max_level`. Returns false,
// and drops `sink`, when a sink was already there. The installed sink is never destroyed.
bool set_sink(std::unique_ptr<Sink> sink, LevelFilter max_level);

void set_max_level(LevelFilter max_level);

namespace detail {
extern std::atomic<uint8_t> max_level;
}  // namespace detail

inline LevelFilter max_level() {
  return static_cast<LevelFilter>(detail::max_level.load(std::memory_order_relaxed));
}

// Cheap: one relaxed load and a compare.
inline bool enabled(Level level) {
  return static_cast<uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Hands one record to the sink when the level is enabled and a sink is installed.
void write(Level level, std::string_view target, std::string_view message, const char* file = nullptr,
           uint32_t line = 0);

}  // namespace korvel::log

// KORVEL_LOG(level, target, format, args...): formats with fmt only when the level is enabled.
#define KORVEL_LOG(level, target, ...)                                                          \
  do {                                                                                          \
    if (::korvel::log::enabled(level)) {                                                        \
      ::korvel::log::write((level), (target), ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
    }                                                                                           \
  } while (0)

#define KORVEL_LOG_ERROR(target, ...) KORVEL_LOG(::korvel::log::Level::Error, target, __VA_ARGS__)
#define KORVEL_LOG_WARN(target, ...) KORVEL_LOG(::korvel::log::Level::Warn, target, __VA_ARGS__)
#define KORVEL_LOG_INFO(target, ...) KORVEL_LOG(::korvel::log::Level::Info, target, __VA_ARGS__)
#define KORVEL_LOG_DEBUG(target, ...) KORVEL_LOG(::korvel::log::Level::Debug, target, __VA_ARGS__)
#define KORVEL_LOG_TRACE(target, ...) KORVEL_LOG(::korvel::log::Level::Trace, target, __VA_ARGS__)
