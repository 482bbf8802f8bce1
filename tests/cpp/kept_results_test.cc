/*
 * Checks which failed results the store keeps for another try and when it hands them back. keep()
 * takes a result, the error that stopped it and the current time. It returns false for a lasting
 * error or a full store, and otherwise counts the failure and starts a wait that grows with the
 * count. take_due() removes and returns the entries whose wait is over, while take_all() empties
 * the store at once. Time is passed in as a value, so the tests step through the waits without
 * sleeping.
 */
#include "core/worker/kept_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::worker {
namespace {

using std::chrono::milliseconds;
using Clock = KeptResults::Clock;

// The flag separates errors reported by the server from those raised in the layer in front of it.
// ConnectionLost is transient with either value, and Other is lasting with either.
CoreError db_error(DbErrorKind kind, bool database = true) { return CoreError::storage({database, kind, "", "x"}); }

TEST(KeptResultsTest, OnlyFailuresThatMayPassAreTransient) {
  struct Case {
    const char* name;
    CoreError error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"pool timeout", CoreError::pool({}), true},
      {"connection lost (layer)", db_error(DbErrorKind::ConnectionLost, false), true},
      {"connection lost (server)", db_error(DbErrorKind::ConnectionLost), true},
      {"busy", db_error(DbErrorKind::Busy), true},
      {"serialization failure", db_error(DbErrorKind::SerializationFailure), true},
      {"deadlock", db_error(DbErrorKind::Deadlock), true},
      {"unique violation", db_error(DbErrorKind::UniqueViolation), false},
      {"foreign-key violation", db_error(DbErrorKind::ForeignKeyViolation), false},
      {"not-null violation", db_error(DbErrorKind::NotNullViolation), false},
      {"check violation", db_error(DbErrorKind::CheckViolation), false},
      {"undefined column", db_error(DbErrorKind::UndefinedColumn), false},
      {"duplicate column", db_error(DbErrorKind::DuplicateColumn), false},
      {"other server error", db_error(DbErrorKind::Other), false},
      {"undecodable row", db_error(DbErrorKind::Other, false), false},
      {"job not found", CoreError::job_not_found("j"), false},
      {"claim lost", CoreError::claim_lost("j"), false},
      {"other", CoreError::other("o"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transient(c.error), c.transient) << c.name;
}

TEST(KeptResultsTest, WaitDoublesFromTheFirstUpToTheCap) {
  // The wait is 100 ms, doubled once for each failure after the first. Six failures give 100 * 2^5
  // = 3200 ms; seven would give 6400 ms, so the 5000 ms cap applies. The count of 1000 checks that
  // the doubling does not overflow into a short wait.
  const KeptResults kept(KeptResults::Backoff{milliseconds(100), milliseconds(5000)});
  const std::vector<std::pair<uint32_t, milliseconds>> cases = {
      {1, milliseconds(100)},  {2, milliseconds(200)},  {3, milliseconds(400)},   {6, milliseconds(3200)},
      {7, milliseconds(5000)}, {8, milliseconds(5000)}, {1000, milliseconds(5000)},
  };
  for (const auto& [failures, wait] : cases) EXPECT_EQ(kept.wait_after(failures), wait) << failures;
}

std::vector<std::string> jobs_of(const std::vector<KeptResults::Kept>& kept) {
  std::vector<std::string> ids;
  for (const auto& k : kept) ids.push_back(scheduler::job_id_of(k.result));
  return ids;
}

TEST(KeptResultsTest, ResultsComeBackWhenTheirWaitIsOverAndWaitLongerAfterEachFailure) {
  // No backoff is given, so the times below rest on the default one: 100 ms after the first
  // failure, 200 ms after the second.
  KeptResults kept;
  const Clock::time_point t0{};
  const CoreError lost = db_error(DbErrorKind::ConnectionLost, false);
  ASSERT_TRUE(kept.keep({scheduler::JobSuccess{"a", "t", std::nullopt, 1}, 0}, lost, t0));
  ASSERT_TRUE(kept.keep({scheduler::JobFailure{"b", "boom", "t"}, 0}, CoreError::pool({}), t0 + milliseconds(50)));
  EXPECT_EQ(kept.size(), 2u);

  // The due time itself counts as due: 99 ms is too early for "a" and 100 ms is enough.
  EXPECT_TRUE(kept.take_due(t0 + milliseconds(99)).empty());
  std::vector<KeptResults::Kept> due = kept.take_due(t0 + milliseconds(100));
  ASSERT_EQ(jobs_of(due), std::vector<std::string>{"a"});
  EXPECT_EQ(due[0].failures, 1u);
  EXPECT_TRUE(std::holds_alternative<scheduler::JobSuccess>(due[0].result));

  // "a" fails again at 100 ms: its second wait is 200 ms; "b" is still due at 150 ms.
  ASSERT_TRUE(kept.keep(std::move(due[0]), lost, t0 + milliseconds(100)));
  // At 299 ms "a" is one millisecond short of 100 + 200 = 300.
  EXPECT_EQ(jobs_of(kept.take_due(t0 + milliseconds(299))), std::vector<std::string>{"b"});
  due = kept.take_due(t0 + milliseconds(300));
  ASSERT_EQ(jobs_of(due), std::vector<std::string>{"a"});
  EXPECT_EQ(due[0].failures, 2u);
  EXPECT_TRUE(kept.empty());
}

TEST(KeptResultsTest, ADeferredResultKeepsItsCountAndWaitsItsCurrentWait) {
  KeptResults kept;
  const Clock::time_point t0{};
  // defer() puts a result back without counting a failure. A count of 0 still waits the first 100
  // ms, and a count of 3 waits 100 * 2^2 = 400 ms, which is why nothing comes back at 399.
  kept.defer({scheduler::JobSuccess{"fresh", "t", std::nullopt, 1}, 0}, t0);
  kept.defer({scheduler::JobSuccess{"thrice", "t", std::nullopt, 1}, 3}, t0);
  EXPECT_EQ(jobs_of(kept.take_due(t0 + milliseconds(100))), std::vector<std::string>{"fresh"});
  EXPECT_TRUE(kept.take_due(t0 + milliseconds(399)).empty());
  std::vector<KeptResults::Kept> due = kept.take_due(t0 + milliseconds(400));
  ASSERT_EQ(jobs_of(due), std::vector<std::string>{"thrice"});
  EXPECT_EQ(due[0].failures, 3u);
}

TEST(KeptResultsTest, LastingFailuresAreNotKept) {
  KeptResults kept;
  EXPECT_FALSE(kept.keep({scheduler::JobSuccess{"a", "t", std::nullopt, 1}, 0}, CoreError::job_not_found("a"), {}));
  // The three earlier failures make no difference; the latest error decides.
  EXPECT_FALSE(kept.keep({scheduler::JobSuccess{"b", "t", std::nullopt, 1}, 3},
                         db_error(DbErrorKind::UniqueViolation), {}));
  EXPECT_TRUE(kept.empty());
}

TEST(KeptResultsTest, ResultsBeyondTheCapAreNotKept) {
  KeptResults kept(KeptResults::Backoff{}, 2);
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(kept.keep({scheduler::JobCancelled{id, "t", 1}, 0}, CoreError::pool({}), {}));
  }
  EXPECT_TRUE(kept.full());
  // The error is transient, so the cap of 2 is the sole reason for the refusal.
  EXPECT_FALSE(kept.keep({scheduler::JobCancelled{"c", "t", 1}, 0}, CoreError::pool({}), {}));
  EXPECT_EQ(jobs_of(kept.take_all()), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(kept.full());
}

TEST(KeptResultsTest, TakeAllEmptiesTheStoreInOrderDueOrNot) {
  KeptResults kept;
  const Clock::time_point t0{};
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(kept.keep({scheduler::JobCancelled{id, "t", 1}, 0}, CoreError::pool({}), t0));
  }
  EXPECT_EQ(jobs_of(kept.take_all()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(kept.empty());
  // Long after the waits have ended nothing comes back, so take_all() left no entry that could be
  // handed out twice.
  EXPECT_TRUE(kept.take_due(t0 + milliseconds(10000)).empty());
}

}  // namespace
}  // namespace korvel::worker
