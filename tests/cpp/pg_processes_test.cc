// PostgreSQL under several processes at once: claimers that must never share a job, and unique and
// debounced enqueues of the same keys. Each child process opens its own handle on the test's
// schema, waits on a pipe so that all start together, writes what it got to its own pipe and
// exits with 0 on success.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/records/debounce.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

using testing::Backend;
using testing::request;

constexpr int kQueueJobs = 5000;

// One child: `role` runs on its own handle once the parent writes to `go`; its lines go to `out`.
struct Child {
  pid_t pid = -1;
  int go = -1;
  int out = -1;
};

class PgProcesses : public ::testing::Test, public testing::StorageFixture {
 protected:
  void SetUp() override { open_backend(Backend::Postgres); }

  // Forks a child that runs `role(storage)` and writes the lines it returns; a failed role exits 1.
  template <class Role>
  Child spawn(Role role) {
    int go[2];
    int out[2];
    EXPECT_EQ(pipe(go), 0);
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(out[0]);
      int code = 0;
      {
        auto s = open_postgres(*testing::pg_test_url(), pg_schema(), testing::quick_pg_settings(2), false);
        char byte = 0;
        if (!s.ok() || read(go[0], &byte, 1) != 1) _exit(2);
        Result<std::string> lines = role(*s);
        if (!lines.ok()) {
          const std::string e = lines.error().to_string() + "\n";
          (void)!write(out[1], e.data(), e.size());
          code = 1;
        } else if (write(out[1], lines->data(), lines->size()) != static_cast<ssize_t>(lines->size())) {
          code = 3;
        }
      }
      _exit(code);
    }
    close(go[0]);
    close(out[1]);
    return Child{pid, go[1], out[0]};
  }

  // Starts every child, then collects their lines; fails the test for a child that failed.
  std::vector<std::vector<std::string>> run(std::vector<Child> children) {
    for (Child& c : children) EXPECT_EQ(write(c.go, "g", 1), 1);
    std::vector<std::vector<std::string>> out;
    for (Child& c : children) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      close(c.out);
      close(c.go);
      int status = 0;
      EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      out.push_back(std::move(lines));
    }
    return out;
  }
};

// Claims and completes until the queue is empty; the ids it claimed, one per line.
Result<std::string> claim_until_empty(const Storage& s) {
  std::string ids;
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(ClaimedJobs got, claim_job(s, {"default"}, clock::now_ms(), std::nullopt, 16, {}));
    if (got.claimed.empty()) return ids;
    std::vector<CompletedJob> done;
    for (const Job& j : got.claimed) {
      ids += j.id + "\n";
      done.push_back(CompletedJob{j.id, j.task_name, std::nullopt, 0});
    }
    KORVEL_TRY(complete_job(s, done, std::nullopt));
  }
}

TEST_F(PgProcesses, TwoClaimersTakeEveryJobOnceAndNeverTheSame) {
  for (int start = 0; start < kQueueJobs; start += 500) {
    std::vector<NewJob> batch;
    for (int i = 0; i < 500; ++i) batch.push_back(request(std::nullopt, 1000));
    auto stored = enqueue_batch(storage(), std::move(batch));
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  }
  auto lines = run({spawn(claim_until_empty), spawn(claim_until_empty)});
  std::multiset<std::string> claimed;
  for (const auto& child : lines) claimed.insert(child.begin(), child.end());
  std::set<std::string> distinct(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kQueueJobs)) << "a job was claimed twice or not at all";
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kQueueJobs));
  EXPECT_FALSE(lines[0].empty() || lines[1].empty()) << "one claimer took everything";
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"), kQueueJobs);
}

constexpr int kKeys = 20;
constexpr int kBurst = 10;
const records::DebounceWindow kWindow{std::nullopt, 60000, 90000, false};

// Enqueues the unique keys, then the debounce burst; "u <key> <id>" and "d <id>" lines.
Result<std::string> unique_and_burst(const Storage& s) {
  std::string lines;
  for (int k = 0; k < kKeys; ++k) {
    NewJob r = request();
    r.unique_key = "key-" + std::to_string(k);
    KORVEL_ASSIGN_OR_RETURN(std::vector<UniqueOutcome> got, enqueue_unique(s, {r}));
    lines += "u " + std::to_string(k) + " " + got.front().job.id + "\n";
  }
  for (int i = 0; i < kBurst; ++i) {
    NewJob r = request();
    r.debounce_key = "burst";
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> got, enqueue_debounced(s, kWindow, {r}));
    lines += "d " + got.front().id + "\n";
  }
  return lines;
}

TEST_F(PgProcesses, FourEnqueuersShareUniqueKeysAndOneDebounceWindow) {
  auto lines = run({spawn(unique_and_burst), spawn(unique_and_burst), spawn(unique_and_burst),
                    spawn(unique_and_burst)});
  std::map<std::string, std::set<std::string>> by_key;
  std::set<std::string> debounced;
  for (const auto& child : lines) {
    for (const std::string& line : child) {
      std::istringstream in(line);
      std::string kind, a, b;
      in >> kind >> a >> b;
      if (kind == "u") by_key[a].insert(b);
      if (kind == "d") debounced.insert(a);
    }
  }
  ASSERT_EQ(by_key.size(), static_cast<size_t>(kKeys));
  for (const auto& [key, ids] : by_key) EXPECT_EQ(ids.size(), 1u) << "key " << key << " got several jobs";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE unique_key IS NOT NULL"), kKeys);
  EXPECT_EQ(debounced.size(), 1u) << "the burst opened several windows";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE debounce_key = 'burst'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE debounce_key = 'burst' AND scheduled_at <= created_at + 90000"),
            1)
      << "the window slid past its maximum wait";
}

}  // namespace
}  // namespace korvel::storage
