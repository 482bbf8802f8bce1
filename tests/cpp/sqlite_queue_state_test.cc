// Paused queues on a real SQLite database file, scoped by namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/storage/sql_common/queue_state.h"
#include "tests/cpp/sqlite_storage_support.h"

namespace korvel::sql_common {
namespace {

// Runs pause, resume and list calls against a migrated SQLite file, then checks both the listed
// names and the raw queue_state rows. Each test gets its own database from the base fixture, so
// row counts start from zero. Direct SQL sets up states that the calls alone would not give.
class SqliteQueueState : public testing::SqliteStorageTest {
 protected:
  // Sorts the names so that the comparisons don't depend on listing order. A failed listing
  // records a test failure and yields an empty list.
  std::vector<std::string> paused(const std::optional<std::string>& ns) {
    auto got = list_paused_queues(pool(), ns);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::string> out = got.ok() ? *got : std::vector<std::string>();
    std::sort(out.begin(), out.end());
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(SqliteQueueState, PauseAndResumeStayInTheirNamespace) {
  ASSERT_TRUE(pause_queue(pool(), "q", "a").ok());
  EXPECT_EQ(paused("a"), Names{"q"});
  EXPECT_EQ(paused(std::nullopt), Names{});
  EXPECT_EQ(paused("b"), Names{});

  ASSERT_TRUE(pause_queue(pool(), "q", std::nullopt).ok());
  ASSERT_TRUE(pause_queue(pool(), "r", std::nullopt).ok());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(paused(std::nullopt), (Names{"q", "r"}));

  ASSERT_TRUE(resume_queue(pool(), "q", "a").ok());
  EXPECT_EQ(paused("a"), Names{});
  EXPECT_EQ(paused(std::nullopt), (Names{"q", "r"}));
  ASSERT_TRUE(resume_queue(pool(), "q", std::nullopt).ok());
  EXPECT_EQ(paused(std::nullopt), Names{"r"});
  // Three pauses less two resumes leave one row, so resuming removes the row instead of clearing
  // its flag.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state"), 1);
}

TEST_F(SqliteQueueState, PausingAgainMovesThePauseTime) {
  ASSERT_TRUE(pause_queue(pool(), "q", "a").ok());
  // An old time makes the second pause's update visible even within the same millisecond.
  exec("UPDATE queue_state SET paused_at = 1");
  const int64_t before = clock::now_ms();
  ASSERT_TRUE(pause_queue(pool(), "q", "a").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state"), 1);
  EXPECT_GE(scalar("SELECT paused_at FROM queue_state"), before);
}

TEST_F(SqliteQueueState, ResumingAQueueThatIsNotPausedIsFine) {
  EXPECT_TRUE(resume_queue(pool(), "never", std::nullopt).ok());
  EXPECT_TRUE(resume_queue(pool(), "never", "a").ok());
}

TEST_F(SqliteQueueState, OnlyPausedRowsAreListed) {
  exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', 0, NULL)");
  EXPECT_EQ(paused(std::nullopt), Names{});
  ASSERT_TRUE(pause_queue(pool(), "idle", std::nullopt).ok());
  EXPECT_EQ(paused(std::nullopt), Names{"idle"});
  // The pause turned the existing idle row on instead of adding a second.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state"), 1);
}

}  // namespace
}  // namespace korvel::sql_common
