// How a Redis claim walks its queue: only due entries, in calls of bounded size that resume where
// the previous one stopped, starting later claims past the entries they never take, yet never
// hiding a job they can take; and how a completed or cancelled job's many dependents, and the sets
// the maintenance sweeps walk, are read a page at a time. Counts the claim script's calls from the
// server's command statistics and reads the commands sent from the slow log. Runs against
// KORVEL_TEST_REDIS_URL; each test starts from an emptied database.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/claim.h"
#include "core/storage/redis_backend/completion.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/sweeps.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_store_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

// More entries than one claim script call reads.
constexpr int kBacklog = 1200;
// The most commands a test reads back from the slow log.
constexpr int kLoggedCommands = 50000;

class RedisClaimWalkTest : public testing::RedisStoreTest {
 protected:
  static NewJob request(std::string task, int64_t scheduled_at, int32_t priority = 0) {
    NewJob r;
    r.queue = "default";
    r.task_name = std::move(task);
    r.payload = Bytes{'p'};
    r.priority = priority;
    r.scheduled_at = scheduled_at;
    return r;
  }
  // kBacklog jobs of `task` due at `scheduled_at` or 10 ms later, waiting for `dependency` when
  // given; their ids.
  std::vector<std::string> backlog(const std::string& task, int64_t scheduled_at,
                                   std::optional<std::string> ns = std::nullopt,
                                   const std::optional<std::string>& dependency = std::nullopt) {
    std::vector<NewJob> many(kBacklog, request(task, scheduled_at));
    for (size_t i = 0; i < many.size(); ++i) {
      many[i].ns = ns;
      many[i].scheduled_at += static_cast<int64_t>(i % 2) * 10;
      if (dependency) many[i].depends_on = {*dependency};
    }
    auto jobs = storage::enqueue_batch(storage(), many);
    EXPECT_TRUE(jobs.ok());
    std::vector<std::string> ids;
    if (jobs.ok()) {
      for (const Job& j : *jobs) ids.push_back(j.id);
    }
    return ids;
  }
  // A job of queue "elsewhere", Running: a dependency no claim of "default" completes.
  Job running_elsewhere(int64_t now) {
    NewJob r = request("t", now - 1000);
    r.queue = "elsewhere";
    const Job job = enqueue_one(r);
    auto moved = claim_job(backend(), {"elsewhere"}, now, std::nullopt, 1, std::nullopt);
    EXPECT_TRUE(moved.ok() && moved->claimed.size() == 1);
    return job;
  }
  // The claim script calls since the last call of this function.
  int64_t script_calls() {
    const int64_t calls = command_calls("evalsha");
    const int64_t since = calls - calls_;
    calls_ = calls;
    return since;
  }
  std::vector<std::string> claim(const TaskFilter& tasks, int64_t now, uint64_t count = 1,
                                 const std::optional<std::string>& ns = std::nullopt) {
    script_calls();
    auto claimed = claim_job(backend(), {"default"}, now, ns, count, std::nullopt, tasks);
    EXPECT_TRUE(claimed.ok()) << claimed.error().to_string();
    std::vector<std::string> ids;
    if (claimed.ok()) {
      for (const Job& j : claimed->claimed) ids.push_back(j.id);
    }
    return ids;
  }

  // The commands `act` sent, each as its words, from the server's slow log with every command
  // logged.
  template <class Act>
  std::vector<std::vector<std::string>> commands_of(Act&& act) {
    send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("0"));
    send(Command("CONFIG").arg("SET").arg("slowlog-max-len").arg(kLoggedCommands));
    send(Command("SLOWLOG").arg("RESET"));
    act();
    send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("10000"));
    std::vector<std::vector<std::string>> out;
    auto log = raw().query(Command("SLOWLOG").arg("GET").arg(kLoggedCommands));
    send(Command("CONFIG").arg("SET").arg("slowlog-max-len").arg("128"));
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    EXPECT_LT(log->view().size(), static_cast<size_t>(kLoggedCommands)) << "every command was kept";
    for (size_t i = 0; i < log->view().size(); ++i) {
      auto words = log->view()[i][3].text_list();
      EXPECT_TRUE(words.ok());
      if (words.ok()) out.push_back(std::move(*words));
    }
    return out;
  }
  static size_t count_of(const std::vector<std::vector<std::string>>& commands, const std::string& name) {
    return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](const auto& words) {
      return !words.empty() && words[0] == name;
    }));
  }

  int64_t calls_ = 0;
};

