// A test on a fresh Redis storage handle (the database emptied first) with a raw connection of its
// own for setting up and checking keys. Skips when KORVEL_TEST_REDIS_URL is unset.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/redis/command.h"
#include "core/redis/connection.h"
#include "core/storage/handle.h"
#include "tests/cpp/redis_test_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {

class RedisStoreTest : public ::testing::Test, public StorageFixture {
 protected:
  void SetUp() override { open_backend(Backend::Redis); }
  const storage::RedisBackend& backend() const { return std::get<storage::RedisBackend>(storage().backend); }
  redis::Connection& raw() {
    if (!raw_) raw_.emplace(redis::testing::redis_test_connection());
    return *raw_;
  }
  void send(const redis::Command& c) {
    auto r = raw().query(c);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // An integer reply (-1 after a failure or a reply of another shape).
  int64_t number(const redis::Command& c) {
    auto r = raw().query(c);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return -1;
    auto n = r->view().integer();
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : -1;
  }
  bool exists(const std::string& key) { return number(redis::Command("EXISTS").arg(key)) == 1; }

 private:
  std::optional<redis::Connection> raw_;
};

}  // namespace korvel::testing
