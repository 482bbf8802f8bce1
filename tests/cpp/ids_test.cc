#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/clock/clock.h"
#include "core/records/new_job.h"
#include "core/records/uuid.h"

namespace korvel::records {
namespace {

TEST(ClockTest, TruncatesAndClampsAtTheEpoch) {
  EXPECT_EQ(clock::ms_from_timespec(1700000000, 999999999), 1700000000999);
  EXPECT_EQ(clock::ms_from_timespec(-5, 0), 0);
  EXPECT_EQ(clock::ms_from_timespec(INT64_MAX, 0), INT64_MAX);
  EXPECT_GT(clock::now_ms(), 1700000000000);
}

TEST(UuidTest, TextIsVersion7LowerCaseCanonical) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(std::regex_match(new_uuid_v7(), form));
}

TEST(UuidTest, StrictlyIncreasingWithinOneMillisecondAndAcrossOverflow) {
  UuidV7State st;
  auto a = uuid_text(st.next(1000, 0x123, 1));
  auto b = uuid_text(st.next(1000, 0xFFFFFFFFFFFF, 0));  // same ms: counter increments, seed ignored
  EXPECT_LT(a, b);
  st.counter = (uint64_t{1} << 42) - 1;  // counter at its top: the next id moves the timestamp on
  auto c = uuid_text(st.next(1000, 0, 0));
  EXPECT_LT(b, c);
  EXPECT_EQ(st.last_ms, 1001);
  auto d = uuid_text(st.next(999, 0, 0));  // clock stepped back: still increasing
  EXPECT_LT(c, d);
}

// An id made above a floor another writer left: above it as text whatever this process's clock
// says, still of the version 7 form; a floor of another form bounds nothing, and after the last id
// of the last millisecond there is none (the count never wraps round to the first millisecond).
TEST(UuidTest, IdAfterAFloorIsGreaterThanItAndKeepsTheForm) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const int64_t now = clock::now_ms();
  auto id_at = [](int64_t ms, uint64_t counter) {
    UuidV7State st;
    st.last_ms = ms;
    st.counter = counter - 1;
    return uuid_text(st.next(ms, 0, 0xFFFFFFFF));
  };
  auto ms_of = [](const std::string& id) { return std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16); };
  struct Case {
    const char* name;
    std::string floor;
    bool bounded;
    int64_t ms;  // the id's millisecond when bounded by the floor, else 0
  };
  const Case cases[] = {
      {"an hour ahead", id_at(now + 3600000, 5), true, now + 3600000},
      {"counter at its top", id_at(now + 3600000, (uint64_t{1} << 42) - 1), true, now + 3600001},
      {"an older id", id_at(now - 3600000, 5), true, 0},
      {"no floor", "", false, 0},
      {"not hex", "zzzzzzzz-zzzz-7zzz-bzzz-zzzzzzzzzzzz", false, 0},
      {"version 4", "ffffffff-ffff-4fff-bfff-ffffffffffff", false, 0},
      {"last millisecond", id_at(0xFFFFFFFFFFFF, 5), true, 0xFFFFFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> made = new_uuid_v7_after(c.floor);
    ASSERT_TRUE(made.has_value());
    const std::string& id = *made;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    if (c.bounded) {
      EXPECT_GT(id, c.floor);
    }
    if (c.ms != 0) {
      EXPECT_EQ(ms_of(id), c.ms);
    } else {
      EXPECT_GE(ms_of(id), now);
    }
  }
}

TEST(UuidTest, NoIdFollowsTheLastIdOfTheLastMillisecond) {
  EXPECT_EQ(new_uuid_v7_after("ffffffff-ffff-7fff-bfff-ffffffffffff"), std::nullopt);
}

TEST(UuidTest, IdsFromManyThreadsAreUniqueAndEachThreadSeesThemIncrease) {
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) seen[t].push_back(new_uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : seen) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPer});
}

// A forked child inherits the parent's generator state and any random bytes read ahead; ids made
// on both sides afterwards must not repeat each other's random tails.
TEST(UuidTest, ForkedChildDrawsFreshRandomBits) {
  constexpr int kIds = 8;
  (void)new_uuid_v7();  // the parent has read random bytes ahead
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string out;
    for (int i = 0; i < kIds; ++i) out += new_uuid_v7();
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::set<std::string> tails;
  for (int i = 0; i < kIds; ++i) tails.insert(new_uuid_v7().substr(28));
  std::string child;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(child.size(), size_t{36 * kIds});
  for (int i = 0; i < kIds; ++i) {
    EXPECT_EQ(tails.count(child.substr(36 * i + 28, 8)), 0u) << "child id " << child.substr(36 * i, 36);
  }
}

TEST(NewJobTest, FillsTheStartingStateAndKeepsOnlyHasDeps) {
  NewJob r;
  r.queue = "q";
  r.task_name = "t";
  r.payload = {1, 2};
  r.priority = 7;
  r.max_retries = 2;
  r.timeout_ms = 1000;
  r.scheduled_at = 42;
  r.metadata = "{\"a\":1}";
  Job plain = new_job(r);
  EXPECT_EQ(plain.status, JobStatus::Pending);
  EXPECT_FALSE(plain.has_deps);
  EXPECT_EQ(plain.retry_count, 0);
  EXPECT_FALSE(plain.started_at || plain.completed_at || plain.result || plain.error || plain.progress);
  EXPECT_FALSE(plain.cancel_requested);
  EXPECT_EQ(plain.priority, 7);
  EXPECT_EQ(plain.scheduled_at, 42);
  EXPECT_EQ(plain.metadata, r.metadata);
  r.depends_on = {"x"};
  Job waiting = new_job(r);
  EXPECT_TRUE(waiting.has_deps);
  EXPECT_LT(plain.id, waiting.id);
}

TEST(StatusTest, NamesAndCodes) {
  EXPECT_EQ(job_status_document_name(JobStatus::Complete), "Complete");
  EXPECT_EQ(job_status_python_name(JobStatus::Complete), "complete");
  EXPECT_EQ(job_status_from_python_name("completed"), JobStatus::Complete);
  EXPECT_EQ(job_status_from_document_name("pending"), std::nullopt);
  EXPECT_EQ(job_status_from_code(5), JobStatus::Cancelled);
  EXPECT_EQ(job_status_from_code(6), std::nullopt);
}

}  // namespace
}  // namespace korvel::records
