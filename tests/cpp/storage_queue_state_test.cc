// Paused queues on every storage backend, scoped by namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Checks that pausing and resuming a queue acts within one namespace, and that having no namespace
// is a scope of its own, not a view over all of them. The tests change state through pause_queue
// and resume_queue and read it back through paused, which sorts the names so they can be compared
// with a fixed list. On SQL backends they also count the queue_state rows, to see whether a call
// added, reused or removed one.
class StorageQueueState : public testing::StorageBackendTest {
 protected:
  std::vector<std::string> paused(const std::optional<std::string>& ns) {
    auto got = list_paused_queues(storage(), ns);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::string> out = got.ok() ? *got : std::vector<std::string>();
    std::sort(out.begin(), out.end());
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_P(StorageQueueState, PauseAndResumeStayInTheirNamespace) {
  ASSERT_TRUE(pause_queue(storage(), "q", "a").ok());
  EXPECT_EQ(paused("a"), Names{"q"});
  EXPECT_EQ(paused(std::nullopt), Names{});
  EXPECT_EQ(paused("b"), Names{});

  ASSERT_TRUE(pause_queue(storage(), "q", std::nullopt).ok());
  ASSERT_TRUE(pause_queue(storage(), "r", std::nullopt).ok());
  EXPECT_EQ(paused(std::nullopt), (Names{"q", "r"}));

  ASSERT_TRUE(resume_queue(storage(), "q", "a").ok());
  EXPECT_EQ(paused("a"), Names{});
  EXPECT_EQ(paused(std::nullopt), (Names{"q", "r"}));
  ASSERT_TRUE(resume_queue(storage(), "q", std::nullopt).ok());
  EXPECT_EQ(paused(std::nullopt), Names{"r"});
  // Three pauses and two resumes leave one row, for "r", so a resume deletes its row and does not
  // just clear a flag.
  if (sql_backend()) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state"), 1);
  }
}

TEST_P(StorageQueueState, PausingAgainMovesThePauseTime) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; Redis keeps no pause time";
  ASSERT_TRUE(pause_queue(storage(), "q", "a").ok());
  // Without this old value, a pause time left untouched could equal before when both calls fall in
  // the same millisecond, and the check would pass wrongly.
  exec("UPDATE queue_state SET paused_at = 1");
  const int64_t before = clock::now_ms();
  ASSERT_TRUE(pause_queue(storage(), "q", "a").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state"), 1);
  EXPECT_GE(scalar("SELECT paused_at FROM queue_state"), before);
}

TEST_P(StorageQueueState, ResumingAQueueThatIsNotPausedIsFine) {
  EXPECT_TRUE(resume_queue(storage(), "never", std::nullopt).ok());
  EXPECT_TRUE(resume_queue(storage(), "never", "a").ok());
}

TEST_P(StorageQueueState, OnlyPausedRowsAreListed) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; Redis keeps no pause time";
  // The stored row has no namespace, so the pause below must flip this row and not add a second;
  // the count stays 1.
  exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', FALSE, NULL)");
  EXPECT_EQ(paused(std::nullopt), Names{});
  ASSERT_TRUE(pause_queue(storage(), "idle", std::nullopt).ok());
  EXPECT_EQ(paused(std::nullopt), Names{"idle"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state"), 1);
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageQueueState, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
