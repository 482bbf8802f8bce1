// Keyset pages and cursor reads on every storage backend follow the bytes of the ids whatever the
// database's text order. On PostgreSQL the id and cursor columns get a locale collation (ICU English
// with punctuation shifted: letter case folded and '-' ignored at the first level), as they would
// have in a database created with such a default; the pages must still neither skip nor repeat a
// row and come in byte order, the order of the cursors and of the in-memory merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/records/dead_letter_rules.h"
#include "core/storage/listings.h"
#include "core/storage/storage.h"
#include "core/sql/statements/topics.h"
#include "core/storage/topics.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using Ids = std::vector<std::string>;

// Ids that differ only in letter case and in where a hyphen stands.
const Ids kIds = {"ab", "aB", "Ab", "a-b", "-ab", "ab-", "A-B", "-aB", "a-B", "Ab-"};

Ids bytes_ascending(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}
Ids bytes_descending(Ids ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return b < a; });
  return ids;
}

// The tables' id and cursor columns, which a locale collation would order.
constexpr const char* kTextKeys[][2] = {
    {"jobs", "id"}, {"archived_jobs", "id"}, {"dead_letter", "id"}, {"topic_messages", "id"},
    {"topic_subscriptions", "cursor"},
};

class StorageByteOrder : public StorageBackendTest {
 public:
  void SetUp() override {
    StorageBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || dialect() != sql::Dialect::Postgres) return;
    if (scalar("SELECT COUNT(*) FROM pg_collation WHERE collprovider = 'i'") < 1) {
      GTEST_SKIP() << "the PostgreSQL server is built without ICU";
    }
    // Made in the test's own schema, dropped with it.
    exec("CREATE COLLATION locale_order (provider = icu, locale = 'en-u-ka-shifted')");
    for (const auto& [table, column] : kTextKeys) {
      exec(std::string("ALTER TABLE ") + table + " ALTER COLUMN " + column + " TYPE text COLLATE locale_order");
    }
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM (SELECT 1) one WHERE 'a' < 'B' COLLATE locale_order"), 1)
        << "the collation must disagree with the bytes for this test to mean anything";
  }

  // Every page of a keyset listing of `limit` rows, each asked after the cursor formed from the
  // last row of the page before, as a caller pages.
  template <class Row, class Fetch, class CursorOf>
  Ids every_page(int64_t limit, Fetch fetch, CursorOf cursor_of) {
    Ids seen;
    std::optional<records::KeysetCursor> cursor;
    for (size_t pages = 0; pages <= kIds.size(); ++pages) {
      Result<std::vector<Row>> page = fetch(limit, cursor);
      EXPECT_TRUE(page.ok()) << page.error().to_string();
      if (!page.ok()) return seen;
      for (const Row& row : *page) seen.push_back(row.id);
      if (page->size() < static_cast<size_t>(limit)) return seen;
      cursor = cursor_of(page->back());
    }
    ADD_FAILURE() << "the pages never ended";
    return seen;
  }

  void subscribe(const std::string& name) {
    topics::Subscription s;
    s.topic = "t";
    s.subscription_name = name;
    s.task_name = "handle";
    s.queue = "default";
    s.created_at = clock::now_ms();
    s.log = true;
    Status st = storage::register_subscription(storage(), s);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }

  bool move_cursor(const std::string& name, const std::string& cursor) {
    auto moved = storage::ack_topic_cursor(storage(), "t", name, cursor);
    EXPECT_TRUE(moved.ok()) << moved.error().to_string();
    return moved.ok() && *moved;
  }
};

