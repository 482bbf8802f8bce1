// The Redis server the tests talk to: KORVEL_TEST_REDIS_URL (scripts/redis_server.sh writes one).
// Tests that need it skip when it is unset.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/redis/connection.h"
#include "core/redis/url.h"

namespace korvel::redis::testing {

// Takes the test server's URL from the environment and builds settings and connections from it. An
// empty variable counts as unset, and the settings need a URL, so a test has to check for one
// before it asks for a connection.
inline std::optional<std::string> redis_test_url() {
  const char* url = std::getenv("KORVEL_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// GTEST_SKIP returns from the enclosing function only, so this belongs directly in a test body or
// SetUp.
#define KORVEL_REQUIRE_REDIS()                                                                  \
  do {                                                                                          \
    if (!::korvel::redis::testing::redis_test_url()) {                                          \
      GTEST_SKIP() << "KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)";         \
    }                                                                                           \
  } while (0)

// A malformed URL fails the test but still yields default settings.
inline ConnectSettings redis_test_settings() {
  auto parsed = parse_url(*redis_test_url());
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : ConnectSettings{};
}

inline Connection redis_test_connection() {
  auto conn = Connection::open(redis_test_settings(), kPooledTimeouts);
  EXPECT_TRUE(conn.ok()) << conn.error().to_string();
  return std::move(conn).value();
}

}  // namespace korvel::redis::testing
