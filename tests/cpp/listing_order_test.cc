/*
 * Pins the sort orders used for listed records: which field leads, in which direction, and what
 * happens on ties. Some sorts settle ties with a second key, while others are stable and leave
 * tied items in their input order, so the inputs contain ties. project() turns a sorted list into
 * texts, which lets one comparison check the whole order. Text is compared by unsigned bytes,
 * independent of locale.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/records/listing_order.h"
#include "core/records/topic.h"

namespace korvel::records {
namespace {

Job job(std::string id, int64_t created_at) {
  Job j;
  j.id = std::move(id);
  j.created_at = created_at;
  return j;
}

template <class T, class F>
std::vector<std::string> project(const std::vector<T>& items, F f) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(f(item));
  return out;
}

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  return project(jobs, [](const Job& j) { return j.id; });
}

TEST(ListingOrderTest, KeysetOrderBreaksTiesByIdDescendingOffsetOrderKeepsGatheredOrder) {
  const std::vector<Job> gathered = {job("ab", 10), job("abc", 10), job("z", 20), job("a", 5), job("Ab", 10)};
  std::vector<Job> keyset = gathered;
  // Three jobs share created_at 10. Their ids go in descending byte order: "abc" before its prefix
  // "ab", and "Ab" last because 'A' (0x41) is below 'a' (0x61).
  sort_jobs_created_desc_id_desc_step(keyset);
  EXPECT_EQ(ids(keyset), (std::vector<std::string>{"z", "abc", "ab", "Ab", "a"}));
  std::vector<Job> offset = gathered;
  // Without the id as second key the same three jobs stay as gathered: "ab", "abc", "Ab".
  sort_jobs_created_desc_step(offset);
  EXPECT_EQ(ids(offset), (std::vector<std::string>{"z", "ab", "abc", "Ab", "a"}));
}

TEST(ListingOrderTest, TextsSortByUnsignedBytesShorterFirst) {
  // The bytes C3 A9 must come after "z" (0x7A). Compared as signed char they would be negative and
  // sort before the ASCII letters. The repeated "a" and "b" are kept once.
  EXPECT_EQ(sorted_unique_texts({"b", "B", "a", "ab", "a", "A", "\xC3\xA9", "", "z", "b"}),
            (std::vector<std::string>{"", "A", "B", "a", "ab", "b", "z", "\xC3\xA9"}));
  EXPECT_TRUE(text_less("a", "ab"));
  EXPECT_FALSE(text_less("ab", "a"));
  EXPECT_TRUE(text_less("z", "\x80"));
}

TEST(ListingOrderTest, MigrationsSortByName) {
  // Names compare as text. The zero-padded numbers make that match numeric order, so 0002 comes
  // before 0010.
  struct Migration {
    std::string name;
  };
  std::vector<Migration> migrations = {{"0010_debounce"}, {"0002_scaling_indexes"}, {"0001_initial"}};
  sort_by_name(migrations);
  EXPECT_EQ(project(migrations, [](const Migration& m) { return m.name; }),
            (std::vector<std::string>{"0001_initial", "0002_scaling_indexes", "0010_debounce"}));
}

TEST(ListingOrderTest, SortsWithoutTieBreakKeepRecordedOrder) {
  // The third field is the attempt. "e3" and "e4" both have attempt 1 and must stay in this order,
  // which an unstable sort could swap.
  std::vector<JobError> errors = {{"e1", "j", 2, "", 0}, {"e2", "j", 0, "", 0}, {"e3", "j", 1, "", 0},
                                  {"e4", "j", 1, "", 0}};
  sort_job_errors_attempt_asc(errors);
  EXPECT_EQ(project(errors, [](const JobError& e) { return e.id; }),
            (std::vector<std::string>{"e2", "e3", "e4", "e1"}));

  std::vector<MetricEntry> metrics(4);
  // Newest first gives 9, 5, 5, 1, with m0 still ahead of m2 in the tie at 5.
  const int64_t recorded[] = {5, 9, 5, 1};
  for (size_t i = 0; i < metrics.size(); ++i) {
    metrics[i].id = "m" + std::to_string(i);
    metrics[i].recorded_at = recorded[i];
  }
  sort_metrics_recorded_desc(metrics);
  EXPECT_EQ(project(metrics, [](const MetricEntry& m) { return m.id; }),
            (std::vector<std::string>{"m1", "m0", "m2", "m3"}));

  std::vector<ReplayHistoryEntry> replays(3);
  const int64_t replayed[] = {1, 3, 1};
  for (size_t i = 0; i < replays.size(); ++i) {
    replays[i].id = "r" + std::to_string(i);
    replays[i].replayed_at = replayed[i];
  }
  sort_replays_replayed_desc(replays);
  EXPECT_EQ(project(replays, [](const ReplayHistoryEntry& r) { return r.id; }),
            (std::vector<std::string>{"r1", "r0", "r2"}));

  std::vector<LogEntry> lines(4);
  // Logs go oldest first, so the negative time leads and the tie at 7 leaves l0 before l2.
  const int64_t logged[] = {7, 3, 7, -1};
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].id = "l" + std::to_string(i);
    lines[i].logged_at = logged[i];
  }
  sort_logs_logged_asc(lines);
  EXPECT_EQ(project(lines, [](const LogEntry& l) { return l.id; }),
            (std::vector<std::string>{"l3", "l1", "l0", "l2"}));

  struct Step {
    int32_t seq;
    std::string key;
  };
  // seq is signed, so -1 sorts before 0; "c" and "d" tie at 2 and keep their order.
  std::vector<Step> steps = {{2, "c"}, {-1, "a"}, {0, "b"}, {2, "d"}};
  sort_step_steps_asc(steps);
  EXPECT_EQ(project(steps, [](const Step& s) { return s.key; }), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ListingOrderTest, SubscriptionsByCreationThenName) {
  auto sub = [](int64_t created_at, std::string name) {
    SubEntry s;
    s.created_at = created_at;
    s.subscription_name = std::move(name);
    return s;
  };
  // Creation time decides before the name: "z" leads because it was created at 1, and the entries
  // created at 2 follow by name.
  std::vector<SubEntry> subs = {sub(2, "b"), sub(1, "z"), sub(2, "ab"), sub(2, "a")};
  sort_subscriptions(subs);
  EXPECT_EQ(project(subs, [](const SubEntry& s) { return s.subscription_name; }),
            (std::vector<std::string>{"z", "a", "ab", "b"}));
}

TEST(ListingOrderTest, BatchPairsPutTheDefaultNamespaceFirst) {
  // A missing namespace and an empty one are different keys, and the missing one sorts first.
  // Within one namespace the queue name decides.
  std::vector<NamespaceQueue> pairs = {{"b", "q"}, {std::nullopt, "z"}, {"a", "q2"},
                                       {"a", "q1"}, {std::nullopt, "a"}, {"", "x"}};
  std::stable_sort(pairs.begin(), pairs.end(), namespace_queue_less);
  const std::vector<NamespaceQueue> expected = {{std::nullopt, "a"}, {std::nullopt, "z"}, {"", "x"},
                                                {"a", "q1"},         {"a", "q2"},         {"b", "q"}};
  EXPECT_EQ(pairs, expected);

  // As a map comparator the function must be a strict weak ordering, and two keys are the same
  // when neither is less. Both insertions for {"a", "q"} therefore land in one entry, which
  // collects 5 and then 6.
  std::map<NamespaceQueue, std::vector<int64_t>, decltype(&namespace_queue_less)> due(&namespace_queue_less);
  due[{"a", "q"}].push_back(5);
  due[{std::nullopt, "q"}].push_back(7);
  due[{"a", "q"}].push_back(6);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due.begin()->first.first, std::nullopt);
  EXPECT_EQ(std::next(due.begin())->second, (std::vector<int64_t>{5, 6}));
}

}  // namespace
}  // namespace korvel::records
