/*
 * Checks process-wide logging: records are discarded until a sink is installed, and from then on
 * pass when their level is within the current maximum. The logging macros test the level before
 * they evaluate their arguments and attach the source file and line, while the plain write()
 * function sends a message without a file. CaptureSink stores its records in static members,
 * because set_sink() takes ownership of the sink object and the test keeps no pointer to it.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::log {
namespace {

constexpr std::string_view kTarget = "korvel_core::log_test";

struct Captured {
  Level level;
  std::string target;
  std::string message;
  bool has_file;
  uint32_t line;
};

// Records of this file's target; the sink is process-wide, so records of other tests are skipped.
class CaptureSink : public Sink {
 public:
  // The pointer may be null. When set, its target must outlive the sink, since the destructor
  // writes to it; the sink that stays installed gets null because it can outlive the test body.
  explicit CaptureSink(bool* destroyed) : destroyed_(destroyed) {}
  ~CaptureSink() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  void write(const Record& r) override {
    if (r.target != kTarget) return;
    std::lock_guard lock(mutex);
    records.push_back({r.level, std::string(r.target), std::string(r.message), r.file != nullptr, r.line});
  }

  static std::mutex mutex;  // guards records
  static std::vector<Captured> records;

 private:
  bool* destroyed_;
};

std::mutex CaptureSink::mutex;
std::vector<Captured> CaptureSink::records;

std::vector<Captured> take_records() {
  std::lock_guard lock(CaptureSink::mutex);
  return std::exchange(CaptureSink::records, {});
}

// Rises whenever a log argument is evaluated, so a value of 0 proves that the macros skipped
// theirs.
int evaluated = 0;
int count_evaluation() { return ++evaluated; }

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "error");
  EXPECT_EQ(level_name(Level::Warn), "warn");
  EXPECT_EQ(level_name(Level::Info), "info");
  EXPECT_EQ(level_name(Level::Debug), "debug");
  EXPECT_EQ(level_name(Level::Trace), "trace");
}

// One test, in order: the sink is installed once per process.
TEST(Log, DiscardsUntilASinkIsInstalledThenForwardsEnabledLevelsOnly) {
  ASSERT_EQ(max_level(), LevelFilter::Off) << "another test installed a log sink first";
  EXPECT_FALSE(enabled(Level::Error));
  KORVEL_LOG_ERROR(kTarget, "dropped {}", count_evaluation());
  EXPECT_EQ(evaluated, 0) << "a disabled record must not evaluate its arguments";

  ASSERT_TRUE(set_sink(std::make_unique<CaptureSink>(nullptr), LevelFilter::Debug));
  bool second_destroyed = false;
  EXPECT_FALSE(set_sink(std::make_unique<CaptureSink>(&second_destroyed), LevelFilter::Trace));
  EXPECT_TRUE(second_destroyed);
  EXPECT_EQ(max_level(), LevelFilter::Debug) << "a refused sink must not change the level";
  EXPECT_TRUE(take_records().empty());

  // The line number expected below is taken as __LINE__ - 1 directly after this call, so the two
  // lines must stay adjacent.
  KORVEL_LOG_WARN(kTarget, "claimed {} jobs from {}", 3, "default");
  int line = __LINE__ - 1;
  KORVEL_LOG_DEBUG(kTarget, "debug");
  KORVEL_LOG_TRACE(kTarget, "trace {}", count_evaluation());
  EXPECT_EQ(evaluated, 0);

  auto records = take_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].message, "claimed 3 jobs from default");
  EXPECT_TRUE(records[0].has_file);
  EXPECT_EQ(records[0].line, static_cast<uint32_t>(line));
  EXPECT_EQ(records[1].level, Level::Debug);

  set_max_level(LevelFilter::Trace);
  write(Level::Trace, kTarget, "trace now");
  // The level is checked at the time of the write, so going back to Debug before reading does not
  // bring the filtered warning back.
  set_max_level(LevelFilter::Error);
  write(Level::Warn, kTarget, "warn filtered");
  set_max_level(LevelFilter::Debug);
  records = take_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "trace now");
  EXPECT_FALSE(records[0].has_file);
}

}  // namespace
}  // namespace korvel::log
