/*
 * Holds the process-wide sink and the maximum level, both consulted before a record is passed on.
 * Installation moves a state from none through installing to installed, and the sink pointer is
 * read only in the last state.
 */
#include "core/log/log.h"

#include <array>
#include <thread>

#include "core/log/sink_state.h"

namespace korvel::log {

namespace detail {
std::atomic<uint8_t> max_level{static_cast<uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {

enum SinkState : int { kNone = 0, kInstalling = 1, kInstalled = 2 };

std::atomic<int> sink_state{kNone};
// Written once by the thread that moved `sink_state` to kInstalling, read after kInstalled.
// Deliberately leaked: records may be written while static destructors run.
Sink* installed_sink = nullptr;

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 5> kNames = {"error", "warn", "info", "debug", "trace"};
  // Levels start at 1, so a value of 0 wraps to a huge index and the single bound check catches it
  // too.
  auto i = static_cast<size_t>(level) - 1;
  return i < kNames.size() ? kNames[i] : std::string_view("trace");
}

bool set_sink(std::unique_ptr<Sink> sink, LevelFilter level) {
  int expected = kNone;
  if (!sink_state.compare_exchange_strong(expected, kInstalling)) {
    while (sink_state.load() == kInstalling) std::this_thread::yield();
    return false;
  }
  installed_sink = sink.release();
  // Publishes the pointer: the acquire load in reaches_sink that sees kInstalled also sees
  // installed_sink, so this store must follow the assignment.
  sink_state.store(kInstalled);
  set_max_level(level);
  return true;
}

void set_max_level(LevelFilter level) {
  detail::max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

bool reaches_sink(Level level) { return enabled(level) && sink_state.load(std::memory_order_acquire) == kInstalled; }

void write(Level level, std::string_view target, std::string_view message, const char* file, uint32_t line) {
  if (!reaches_sink(level)) return;
  installed_sink->write(Record{level, target, message, file, line});
}

}  // namespace korvel::log