TEST_P(StorageByteOrder, JobKeysetPagesOverLiveAndArchivedJobs) {
  // One creation time for all, so the id alone orders the pages; live and archived alternate.
  Ids archived_ids;
  for (size_t i = 0; i < kIds.size(); ++i) {
    Job j = make_job();
    j.id = kIds[i];
    if (i % 2 == 0) {
      insert(j);
      continue;
    }
    j.status = JobStatus::Complete;
    j.completed_at = 2000;
    insert_archived(j);
    archived_ids.push_back(j.id);
  }
  auto created_cursor = [](const Job& j) { return records::KeysetCursor{j.created_at, j.id}; };
  for (int64_t limit : {1, 3, 4}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(every_page<Job>(
                  limit,
                  [&](int64_t n, const std::optional<records::KeysetCursor>& c) {
                    return storage::list_jobs_filtered_after(storage(), {}, n, c);
                  },
                  created_cursor),
              bytes_descending(kIds));
    EXPECT_EQ(every_page<Job>(
                  limit,
                  [&](int64_t n, const std::optional<records::KeysetCursor>& c) {
                    return storage::list_archived_after(storage(), n, c, std::nullopt);
                  },
                  [](const Job& j) { return records::KeysetCursor{*j.completed_at, j.id}; }),
              bytes_descending(archived_ids));
  }
}

TEST_P(StorageByteOrder, DeadLetterKeysetPages) {
  for (const std::string& id : kIds) {
    DeadJobEntry entry = records::dead_letter_entry_for(make_job(), "boom", std::nullopt, false, 500);
    entry.id = id;
    run(sql::insert_into_dead_letter(dialect(), {&entry, std::nullopt}));
  }
  for (int64_t limit : {1, 3}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(every_page<DeadJobSummary>(
                  limit,
                  [&](int64_t n, const std::optional<records::KeysetCursor>& c) {
                    return storage::dead_letters_after(storage(), std::nullopt, std::nullopt, n, c, std::nullopt);
                  },
                  [](const DeadJobSummary& d) { return records::KeysetCursor{d.failed_at, d.id}; }),
              bytes_descending(kIds));
  }
}

TEST_P(StorageByteOrder, TopicCursorReadsLagAndPurgeFollowTheBytes) {
  subscribe("reader");
  subscribe("slow");
  for (const std::string& id : kIds) {
    topics::TopicMessage m;
    m.id = id;
    m.topic = "t";
    m.created_at = 1000;
    run(sql::insert_into_topic_messages(dialect(), m));
  }
  const Ids ascending = bytes_ascending(kIds);

  // Read three at a time, moving the cursor to the last message read, as a log subscriber does.
  Ids seen;
  for (size_t reads = 0; reads <= kIds.size(); ++reads) {
    auto page = storage::read_topic_messages(storage(), "t", "reader", 3);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    if (page->empty()) break;
    for (const auto& m : *page) seen.push_back(m.id);
    ASSERT_TRUE(move_cursor("reader", page->back().id)) << page->back().id;
  }
  EXPECT_EQ(seen, ascending);
  // The cursor only moves forward, in byte order.
  EXPECT_FALSE(move_cursor("reader", ascending[ascending.size() - 2]));
  ASSERT_TRUE(move_cursor("slow", ascending[3]));
  EXPECT_FALSE(move_cursor("slow", ascending[2]));

  auto stats = storage::topic_log_stats(storage());
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  for (const auto& s : *stats) {
    EXPECT_EQ(s.lag, s.subscription_name == "slow" ? static_cast<int64_t>(kIds.size() - 4) : 0)
        << s.subscription_name;
  }

  // The smallest cursor is the slow reader's: the purge takes the messages up to it and no other.
  auto purged = storage::purge_topic_messages(storage(), 0, 100);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), static_cast<int64_t>(kIds.size() - 4));
  auto rest = storage::read_topic_messages(storage(), "t", "slow", 100);
  ASSERT_TRUE(rest.ok()) << rest.error().to_string();
  Ids rest_ids;
  for (const auto& m : *rest) rest_ids.push_back(m.id);
  EXPECT_EQ(rest_ids, Ids(ascending.begin() + 4, ascending.end()));
}

KORVEL_INSTANTIATE_BACKENDS(StorageByteOrder);

}  // namespace
}  // namespace korvel::testing
