// Dispatchers of the storage facade with behaviour of their own, on SQLite.
#include <gtest/gtest.h>

#include "tests/cpp/sqlite_storage_support.h"

namespace korvel::testing {
namespace {

class StorageDispatch : public SqliteStorageTest {};

TEST_F(StorageDispatch, ExtendOrAcquireLockTakesAFreeLockAndKeepsItForItsOwner) {
  auto first = storage::extend_or_acquire_lock(storage(), "korvel:reaper", "w1", 15000);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(*first);
  auto again = storage::extend_or_acquire_lock(storage(), "korvel:reaper", "w1", 15000);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  auto other = storage::extend_or_acquire_lock(storage(), "korvel:reaper", "w2", 15000);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST_F(StorageDispatch, PauseThroughACloneChangesTheSameDatabase) {
  storage::Storage clone = storage::clone_backend(storage());
  ASSERT_TRUE(storage::pause_queue(clone, "default", std::nullopt).ok());
  ASSERT_TRUE(storage::pause_queue(storage(), "default", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state WHERE queue_name = 'default' AND paused = 1"), 1);
}

TEST_F(StorageDispatch, PlainListingsFilterByTheirArguments) {
  enqueue_one(request("a"));
  NewJob other = request();
  other.queue = "other";
  enqueue_one(other);
  auto all = storage::list_jobs(storage(), std::nullopt, std::nullopt, std::nullopt, 10, 0, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size(), 2u);
  auto named = storage::list_jobs(storage(), JobStatus::Pending, std::nullopt, std::nullopt, 10, 0, "a");
  ASSERT_TRUE(named.ok());
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().ns, "a");
  auto by_queue = storage::list_jobs_after(storage(), std::nullopt, "other", std::nullopt, 10, std::nullopt,
                                           std::nullopt);
  ASSERT_TRUE(by_queue.ok());
  ASSERT_EQ(by_queue->size(), 1u);
  EXPECT_EQ(by_queue->front().queue, "other");
}

}  // namespace
}  // namespace korvel::testing