// A claim for the other kind behind a backlog it never takes: the walk goes on in further calls
// until it finds the job; the next claim starts past the backlog; a job put back inside the
// backlog's stretch, or before it, is still found.
TEST_F(RedisClaimWalkTest, AWalkPastABacklogGoesOnInCallsAndIsNotRepeated) {
  const int64_t now = clock::now_ms();
  backlog("other", now - 100);
  const Job first = enqueue_one(request("t", now - 50));
  const TaskFilter except = TaskFilter::except({"other"});
  EXPECT_EQ(claim(except, now), std::vector<std::string>{first.id});
  EXPECT_GE(script_calls(), 3);

  const Job second = enqueue_one(request("t", now - 40));
  EXPECT_EQ(claim(except, now), std::vector<std::string>{second.id});
  EXPECT_EQ(script_calls(), 1) << "the next claim starts past the entries it never takes";

  const Job inside = enqueue_one(request("t", now - 95));  // among the backlog's entries
  EXPECT_EQ(claim(except, now), std::vector<std::string>{inside.id});
  const Job early = enqueue_one(request("t", now - 200));  // before the backlog
  EXPECT_EQ(claim(except, now), std::vector<std::string>{early.id});
  EXPECT_TRUE(claim(except, now).empty());
}

// A claim of many jobs pays for each job it takes as well as for what it reads: it takes them in
// several calls of bounded work, in claim order (the jobs due first, then those due 10 ms later,
// each in id order).
TEST_F(RedisClaimWalkTest, AClaimOfManyJobsTakesThemInCallsOfBoundedWork) {
  const int64_t now = clock::now_ms();
  const std::vector<std::string> ids = backlog("t", now - 100);
  std::vector<std::string> order;
  for (size_t i = 0; i < ids.size(); i += 2) order.push_back(ids[i]);
  std::sort(order.begin(), order.end());
  order.resize(60);
  EXPECT_EQ(claim(TaskFilter{}, now, 60), order);
  EXPECT_GE(script_calls(), 4) << "one call took more jobs than its work budget pays for";
}

