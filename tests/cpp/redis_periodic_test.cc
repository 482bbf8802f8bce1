// Periodic tasks on Redis as stored: the due set follows each document's enabled flag and next run,
// and a listing reads the set of its namespace's tasks, never the keyspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/periodic.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

// Exercises the periodic task functions against Redis and checks what they leave there: a JSON
// document per task under its own key, and a sorted set of those keys scored by next run. States
// the functions would not produce, such as stray members or broken documents, are written with raw
// commands. Command counts work as differences, so a count whose result is dropped starts the next
// one from zero.
class RedisPeriodicTest : public testing::RedisStorageTest {
 protected:
  // Every task starts with next run 5000, the score the tests look for in the due set; with no
  // namespace its key carries "-" in that place.
  static PeriodicEntry task(const std::string& name, std::optional<std::string> ns = std::nullopt) {
    PeriodicEntry e;
    e.name = name;
    e.task_name = "t";
    e.cron_expr = "0 * * * * *";
    e.queue = "default";
    e.next_run = 5000;
    e.ns = std::move(ns);
    return e;
  }
  // The names listed in the namespace, sorted.
  std::set<std::string> listed(const std::optional<std::string>& ns) {
    auto tasks = list_periodic(b(), ns);
    EXPECT_TRUE(tasks.ok()) << tasks.error().to_string();
    std::set<std::string> names;
    // A failed listing has already failed the test above, so the loop then runs over an empty
    // vector instead of reading the missing value.
    for (const PeriodicEntry& e : tasks.ok() ? *tasks : std::vector<PeriodicEntry>{}) names.insert(e.name);
    return names;
  }
  std::optional<double> due_score(const std::string& member) {
    auto s = testing::redis_run(Command("ZSCORE").arg("korvel:periodic:due").arg(member)).view().optional_double();
    return s.ok() ? *s : std::nullopt;
  }
};

TEST_F(RedisPeriodicTest, TheDueSetFollowsPauseAndRedeclaration) {
  ASSERT_TRUE(register_periodic(b(), task("p", "acme")).ok());
  // The 4 is the length of "acme". With the length in front, a namespace that holds a colon can
  // still be told from the task name after it.
  const std::string k = "korvel:periodic:4:acme:p";
  EXPECT_EQ(periodic_key(b(), std::string("acme"), "p"), k);
  EXPECT_EQ(due_score(k), 5000.0);

  ASSERT_TRUE(set_periodic_enabled(b(), "p", false, std::string("acme")).value());
  EXPECT_EQ(due_score(k), std::nullopt);
  PeriodicEntry again = task("p", "acme");
  // Differs from the stored 5000, so the checks below can tell whether redeclaring replaced the
  // next run; it must neither do that nor put the paused task back in the due set.
  again.next_run = 9000;
  ASSERT_TRUE(register_periodic(b(), again).ok());  // same cron and zone: next run kept, still paused
  EXPECT_EQ(due_score(k), std::nullopt);
  auto listed = list_periodic(b(), std::string("acme"));
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  EXPECT_FALSE(listed->front().enabled);
  EXPECT_EQ(listed->front().next_run, 5000);

  // Enabling takes the score from the stored document, so the task comes back at 5000, not at the
  // 9000 of the redeclaration.
  ASSERT_TRUE(set_periodic_enabled(b(), "p", true, std::string("acme")).value());
  EXPECT_EQ(due_score(k), 5000.0);
  ASSERT_TRUE(update_periodic_schedule(b(), "p", 5000, 65000, std::string("acme")).ok());
  EXPECT_EQ(due_score(k), 65000.0);
  ASSERT_TRUE(delete_periodic(b(), "p", std::string("acme")).value());
  EXPECT_EQ(due_score(k), std::nullopt);
  // Deleting a task that is already gone is not an error; it returns false.
  EXPECT_FALSE(delete_periodic(b(), "p", std::string("acme")).value());
}

TEST_F(RedisPeriodicTest, KwargsAreRefusedBeforeAnyWrite) {
  PeriodicEntry e = task("k");
  e.kwargs = Bytes{1};
  Status st = register_periodic(b(), e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "config error: periodic task 'k': kwargs is reserved; fold keyword arguments into args");
  // The pattern also matches the due set, so this shows that neither a document nor a due entry
  // was written.
  EXPECT_TRUE(testing::redis_keys("korvel:periodic:*").empty());
}

TEST_F(RedisPeriodicTest, TheDueReadDropsStrayMembersAndSkipsOthers) {
  ASSERT_TRUE(register_periodic(b(), task("ok")).ok());
  testing::redis_run(Command("ZADD").arg("korvel:periodic:due").arg(1).arg("stray"));
  // Has the form of a task key, but no document is stored under it.
  testing::redis_run(Command("ZADD").arg("korvel:periodic:due").arg(1).arg("korvel:periodic:-:gone"));
  // A document stored under a key its own name does not rebuild.
  testing::redis_run(Command("SET").arg("korvel:periodic:-:alias").arg(task("other").write_json()));
  testing::redis_run(Command("ZADD").arg("korvel:periodic:due").arg(1).arg("korvel:periodic:-:alias"));
  auto due = due_periodic(b(), 10000, std::nullopt);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().name, "ok");
  EXPECT_EQ(due_score("stray"), std::nullopt);
  // Only the member that is not a task key is removed; one whose document is missing is skipped
  // and keeps its score.
  EXPECT_EQ(due_score("korvel:periodic:-:gone"), 1.0);
  EXPECT_EQ(list_periodic(b(), std::nullopt).value().size(), 1u);

  // Unlike a missing document, one that does not parse fails the whole due read instead of being
  // skipped.
  testing::redis_run(Command("SET").arg("korvel:periodic:-:ok").arg("{"));
  EXPECT_EQ(set_periodic_enabled(b(), "ok", false, std::nullopt).error().kind(), ErrorKind::Redis);
  EXPECT_EQ(due_periodic(b(), 10000, std::nullopt).error().kind(), ErrorKind::Json);
}

