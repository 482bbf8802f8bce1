// A test on a fresh Redis storage handle (the database emptied first) with a raw connection of its
// own for setting up and checking keys. Skips when KORVEL_TEST_REDIS_URL is unset.
#pragma once

#include <cstdint>
#include <map>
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
  // How many times the server has run `command` (lower case, as the server's command statistics
  // name it), counted over every client.
  int64_t command_calls(const std::string& command) {
    auto r = raw().query(redis::Command("INFO").arg("commandstats"));
    EXPECT_TRUE(r.ok());
    const std::string info = r.ok() ? std::string(*r->view().text()) : "";
    const std::string field = "cmdstat_" + command + ":calls=";
    const size_t at = info.find(field);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + field.size()));
  }
  // The times the server has run `command` since the last call of this function for it.
  int64_t calls_since(const std::string& command) {
    const int64_t calls = command_calls(command);
    const int64_t since = calls - counted_[command];
    counted_[command] = calls;
    return since;
  }
  // `count` string keys of no record ("korvel:job:other-<i>"), enough that a walk over the
  // keyspace takes many SCAN pages.
  void fill_unrelated_keys(int count) {
    for (int from = 0; from < count; from += 500) {
      redis::Command mset("MSET");
      for (int i = from; i < from + 500 && i < count; ++i) mset.arg("korvel:job:other-" + std::to_string(i)).arg("x");
      send(mset);
    }
  }

 private:
  std::optional<redis::Connection> raw_;
  std::map<std::string, int64_t> counted_;
};

}  // namespace korvel::testing
