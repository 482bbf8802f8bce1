// The Redis server the tests talk to: KORVEL_TEST_REDIS_URL (scripts/redis_server.sh writes one).
// Tests that need it skip when it is unset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/redis/connection.h"
#include "core/redis/url.h"

namespace korvel::redis::testing {

inline std::optional<std::string> redis_test_url() {
  const char* url = std::getenv("KORVEL_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

#define KORVEL_REQUIRE_REDIS()                                                                  \
  do {                                                                                          \
    if (!::korvel::redis::testing::redis_test_url()) {                                          \
      GTEST_SKIP() << "KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)";         \
    }                                                                                           \
  } while (0)

inline ConnectSettings redis_test_settings() {
  auto parsed = parse_url(*redis_test_url());
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : ConnectSettings{};
}

// Collects the wakes a push listener offers and lets a test wait for them.
class WakeRecorder {
 public:
  std::function<bool(std::optional<int64_t>)> offer() {
    return [this](std::optional<int64_t> t) {
      std::lock_guard lock(mu_);
      wakes_.push_back(t);
      cv_.notify_all();
      return true;
    };
  }
  // Whether `n` wakes arrived within 20 s.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return wakes_.size() >= n; });
  }
  std::optional<int64_t> at(size_t i) {
    std::lock_guard lock(mu_);
    return wakes_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<int64_t>> wakes_;  // guarded by mu_
};

inline Connection redis_test_connection() {
  auto conn = Connection::open(redis_test_settings(), kPooledTimeouts);
  EXPECT_TRUE(conn.ok()) << conn.error().to_string();
  return std::move(conn).value();
}

}  // namespace korvel::redis::testing