// 1,200 due tasks (two to a millisecond) are read in pages, each page's documents in one MGET,
// earliest first.
TEST_F(RedisPeriodicTest, TheDueTasksAreReadAPageAtATime) {
  std::vector<std::string> order;
  redis::Pipeline stored;
  for (int i = 0; i < 1200; ++i) {
    // Counting from 10000 keeps the names equally long, so they sort as text in the order of i.
    // Redis orders members of equal score by their bytes, which makes the expected order exact:
    // t10000 and t10001 share 1000, and t11199 ends at 1599.
    PeriodicEntry e = task("t" + std::to_string(10000 + i));
    e.enabled = true;
    e.next_run = 1000 + i / 2;
    const std::string k = periodic_key(b(), std::nullopt, e.name);
    stored.add(Command("SET").arg(k).arg(e.write_json()));
    stored.add(Command("ZADD").arg("korvel:periodic:due").arg(e.next_run).arg(k));
    order.push_back(e.name);
  }
  run(stored);
  ASSERT_TRUE(register_periodic(b(), task("later")).ok());  // due at 5000
  // Both counts start here, after the setup, so that only the due read is measured.
  calls_since("mget");
  calls_since("get");
  auto due = due_periodic(b(), 4999, std::nullopt);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  std::vector<std::string> names;
  for (const PeriodicEntry& e : *due) names.push_back(e.name);
  EXPECT_EQ(names, order);
  // Three reads for 1,200 tasks fit full pages of 400 to 599; a page size outside that range
  // changes this number.
  EXPECT_EQ(calls_since("mget"), 3) << "the due tasks were not read a page at a time";
  EXPECT_EQ(calls_since("get"), 0);
}

TEST_F(RedisPeriodicTest, TheListingReadsItsNamespaceSetNotTheKeyspace) {
  fill_unrelated_keys(5000);
  ASSERT_TRUE(register_periodic(b(), task("plain")).ok());
  for (const char* name : {"kept", "paused", "deleted"}) ASSERT_TRUE(register_periodic(b(), task(name, "acme")).ok());
  ASSERT_TRUE(set_periodic_enabled(b(), "paused", false, std::string("acme")).value());
  ASSERT_TRUE(update_periodic_schedule(b(), "kept", 5000, 65000, std::string("acme")).ok());
  ASSERT_TRUE(delete_periodic(b(), "deleted", std::string("acme")).value());
  EXPECT_EQ(listed(std::nullopt), std::set<std::string>{"plain"});  // the one walk of a fresh store
  calls_since("scan");
  // The paused task is still listed: pausing takes it out of the due set, not out of its
  // namespace's set.
  EXPECT_EQ(listed(std::string("acme")), (std::set<std::string>{"kept", "paused"}));
  EXPECT_EQ(listed(std::nullopt), std::set<std::string>{"plain"});
  // A namespace with no tasks gives an empty result and must not set off another walk.
  EXPECT_EQ(listed(std::string("none")), std::set<std::string>{});
  EXPECT_EQ(calls_since("scan"), 0) << "a listing walked the keyspace";
}

// A store written before the namespace sets: its first listing enters the stored tasks by their
// keys, and the later ones find them (and those written since) through the sets.
TEST_F(RedisPeriodicTest, TheFirstListingOfAnOlderStoreEntersItsTasksOnce) {
  fill_unrelated_keys(2000);
  // Raw writes fill in neither the due set nor the namespace sets. The name old appears in two
  // namespaces that must stay apart, and the last pair has colons in both parts, so its key cannot
  // be split at the first colon.
  for (const auto& [name, ns] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"old", std::nullopt}, {"old", "acme"}, {"older", "acme"}, {"odd:name", "a:b"}}) {
    testing::redis_run(Command("SET").arg(periodic_key(b(), ns, name)).arg(task(name, ns).write_json()));
  }
  // Asks for one namespace, yet the walk has to enter the tasks of them all: the listings of the
  // others below must succeed with no further SCAN.
  EXPECT_EQ(listed(std::string("acme")), (std::set<std::string>{"old", "older"}));
  EXPECT_GT(calls_since("scan"), 0);
  EXPECT_EQ(listed(std::string("a:b")), std::set<std::string>{"odd:name"});
  EXPECT_EQ(listed(std::nullopt), std::set<std::string>{"old"});
  // Once the walk is done, registering and deleting must keep the sets up to date themselves, as
  // nothing rebuilds them later.
  ASSERT_TRUE(register_periodic(b(), task("new", "acme")).ok());
  ASSERT_TRUE(delete_periodic(b(), "older", std::string("acme")).value());
  EXPECT_EQ(listed(std::string("acme")), (std::set<std::string>{"old", "new"}));
  EXPECT_EQ(calls_since("scan"), 0) << "the walk ran again";
}

}  // namespace
}  // namespace korvel::storage::redis_backend
