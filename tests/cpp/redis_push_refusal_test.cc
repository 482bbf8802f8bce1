// A Redis user without channel rights: the push listener's SUBSCRIBE is refused and retried, and
// the scheduler loop keeps polling meanwhile. Runs against KORVEL_TEST_REDIS_URL.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/redis/command.h"
#include "core/scheduler/loop.h"
#include "core/scheduler/state.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_test_support.h"

namespace korvel::scheduler {
namespace {

using redis::Command;

// How many times the server refused `user` a channel (its ACL log entries for channels).
int64_t channel_refusals(redis::Connection& admin, const std::string& user) {
  auto log = admin.query(Command{"ACL", "LOG"});
  if (!log.ok()) return -1;
  int64_t count = 0;
  redis::ReplyView entries = log->view();
  for (size_t i = 0; i < entries.size(); ++i) {
    redis::ReplyView entry = entries[i];
    bool mine = false;
    bool channel = false;
    int64_t n = 0;
    for (size_t f = 0; f + 1 < entry.size(); f += 2) {
      const std::string_view field = entry[f].raw_text();
      if (field == "username") mine = entry[f + 1].raw_text() == user;
      if (field == "reason") channel = entry[f + 1].raw_text() == "channel";
      if (field == "count") {
        auto c = entry[f + 1].integer();
        n = c.ok() ? *c : 0;
      }
    }
    if (mine && channel) count += n;
  }
  return count;
}

TEST(RedisPushRefusalTest, ARefusedSubscribeIsRetriedWhileTheLoopPolls) {
  KORVEL_REQUIRE_REDIS();
  redis::Connection admin = redis::testing::redis_test_connection();
  const std::string user = "korvel-test-nochannels-" + std::to_string(::getpid());
  ASSERT_TRUE(admin.query(Command{"ACL", "SETUSER"}.arg(user).arg("reset").arg("on").arg(">pw").arg("~*")
                              .arg("resetchannels").arg("+@all")).ok());
  redis::ConnectSettings settings = redis::testing::redis_test_settings();
  auto opened = storage::open_redis("redis://" + user + ":pw@" + settings.host + ":" + std::to_string(settings.port) +
                                    "/" + std::to_string(settings.db));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();

  auto state = scheduler_new(std::move(opened).value(), {"default"}, {}, std::nullopt);
  set_up_push(std::nullopt, *state);  // push by default on Redis: the listener starts
  std::atomic<int> polls{0};
  LoopSteps steps{[&](SchedulerState&, JobSender&) {
                    polls.fetch_add(1);
                    return false;
                  },
                  [](SchedulerState&) { return false; }};
  auto [tx, rx] = make_job_channel(2);
  std::thread loop([&, tx = std::move(tx)]() mutable { scheduler_run_loop(state, std::move(tx), steps); });

  // The listener retries after 0.5 s, then 1 s: two refusals. The loop polls at least every 2 s
  // all along.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (channel_refusals(admin, user) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int polls_at_second_refusal = polls.load();
  while (polls.load() < polls_at_second_refusal + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state->shutdown_notify.notify_one();
  loop.join();
  EXPECT_GE(channel_refusals(admin, user), 2);
  EXPECT_GT(polls.load(), polls_at_second_refusal);
  ASSERT_TRUE(admin.query(Command{"ACL", "DELUSER"}.arg(user)).ok());
}

}  // namespace
}  // namespace korvel::scheduler
