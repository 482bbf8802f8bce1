// Raw commands on the Redis database of the storage suites (KORVEL_TEST_REDIS_URL), for the tests
// that set up or check stored keys of a Redis handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/redis/command.h"
#include "core/redis/connection.h"
#include "core/redis/reply.h"
#include "core/redis/url.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {

// Sends one command on a connection of its own; a failure fails the test and answers nil.
inline redis::Reply redis_run(const redis::Command& command) {
  auto settings = redis::parse_url(*redis_url_for_tests());
  EXPECT_TRUE(settings.ok());
  auto conn = redis::Connection::open(*settings, redis::kPooledTimeouts);
  EXPECT_TRUE(conn.ok()) << conn.error().to_string();
  auto reply = conn->query(command);
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  if (!reply.ok()) return conn->query(redis::Command("GET").arg("korvel:no-such-key")).value();
  return std::move(reply).value();
}

inline int64_t redis_int(const redis::Command& command) {
  auto n = redis_run(command).view().integer();
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  return n.ok() ? *n : -1;
}

// The keys matching `pattern` (KEYS: test databases are small).
inline std::vector<std::string> redis_keys(const std::string& pattern) {
  auto keys = redis_run(redis::Command("KEYS").arg(pattern)).view().text_list();
  EXPECT_TRUE(keys.ok());
  return keys.ok() ? *keys : std::vector<std::string>{};
}

// The sum of `count_command` (XLEN, HLEN, ...) over the keys matching `pattern`.
inline int64_t redis_sum(const std::string& pattern, const char* count_command) {
  int64_t total = 0;
  for (const std::string& k : redis_keys(pattern)) total += redis_int(redis::Command(count_command).arg(k));
  return total;
}

}  // namespace korvel::testing