// Jobs waiting for a dependency are walked past once, then the claims of the next second start
// past them; once their dependency completed they are taken after that second.
TEST_F(RedisClaimWalkTest, AFruitlessWalkIsNotRepeatedForASecond) {
  const int64_t now = clock::now_ms();
  NewJob elsewhere = request("t", now - 1000);
  elsewhere.queue = "elsewhere";
  const Job dependency = enqueue_one(elsewhere);
  std::vector<NewJob> waiting(kBacklog, request("t", now - 100));
  for (NewJob& r : waiting) r.depends_on = {dependency.id};
  ASSERT_TRUE(storage::enqueue_batch(storage(), waiting).ok());
  const Job first = enqueue_one(request("t", now - 50));
  EXPECT_EQ(claim(TaskFilter{}, now), std::vector<std::string>{first.id});
  EXPECT_GE(script_calls(), 3);
  const Job second = enqueue_one(request("t", now - 40));
  EXPECT_EQ(claim(TaskFilter{}, now + 500), std::vector<std::string>{second.id});
  EXPECT_EQ(script_calls(), 1);

  auto moved = claim_job(backend(), {"elsewhere"}, now, std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(moved.ok() && moved->claimed.size() == 1);
  ASSERT_TRUE(wake_dependents(backend(), dependency.id, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(claim(TaskFilter{}, now + 1600, 5).size(), 5u);
}

// A job waiting for many more dependencies than one claim script call reads: its check goes on in
// further calls, each reading a budget's worth of dependencies, and the job is taken once every
// dependency completed, not before; whether the claim walks the queue or reads its chosen tasks'
// jobs.
TEST_F(RedisClaimWalkTest, AJobWithManyDependenciesIsCheckedInCallsOfBoundedWork) {
  for (const TaskFilter& filter : {TaskFilter{}, TaskFilter::only({"t"})}) {
    SCOPED_TRACE(filter.filters() ? "chosen tasks" : "every task");
    send(Command("FLUSHDB"));
    const int64_t now = clock::now_ms();
    std::vector<NewJob> many(kBacklog, request("t", now - 1000));
    for (NewJob& r : many) r.queue = "elsewhere";
    ASSERT_TRUE(storage::enqueue_batch(storage(), many).ok());
    std::vector<CompletedJob> completions;
    std::vector<std::string> dependencies;
    while (completions.size() < many.size()) {
      auto taken = claim_job(backend(), {"elsewhere"}, now, std::nullopt, kBacklog, std::nullopt);
      ASSERT_TRUE(taken.ok() && !taken->claimed.empty());
      for (const Job& j : taken->claimed) {
        completions.push_back(CompletedJob{j.id, j.task_name, std::nullopt, 0, std::nullopt});
        dependencies.push_back(j.id);
      }
    }
    ASSERT_TRUE(complete_job(backend(), completions, std::nullopt).ok());
    const Job running = running_elsewhere(now);
    dependencies.push_back(running.id);
    NewJob r = request("t", now - 100);
    r.depends_on = dependencies;
    const Job waiting = enqueue_one(r);

    EXPECT_TRUE(claim(filter, now).empty()) << "one dependency still runs";
    ASSERT_TRUE(wake_dependents(backend(), running.id, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(claim(filter, now + 1), std::vector<std::string>{waiting.id});
    // A dependency costs 4 of a call's budget of 150.
    EXPECT_GE(script_calls(), kBacklog * 4 / 150) << "one call read more dependencies than its budget";
  }
}

// The server may read an enqueue's pipeline in parts and run a claim and a completion between them:
// a child already in its queue, walked while its parent runs, but not yet among the parent's
// dependents when the parent completes, is not woken by that completion. The next claim must not
// pass it over.
TEST_F(RedisClaimWalkTest, AChildNotYetAmongItsParentsDependentsIsTakenOnceTheParentCompleted) {
  const int64_t now = clock::now_ms();
  const Job parent = running_elsewhere(now);
  NewJob r = request("t", now - 100);
  r.depends_on = {parent.id};
  const Job child = enqueue_one(r);
  // The enqueue as the server ran it but for its last write, the parent's link to the child.
  const std::string link = "korvel:job:" + parent.id + ":dependents";
  send(Command("SREM").arg(link).arg(child.id));
  EXPECT_TRUE(claim(TaskFilter{}, now).empty());
  ASSERT_TRUE(wake_dependents(backend(), parent.id, std::nullopt, std::nullopt).ok());
  send(Command("SADD").arg(link).arg(child.id));
  EXPECT_EQ(claim(TaskFilter{}, now + 1), std::vector<std::string>{child.id});
}

// A job the walk left as not yet due is taken by the next claim once it is due, alone or ahead of
// a backlog waiting for a dependency that the walk passes over in several calls. A score is a
// double: at priority 0 a job due a millisecond after now can share the due range's last score.
TEST_F(RedisClaimWalkTest, AJobLeftAsNotYetDueIsTakenOnceDue) {
  for (const bool ahead_of_backlog : {false, true}) {
    SCOPED_TRACE(ahead_of_backlog ? "ahead of a waiting backlog" : "alone");
    send(Command("FLUSHDB"));
    int64_t now = clock::now_ms();
    now -= now % 4;  // 10^16 + now is then even in the double's last place: now + 1 rounds to it
    ASSERT_EQ(static_cast<double>(pending_score(0, now + 1)), static_cast<double>(pending_score(0, now)));
    const Job soon = enqueue_one(request("t", now + 1));
    if (ahead_of_backlog) {
      const Job dependency = running_elsewhere(now);
      usleep(2000);  // the backlog's ids, and so its entries of the same score, come after the job's
      backlog("t", now, std::nullopt, dependency.id);
    }
    EXPECT_TRUE(claim(TaskFilter{}, now).empty());
    if (ahead_of_backlog) {
      EXPECT_GE(script_calls(), 3);
    }
    EXPECT_EQ(claim(TaskFilter{}, now + 1), std::vector<std::string>{soon.id});
  }
}

// A stretch a claim remembered (jobs it never takes, or jobs waiting for a dependency) loses one
// entry (cancelled, or taken by a claim of another filter or namespace) and gains a job it can
// take, so it holds as many entries as before: the next claim, within the time the stretch is
// remembered, takes the job, whether it was enqueued or put back there; the claims after it start
// past the stretch again, a job enqueued behind it leaving it as it is.
TEST_F(RedisClaimWalkTest, AJobEnteringARememberedStretchAsAnotherLeavesIsTaken) {
  enum class Stretch { OtherTask, OtherNamespace, Waiting };
  // The server may have lost its scripts (restarted, flushed) just before the entry is written.
  enum class Entry { Enqueued, EnqueuedInABatch, PutBack, PutBackAfterAScriptFlush };
  enum class Leave { Cancelled, TakenByAnotherClaim };
  for (const Stretch stretch : {Stretch::OtherTask, Stretch::OtherNamespace, Stretch::Waiting}) {
    for (const Entry entry : {Entry::Enqueued, Entry::EnqueuedInABatch, Entry::PutBack, Entry::PutBackAfterAScriptFlush}) {
      for (const Leave leave : {Leave::Cancelled, Leave::TakenByAnotherClaim}) {
        if (stretch == Stretch::Waiting && leave == Leave::TakenByAnotherClaim) continue;  // none can take them
        SCOPED_TRACE(::testing::Message() << "stretch " << static_cast<int>(stretch) << ", entry " << static_cast<int>(entry)
                                          << ", leave " << static_cast<int>(leave));
        send(Command("FLUSHDB"));
        const int64_t now = clock::now_ms();
        const TaskFilter filter = stretch == Stretch::OtherTask ? TaskFilter::except({"other"}) : TaskFilter{};
        const Job early = enqueue_one(request("t", now - 300));
        EXPECT_EQ(claim(filter, now), std::vector<std::string>{early.id});
        std::vector<std::string> stretch_ids;
        if (stretch == Stretch::OtherTask) stretch_ids = backlog("other", now - 100);
        if (stretch == Stretch::OtherNamespace) stretch_ids = backlog("t", now - 100, "tenant");
        if (stretch == Stretch::Waiting) stretch_ids = backlog("t", now - 100, std::nullopt, running_elsewhere(now).id);
        const Job first = enqueue_one(request("t", now - 50));
        EXPECT_EQ(claim(filter, now), std::vector<std::string>{first.id});
        EXPECT_GE(script_calls(), 3);

        const std::optional<std::string> stretch_ns =
            stretch == Stretch::OtherNamespace ? std::optional<std::string>("tenant") : std::nullopt;
        if (leave == Leave::Cancelled) {
          ASSERT_TRUE(cancel_job(backend(), stretch_ids.front(), stretch_ns).ok());
        } else {
          const TaskFilter others = stretch == Stretch::OtherTask ? TaskFilter::only({"other"}) : TaskFilter{};
          auto taken = claim_job(backend(), {"default"}, now, stretch_ns, 1, std::nullopt, others);
          ASSERT_TRUE(taken.ok());
          ASSERT_EQ(taken->claimed.size(), 1u);
          EXPECT_EQ(taken->claimed.front().id, stretch_ids.front());
        }
        std::string entered = early.id;
        if (entry == Entry::Enqueued) entered = enqueue_one(request("t", now - 95)).id;
        if (entry == Entry::EnqueuedInABatch) {
          auto batch = storage::enqueue_batch(storage(), {request("t", now + 60000), request("t", now - 95)});
          ASSERT_TRUE(batch.ok());
          entered = (*batch)[1].id;
        }
        if (entry == Entry::PutBackAfterAScriptFlush) send(Command("SCRIPT").arg("FLUSH"));
        if (entry == Entry::PutBack || entry == Entry::PutBackAfterAScriptFlush) {
          ASSERT_TRUE(requeue_job(backend(), early.id, now - 95).ok());
        }
        const Job last = enqueue_one(request("t", now - 40));
        EXPECT_EQ(claim(filter, now + 500, 2), (std::vector<std::string>{entered, last.id}));

        const Job tail = enqueue_one(request("t", now - 30));
        EXPECT_EQ(claim(filter, now + 500), std::vector<std::string>{tail.id});
        EXPECT_EQ(script_calls(), 1) << "the claim after it starts past the stretch again";
      }
    }
  }
}

// Claims of the other kind take jobs out of a stretch a claim remembered, and nothing enters it:
// the claims after them still start past it, in the band they took from and in the others.
TEST_F(RedisClaimWalkTest, AStretchTheOtherKindTakesJobsFromIsStillStartedPast) {
  for (const int32_t priorities : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << priorities << " priorities");
    send(Command("FLUSHDB"));
    const int64_t now = clock::now_ms();
    std::vector<NewJob> others;
    for (int i = 0; i < kBacklog; ++i) others.push_back(request("other", now - 100, i % priorities));
    ASSERT_TRUE(storage::enqueue_batch(storage(), others).ok());
    const TaskFilter except = TaskFilter::except({"other"});
    const Job first = enqueue_one(request("t", now - 50));
    EXPECT_EQ(claim(except, now), std::vector<std::string>{first.id});
    EXPECT_GE(script_calls(), 3);
    auto taken = claim_job(backend(), {"default"}, now, std::nullopt, 3, std::nullopt, TaskFilter::only({"other"}));
    ASSERT_TRUE(taken.ok());
    ASSERT_EQ(taken->claimed.size(), 3u);
    const Job second = enqueue_one(request("t", now - 40));
    EXPECT_EQ(claim(except, now), std::vector<std::string>{second.id});
    EXPECT_EQ(script_calls(), 1);
  }
}

// What an enqueue sends, from the server's command statistics: the writes of each job and one wake
// per due time, nothing more, whether the jobs lie behind the walk mark of their band or at or
// below it (a claim sees those by the count of its remembered stretch).
TEST_F(RedisClaimWalkTest, AnEnqueueSendsOnlyItsWrites) {
  const int64_t now = clock::now_ms();
  const auto stats = [&] {
    std::map<std::string, int64_t> calls;
    auto r = raw().query(Command("INFO").arg("commandstats"));
    EXPECT_TRUE(r.ok());
    const std::string info = r.ok() ? std::string(*r->view().text()) : "";
    for (size_t at = info.find("cmdstat_"); at != std::string::npos; at = info.find("cmdstat_", at + 1)) {
      const size_t colon = info.find(':', at);
      const size_t count = info.find("calls=", colon);
      const std::string name = info.substr(at + 8, colon - at - 8);
      if (name != "info" && name != "config|resetstat") calls[name] = std::stoll(info.substr(count + 6));
    }
    return calls;
  };
  struct Case {
    const char* name;
    int jobs;
    int64_t due;  // of the jobs; the band's mark is `now`
  };
  for (const Case& c : {Case{"single", 1, now + 10}, Case{"batch", 50, now + 10}, Case{"single below the mark", 1, now - 10},
                        Case{"batch below the mark", 50, now - 10}}) {
    SCOPED_TRACE(c.name);
    // A mark in the jobs' band at `now`, as a walk of a backlog due then leaves it.
    send(Command("HSET").arg("korvel:queue:default:pending:walks").arg("1000").arg(std::to_string(pending_score(0, now))));
    std::vector<NewJob> jobs(static_cast<size_t>(c.jobs), request("t", c.due));
    send(Command("CONFIG").arg("RESETSTAT"));
    if (c.jobs == 1) {
      enqueue_one(jobs.front());
    } else {
      ASSERT_TRUE(storage::enqueue_batch(storage(), jobs).ok());
    }
    const int64_t n = c.jobs;
    EXPECT_EQ(stats(), (std::map<std::string, int64_t>{{"set", n}, {"sadd", 4 * n}, {"zadd", 2 * n}, {"publish", 1}}));
  }
}

// A dependency completed by another process: the claims of this one take its dependents at once,
// though they remember the stretch where the dependents waited.
TEST_F(RedisClaimWalkTest, DependentsOfAJobAnotherProcessCompletedAreTakenAtOnce) {
  const int64_t now = clock::now_ms();
  const Job dependency = running_elsewhere(now);
  backlog("t", now - 100, std::nullopt, dependency.id);
  const Job first = enqueue_one(request("t", now - 50));
  EXPECT_EQ(claim(TaskFilter{}, now), std::vector<std::string>{first.id});
  EXPECT_TRUE(claim(TaskFilter{}, now + 100).empty());
  EXPECT_EQ(script_calls(), 1);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = storage::open_redis(*testing::redis_url_for_tests());
    const bool done = other.ok() && wake_dependents(std::get<storage::RedisBackend>(other->backend), dependency.id,
                                                    std::nullopt, std::nullopt)
                                        .ok();
    _exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(claim(TaskFilter{}, now + 200, 5).size(), 5u);
}

// A completed job's dependents are read for their wake a page at a time (their ids and their
// documents), so no read of the completion holds the server for all of them; the dependents are
// still taken at once.
TEST_F(RedisClaimWalkTest, ManyDependentsAreReadForTheirWakeAPageAtATime) {
  const int64_t now = clock::now_ms();
  const Job dependency = running_elsewhere(now);
  backlog("t", now - 100, std::nullopt, dependency.id);
  EXPECT_TRUE(claim(TaskFilter{}, now).empty());
  Status woken;
  const auto commands =
      commands_of([&] { woken = wake_dependents(backend(), dependency.id, std::nullopt, std::nullopt); });
  ASSERT_TRUE(woken.ok()) << woken.error().to_string();
  size_t reads = 0, largest = 0;
  for (const std::vector<std::string>& words : commands) {
    if (words.empty() || words[0] != "MGET") continue;
    // The server shows 32 arguments at most, the last then saying how many more there were.
    size_t keys = words.size() - 1;
    if (unsigned more = 0; std::sscanf(words.back().c_str(), "... (%u more arguments)", &more) == 1) {
      keys += more - 1;
    }
    ++reads;
    largest = std::max(largest, keys);
  }
  const size_t whole_sets = count_of(commands, "SMEMBERS");
  EXPECT_GE(reads, 3u) << "the 1,200 dependents are read in pages";
  EXPECT_LE(largest, 500u);
  EXPECT_EQ(whole_sets, 0u) << "the dependents set is scanned, not read whole";
  EXPECT_EQ(claim(TaskFilter{}, now + 100, 5).size(), 5u);
}

// Cancelling a job ends its many pending dependents, reading its dependents set a page at a time.
TEST_F(RedisClaimWalkTest, ACancelledJobsManyDependentsAreReadAPageAtATime) {
  const int64_t now = clock::now_ms();
  const Job dependency = enqueue_one(request("t", now + 3600000));
  const std::vector<std::string> dependents = backlog("t", now - 100, std::nullopt, dependency.id);
  Result<CancelOutcome> cancelled = CancelOutcome{};
  const auto commands = commands_of([&] { cancelled = cancel_job(backend(), dependency.id, std::nullopt); });
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().to_string();
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(cancelled->dependents.size(), dependents.size()) << "every dependent is ended";
  EXPECT_EQ(count_of(commands, "SMEMBERS"), 0u) << "the dependents set is scanned, not read whole";
  EXPECT_GE(count_of(commands, "SSCAN"), 3u) << "the 1,200 dependents are read in pages";
  EXPECT_TRUE(claim(TaskFilter{}, now + 100, 5).empty());
}

// Claims read only due entries: not-yet-due jobs of every band cost one lookup per band, and a job
// due before 1970 is due.
TEST_F(RedisClaimWalkTest, OnlyDueEntriesAreReadInEveryBand) {
  const int64_t now = clock::now_ms();
  backlog("t", now + 3600000);
  std::vector<NewJob> later(kBacklog, request("t", now + 60000, 900));
  ASSERT_TRUE(storage::enqueue_batch(storage(), later).ok());
  EXPECT_TRUE(claim(TaskFilter{}, now).empty());
  EXPECT_EQ(script_calls(), 1);
  const Job old = enqueue_one(request("t", -5, 500));
  const Job due = enqueue_one(request("t", now - 1));
  EXPECT_EQ(claim(TaskFilter{}, now, 5), (std::vector<std::string>{old.id, due.id}));
  EXPECT_EQ(script_calls(), 1);
}

// A claim of chosen tasks starts from their own jobs: one call whatever waits ahead of them, in
// score order, due jobs only.
TEST_F(RedisClaimWalkTest, AClaimOfChosenTasksStartsFromTheirJobs) {
  const int64_t now = clock::now_ms();
  backlog("sync", now - 100);
  const Job low = enqueue_one(request("a", now - 10));
  const Job high = enqueue_one(request("b", now, 800));
  enqueue_one(request("a", now + 60000, 900));
  EXPECT_EQ(claim(TaskFilter::only({"a", "b"}), now, 5), (std::vector<std::string>{high.id, low.id}));
  EXPECT_EQ(script_calls(), 1);
}

// Another namespace's backlog is walked past like another task's.
TEST_F(RedisClaimWalkTest, AnotherNamespacesBacklogIsWalkedPastOnce) {
  const int64_t now = clock::now_ms();
  backlog("t", now - 100, "tenant");
  const Job mine = enqueue_one(request("t", now - 50));
  EXPECT_EQ(claim(TaskFilter{}, now), std::vector<std::string>{mine.id});
  const Job next = enqueue_one(request("t", now - 40));
  EXPECT_EQ(claim(TaskFilter{}, now), std::vector<std::string>{next.id});
  EXPECT_EQ(script_calls(), 1);
}

// The claim script's arguments: the work budget of a call in the old scan window's place, the
// band starts after the task names, then the dependency check to resume.
TEST_F(RedisClaimWalkTest, TheClaimScriptArgumentsAreRecorded) {
  send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("0"));
  send(Command("SLOWLOG").arg("RESET"));
  auto claimed = claim_job(backend(), {"default"}, 1234, std::nullopt, 2, std::nullopt, TaskFilter::only({"a"}));
  send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("10000"));
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  auto log = raw().query(Command("SLOWLOG").arg("GET").arg("10"));
  ASSERT_TRUE(log.ok());
  std::vector<std::string> args;
  for (size_t i = 0; i < log->view().size(); ++i) {
    auto words = log->view()[i][3].text_list();
    ASSERT_TRUE(words.ok());
    if (!words->empty() && (*words)[0] == "EVALSHA") args = *words;
  }
  ASSERT_GT(args.size(), 2u);
  args.erase(args.begin(), args.begin() + 2);  // EVALSHA and the script's digest
  EXPECT_EQ(args, (std::vector<std::string>{"4", "korvel:queue:default:pending", "korvel:jobs:status:0",
                                            "korvel:jobs:status:1", "korvel:jobs:expiry", "korvel:job:", "korvel:archived:",
                                            "korvel:jobs:debounce:", "Pending", "Running", "Complete", "1234", "0", "",
                                            "2", "150", "", "korvel:exec_claim:", "korvel:exec_claims:by_time",
                                            "only", "korvel:jobs:by_task:", "1", "a", "", "0", "", "", "0"}));
}

// The maintenance sweeps read a set of any size a page at a time: the expiry sweep over every
// pending job of a store written before the expiry index (which it enters into the index once), the revocation and the purge over a task's or a queue's, the listings of running
// jobs over every running one. Not one command reads a whole set, and each sweep still finds all
// it should. A bulk cancel reads a page's documents before it scans the next page, so it holds one
// page of the set, not all of it (a million pending jobs are hundreds of megabytes of ids).
TEST_F(RedisClaimWalkTest, TheSweepsReadTheirSetsAPageAtATime) {
  const int64_t now = clock::now_ms();
  const int64_t later = now + 3'600'000;  // when the jobs are due, and claimed in the listings' cases
  struct Case {
    const char* name;
    const char* set;
    std::function<Result<uint64_t>()> sweep;
    uint64_t found;
    bool page_by_page = false;
  };
  const Case cases[] = {
      {"expiry", "korvel:jobs:status:0", [&] { return expire_pending_jobs(backend(), now); }, kBacklog / 4, true},
      {"revocation", "korvel:jobs:by_task:t", [&] { return revoke_task(backend(), "t"); }, kBacklog, true},
      {"purge", "korvel:jobs:by_queue:default", [&] { return purge_queue(backend(), "default"); }, kBacklog, true},
      {"orphans", "korvel:jobs:status:1",
       [&]() -> Result<uint64_t> {
         KORVEL_ASSIGN_OR_RETURN(auto listed, list_orphaned_jobs(backend(), {"someone-else"}, std::nullopt));
         return listed.size();
       },
       kBacklog},
      {"overdue", "korvel:jobs:status:1",
       [&]() -> Result<uint64_t> {
         KORVEL_ASSIGN_OR_RETURN(auto listed, list_settle_markers(backend(), later + 10'000, std::nullopt));
         return listed.size();
       },
       kBacklog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(Command("FLUSHDB"));
    const bool running = std::string_view(c.set).ends_with(":1");
    std::vector<NewJob> many(kBacklog, request("t", later));
    for (size_t i = 0; i < many.size(); ++i) {
      many[i].timeout_ms = 1000;
      if (!running && i % 4 == 0) many[i].expires_at = now - 1;
    }
    ASSERT_TRUE(storage::enqueue_batch(storage(), many).ok());
    for (size_t taken = 0; running && taken < many.size();) {
      auto claimed = claim_job(backend(), {"default"}, later, std::nullopt, kBacklog, "owner");
      ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
      ASSERT_FALSE(claimed->claimed.empty());
      taken += claimed->claimed.size();
    }
    Result<uint64_t> found = 0u;
    const auto commands = commands_of([&] { found = c.sweep(); });
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(*found, c.found);
    int pages = 0;
    bool read_since_scan = true;
    for (const auto& words : commands) {
      if (!words.empty() && words[0] == "MGET") read_since_scan = true;
      if (words.size() < 2 || words[1] != c.set) continue;
      EXPECT_NE(words[0], "SMEMBERS");
      if (words[0] != "SSCAN") continue;
      ++pages;
      if (c.page_by_page) {
        EXPECT_TRUE(read_since_scan) << "page " << pages << " was scanned before the last one was read";
      }
      read_since_scan = false;
    }
    EXPECT_GE(pages, kBacklog / 500);
  }
}

// The expiry sweep reads the expiry index up to now, not the Pending set: behind thousands of
// pending jobs without an expiry (and one whose expiry is still ahead) it reads only the due jobs,
// whichever enqueue stored them, and ends each as expired.
TEST_F(RedisClaimWalkTest, TheExpirySweepReadsOnlyTheDueJobs) {
  const int64_t now = clock::now_ms();
  ASSERT_TRUE(expire_pending_jobs(backend(), now).ok());  // the index of the empty store is complete
  ASSERT_TRUE(storage::enqueue_batch(storage(), std::vector<NewJob>(2 * kBacklog, request("t", now + 60'000))).ok());
  auto expiring = [&](const std::string& key, int64_t expires_at) {
    NewJob r = request("t", now - 1000);
    r.expires_at = expires_at;
    if (!key.empty()) r.unique_key = key;
    return r;
  };
  std::vector<std::string> due;
  auto keep = [&](const auto& jobs) {
    ASSERT_TRUE(jobs.ok()) << jobs.error().to_string();
    for (const auto& j : *jobs) {
      if constexpr (std::is_same_v<std::decay_t<decltype(j)>, Job>) {
        due.push_back(j.id);
      } else {
        due.push_back(j.job.id);
      }
    }
  };
  keep(storage::enqueue(storage(), {expiring("", now - 1)}));
  keep(storage::enqueue_batch(storage(), {expiring("", now - 1), expiring("", now - 5)}));
  keep(storage::enqueue_unique(storage(), {expiring("one", now - 1)}));
  keep(storage::enqueue_unique_batch(storage(), {expiring("two", now - 1), expiring("three", now - 2)}));
  NewJob debounced = expiring("", now - 1);
  debounced.debounce_key = "burst";
  keep(storage::enqueue_debounced(storage(), records::DebounceWindow{std::nullopt, 1000, 1000, false}, {debounced}));
  auto ahead = storage::enqueue(storage(), {expiring("", now + 60'000)});
  ASSERT_TRUE(ahead.ok());

  Result<uint64_t> found = 0u;
  const auto commands = commands_of([&] { found = expire_pending_jobs(backend(), now); });
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(*found, due.size());
  size_t documents = 0;
  for (const auto& words : commands) {
    if (words.size() > 1 && words[1] == "korvel:jobs:status:0" && (words[0] == "SSCAN" || words[0] == "SMEMBERS")) {
      ADD_FAILURE() << words[0] << " of the Pending set";
    }
    if (!words.empty() && (words[0] == "MGET" || words[0] == "GET")) documents += words.size() - 1;
  }
  EXPECT_LE(documents, 4 * due.size()) << "documents read";
  for (const std::string& id : due) {
    auto job = storage::get_job(storage(), id, std::nullopt);
    ASSERT_TRUE(job.ok() && job->has_value()) << id;
    EXPECT_EQ((*job)->status, JobStatus::Cancelled) << id;
    EXPECT_EQ((*job)->error, "expired") << id;
  }
  auto still = storage::get_job(storage(), ahead->front().id, std::nullopt);
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->status, JobStatus::Pending);
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:jobs:expiry")), 1);
}

// The expiry index holds a job with an expiry exactly while it is Pending: a claim takes its entry
// out, a put-back enters it again, a cancel takes it out; a job without an expiry never has one. A
// store written before the index (no entries, no mark) is entered into it by the first sweep, which
// expires its due jobs; an entry whose job left Pending meanwhile is dropped by the sweep.
TEST_F(RedisClaimWalkTest, TheExpiryIndexFollowsThePendingJobsWithAnExpiry) {
  const int64_t now = clock::now_ms();
  auto score_of = [&](const std::string& id) -> std::optional<std::string> {
    auto r = raw().query(Command("ZSCORE").arg("korvel:jobs:expiry").arg(id));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return std::nullopt;
    auto text = r->view().optional_bytes();
    return text.ok() ? *text : std::nullopt;
  };
  NewJob with = request("t", now - 1000);
  with.expires_at = now + 60'000;
  const Job expiring = enqueue_one(with);
  const Job plain = enqueue_one(request("t", now - 1000));
  EXPECT_EQ(score_of(expiring.id), std::to_string(now + 60'000));
  EXPECT_EQ(score_of(plain.id), std::nullopt);

  auto claimed = claim_job(backend(), {"default"}, now, std::nullopt, 2, std::nullopt);
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  ASSERT_EQ(claimed->claimed.size(), 2u);
  EXPECT_EQ(score_of(expiring.id), std::nullopt) << "claimed";
  ASSERT_TRUE(*storage::requeue_job(storage(), expiring.id, now - 500));
  ASSERT_TRUE(*storage::requeue_job(storage(), plain.id, now - 500));
  EXPECT_EQ(score_of(expiring.id), std::to_string(now + 60'000)) << "put back";
  EXPECT_EQ(score_of(plain.id), std::nullopt);
  ASSERT_TRUE(storage::cancel_job(storage(), expiring.id, std::nullopt).ok());
  EXPECT_EQ(score_of(expiring.id), std::nullopt) << "cancelled";

  // A store from before the index: a due job and a job that is no longer Pending, neither entered;
  // a stale entry of a job gone Running.
  NewJob old_due = request("t", now + 60'000);
  old_due.expires_at = now - 1;
  const Job before = enqueue_one(old_due);
  NewJob gone_running = request("t", now - 1000);
  gone_running.expires_at = now - 1;
  gone_running.queue = "elsewhere";
  const Job stale = enqueue_one(gone_running);
  send(Command("SMOVE").arg("korvel:jobs:status:0").arg("korvel:jobs:status:1").arg(stale.id));
  send(Command("DEL").arg("korvel:jobs:expiry:complete"));
  send(Command("ZREM").arg("korvel:jobs:expiry").arg(before.id));
  auto running = storage::get_job(storage(), stale.id, std::nullopt);
  ASSERT_TRUE(running.ok() && running->has_value());
  Job moved = **running;
  moved.status = JobStatus::Running;
  send(Command("SET").arg("korvel:job:" + stale.id).arg(moved.write_json()));

  auto expired = expire_pending_jobs(backend(), now);
  ASSERT_TRUE(expired.ok()) << expired.error().to_string();
  EXPECT_EQ(*expired, 1u);
  auto ended = storage::get_job(storage(), before.id, std::nullopt);
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->status, JobStatus::Cancelled);
  EXPECT_TRUE(exists("korvel:jobs:expiry:complete"));
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:jobs:expiry")), 0) << "the stale entry is dropped";
}

}  // namespace
}  // namespace korvel::storage::redis_backend
