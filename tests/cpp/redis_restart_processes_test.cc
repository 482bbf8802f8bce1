// A redis-server of the test's own (scripts/redis_server.sh on a port of its own) killed and
// started again under a pool, a push listener and an event stream sink: neither the pool nor the
// sink uses a connection the old server closed, so the first call and the first batch after the
// restart succeed, and the listener reconnects and wakes again.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/events/redis_stream_sink.h"
#include "core/redis/pool.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "tests/cpp/free_port.h"
#include "tests/cpp/redis_test_support.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

class OwnRedisServer {
 public:
  OwnRedisServer() {
    const std::filesystem::path root(KORVEL_SOURCE_DIR);
    script_ = (root / "scripts" / "redis_server.sh").string();
    port_ = korvel::testing::free_loopback_port();
    dir_ = "/tmp/korvel-redis-restart-" + std::to_string(::getpid());
    started_ = run("start");
  }
  ~OwnRedisServer() { (void)run("stop"); }
  bool started() const { return started_; }
  bool run(const std::string& verb) const {
    const std::string cmd = "KORVEL_REDIS_PORT=" + std::to_string(port_) + " KORVEL_REDIS_DIR=" + dir_ + " bash " +
                            script_ + " " + verb + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  redis::ConnectSettings settings() const {
    redis::ConnectSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<uint16_t>(port_);
    return s;
  }

 private:
  std::string script_;
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
};

TEST(RedisRestartProcessesTest, PoolAndListenerComeBackAfterTheServerRestarts) {
  OwnRedisServer server;
  if (!server.started()) {
    // CI starts every server it tests against: there a server that does not start is a failure.
    if (std::getenv("CI") != nullptr) FAIL() << "could not start a redis-server of the test's own";
    GTEST_SKIP() << "could not start a redis-server of the test's own";
  }
  redis::Store store{"korvel:", redis::Pool::make(server.settings(), redis::kPooledTimeouts),
                     std::make_shared<std::atomic<bool>>(false)};

  redis::testing::WakeRecorder wakes;
  Listener listener(store, notify_channels(store, std::nullopt, {"q"}), wakes.offer());
  listener.start();
  ASSERT_TRUE(wakes.wait_for(1));
  {
    auto c = store.pool->get();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->query(Command("SET").arg("korvel:k").arg("v")).ok());
  }
  const std::string url = "redis://127.0.0.1:" + std::to_string(server.settings().port);
  ::setenv("KORVEL_TEST_RESTART_STREAM_URL", url.c_str(), 1);
  events::RedisSinkConfig sink_config;
  sink_config.name = "r";
  sink_config.url_env = "KORVEL_TEST_RESTART_STREAM_URL";
  sink_config.stream = "korvel:events";
  sink_config.max_len = 1000;
  auto built = events::redis_stream::build_sink(sink_config, "/korvel");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<events::EventSink>>(built));
  events::EventSink& sink = *std::get<std::unique_ptr<events::EventSink>>(built);
  const std::vector<events::SharedEvent> batch = {std::make_shared<const events::JobEvent>(
      events::new_job_event(events::EventKind::Completed, "j", std::nullopt, "q", "t"))};
  ASSERT_EQ(sink.deliver(batch).kind, events::DeliveryOutcome::Kind::Delivered);

  ASSERT_TRUE(server.run("restart"));
  const events::DeliveryOutcome after = sink.deliver(batch);
  EXPECT_EQ(after.kind, events::DeliveryOutcome::Kind::Delivered) << after.message;
  {
    // The idle connection died with the old server and is not handed out: the first call after the
    // restart goes over a fresh connection. The append-only file kept the data.
    ASSERT_EQ(store.pool->idle_count(), 1u);
    auto c = store.pool->get();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(store.pool->idle_count(), 0u);
    auto got = (*c)->query(Command("GET").arg("korvel:k"));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got->view().optional_text(), "v");
  }

  ASSERT_TRUE(wakes.wait_for(2));  // resubscribed: a wake without a time
  EXPECT_EQ(wakes.at(1), std::nullopt);
  {
    auto c = store.pool->get();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->query(Command("PUBLISH").arg(notify_channel(store, std::nullopt, "q")).arg(7)).ok());
  }
  ASSERT_TRUE(wakes.wait_for(3));
  listener.stop();
  EXPECT_EQ(wakes.at(2), 7);
}

}  // namespace
}  // namespace korvel::storage::redis_backend
