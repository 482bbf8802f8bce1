#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/events/envelope.h"
#include "core/events/redis_stream_sink.h"
#include "core/records/uuid.h"
#include "redis_test_support.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::events {
namespace {

using redis::testing::redis_test_connection;

std::unique_ptr<EventSink> sink_for(const std::string& url, const std::string& stream,
                                    std::string* error = nullptr) {
  ::setenv("KORVEL_TEST_STREAM_URL", url.c_str(), 1);
  RedisSinkConfig c;
  c.name = "r";
  c.url_env = "KORVEL_TEST_STREAM_URL";
  c.stream = stream;
  c.max_len = 1000;
  auto built = redis_stream::build_sink(c, "/korvel");
  if (auto* e = std::get_if<std::string>(&built)) {
    if (error) *error = *e;
    return nullptr;
  }
  return std::get<std::unique_ptr<EventSink>>(std::move(built));
}

std::vector<SharedEvent> batch_of(std::initializer_list<const char*> ids) {
  std::vector<SharedEvent> out;
  for (const char* id : ids) {
    out.push_back(std::make_shared<const JobEvent>(new_job_event(EventKind::Completed, id, std::nullopt, "q", "t")));
  }
  return out;
}

TEST(RedisStreamSinkTest, BuildRefusesMissingAndUnusableUrls) {
  ::unsetenv("KORVEL_TEST_STREAM_URL_UNSET");
  RedisSinkConfig c;
  c.url_env = "KORVEL_TEST_STREAM_URL_UNSET";
  c.stream = "s";
  auto built = redis_stream::build_sink(c, "/korvel");
  EXPECT_EQ(std::get<std::string>(built), "url_env names 'KORVEL_TEST_STREAM_URL_UNSET', which is unset or empty");
  std::string error;
  EXPECT_FALSE(sink_for("rediss://secret@h:1/0", "s", &error));
  EXPECT_EQ(error.rfind("url is not a usable redis:// URL (", 0), 0u) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

TEST(RedisStreamSinkTest, OneEntryPerEventWithTheEightFieldsInOrder) {
  const JobEvent e = new_job_event(EventKind::Completed, "j1", std::nullopt, "q", "t");
  const auto parts = redis_stream::xadd(e, "events", 100000, "/korvel", false).parts();
  const std::vector<std::string> head(parts.begin(), parts.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"XADD", "events", "MAXLEN", "~", "100000", "*"}));
  const std::vector<std::string> fields = {parts[6], parts[8], parts[10], parts[12], parts[14], parts[16], parts[18],
                                           parts[20]};
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "type", "source", "time", "namespace", "queue", "task", "event"}));
  EXPECT_EQ(parts[7], "j1:-:-:job.completed");
  EXPECT_EQ(parts[9], "org.quillmar.korvel.job.completed");
  EXPECT_EQ(parts[13], rfc3339_ms(e.time_ms));
  EXPECT_EQ(parts[15], "default");
  EXPECT_EQ(parts[21], to_cloudevent(e, "/korvel", false));
  EXPECT_EQ(parts.size(), 22u);
}

TEST(RedisStreamSinkTest, AppendsRejectsWrongTypeAndRetriesWhenTheServerIsAway) {
  KORVEL_REQUIRE_REDIS();
  const std::string stream = "korvel-test-stream:" + records::new_uuid_v7();
  auto conn = redis_test_connection();
  auto sink = sink_for(*redis::testing::redis_test_url(), stream);
  ASSERT_TRUE(sink);
  auto batch = batch_of({"a", "b"});
  EXPECT_EQ(sink->deliver(batch).kind, DeliveryOutcome::Kind::Delivered);
  auto entries = conn.query(redis::Command{"XRANGE"}.arg(stream).arg("-").arg("+"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->view().size(), 2u);
  auto first = entries->view()[0][1].text_list();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[1], "a:-:-:job.completed");
  EXPECT_EQ((*first)[15], to_cloudevent(*batch[0], "/korvel", false));

  // A key of another type: refused for good.
  ASSERT_TRUE(conn.query(redis::Command{"DEL"}.arg(stream)).ok());
  ASSERT_TRUE(conn.query(redis::Command{"SET"}.arg(stream).arg("x")).ok());
  auto wrong = sink->deliver(batch);
  EXPECT_EQ(wrong.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(wrong.message.rfind("redis refused the batch: response error: WRONGTYPE", 0), 0u) << wrong.message;
  ASSERT_TRUE(conn.query(redis::Command{"DEL"}.arg(stream)).ok());

  // Nobody listens on port 1: retried.
  auto away = sink_for("redis://127.0.0.1:1/0", stream);
  auto retry = away->deliver(batch);
  EXPECT_EQ(retry.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(retry.message.rfind("redis unavailable: ", 0), 0u) << retry.message;
}

// Takes from the calling thread alone root's power to pass over file permissions; false when the
// system refused.
bool drop_permission_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The system refusing the connection itself (a socket this process may not open) will refuse it
// again: the batch is rejected, not retried.
TEST(RedisStreamSinkTest, AConnectionTheSystemRefusesIsRejected) {
  korvel::testing::TempDir dir;
  const std::string path = dir.file("redis.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto sink = sink_for("unix://" + path, "s");
  ASSERT_TRUE(sink);
  std::optional<DeliveryOutcome> outcome;
  std::thread([&] {
    if (drop_permission_override()) outcome = sink->deliver(batch_of({"a"}));
  }).join();
  ::close(listener);
  if (!outcome) GTEST_SKIP() << "this thread cannot give up overriding file permissions";
  EXPECT_EQ(outcome->kind, DeliveryOutcome::Kind::Reject) << outcome->message;
  EXPECT_EQ(outcome->message,
            "redis refused the batch: redis error: Redis connection error: Permission denied (server unix:" + path + "/0)");
}

// The end of the first whole command (an array of bulk strings) in `buf`, or 0 while incomplete.
size_t first_command_end(const std::string& buf) {
  auto line_end = [&](size_t from) { return buf.find("\r\n", from); };
  if (buf.empty() || buf[0] != '*') return 0;
  size_t at = line_end(0);
  if (at == std::string::npos) return 0;
  const long n = std::strtol(buf.c_str() + 1, nullptr, 10);
  at += 2;
  for (long i = 0; i < n; ++i) {
    const size_t header = line_end(at);
    if (header == std::string::npos || buf[at] != '$') return 0;
    at = header + 2 + static_cast<size_t>(std::strtol(buf.c_str() + at + 1, nullptr, 10)) + 2;
    if (at > buf.size()) return 0;
  }
  return at;
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A loopback proxy to the test server that stands in for a server dying in the middle of a
// pipeline: on its first connection it passes on every command up to the first XADD, waits until
// `applied()` says the server ran that XADD, and closes both connections before the next one;
// later connections are passed on whole.
class CuttingProxy {
 public:
  CuttingProxy(uint16_t upstream, std::function<bool()> applied) : upstream_(upstream), applied_(std::move(applied)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (int n = 0;; ++n) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = connect_to(upstream_);
      if (n == 0) {
        cut_after_first_xadd(client, server);
      } else {
        pass_through(client, server);
      }
      ::close(server);
      ::close(client);
    }
  }
  void cut_after_first_xadd(int client, int server) {
    std::string pending;
    bool xadd_sent = false;
    char chunk[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (::poll(fds, 2, 10000) > 0) {
      if (fds[1].revents != 0) {
        const ssize_t got = ::read(server, chunk, sizeof chunk);
        if (got <= 0 || ::write(client, chunk, static_cast<size_t>(got)) != got) return;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(client, chunk, sizeof chunk);
      if (got <= 0) return;
      pending.append(chunk, static_cast<size_t>(got));
      for (size_t end; (end = first_command_end(pending)) != 0; pending.erase(0, end)) {
        const bool xadd = pending.find("\r\nXADD\r\n") < end;
        if (xadd && xadd_sent) {
          for (int i = 0; i < 500 && !applied_(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        }
        if (::write(server, pending.data(), end) != static_cast<ssize_t>(end)) return;
        xadd_sent = xadd_sent || xadd;
      }
    }
  }
  static void pass_through(int client, int server) {
    char chunk[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (::poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
        if (got <= 0 || ::write(fds[1 - i].fd, chunk, static_cast<size_t>(got)) != got) return;
      }
    }
  }

  uint16_t upstream_;
  std::function<bool()> applied_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

TEST(RedisStreamSinkTest, ABatchCutShortIsRetriedWholeAndLosesNothing) {
  KORVEL_REQUIRE_REDIS();
  const redis::ConnectSettings settings = redis::testing::redis_test_settings();
  if (!settings.unix_path.empty() || (settings.host != "127.0.0.1" && settings.host != "localhost")) {
    GTEST_SKIP() << "the proxy reaches only a test server on 127.0.0.1";
  }
  const std::string stream = "korvel-test-stream:" + records::new_uuid_v7();
  auto conn = redis_test_connection();
  CuttingProxy proxy(settings.port, [&] {
    redis::Connection probe = redis_test_connection();
    auto length = probe.query(redis::Command{"XLEN"}.arg(stream));
    return length.ok() && length->view().integer().ok() && *length->view().integer() == 1;
  });
  auto sink = sink_for("redis://127.0.0.1:" + std::to_string(proxy.port()) + "/" + std::to_string(settings.db), stream);
  ASSERT_TRUE(sink);
  auto batch = batch_of({"a", "b", "c"});

  // The server ran the first XADD, then the connection died: not delivered.
  const DeliveryOutcome cut = sink->deliver(batch);
  EXPECT_EQ(cut.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(cut.message.rfind("redis unavailable: ", 0), 0u) << cut.message;
  // The retry opens a new connection and appends the whole batch again.
  EXPECT_EQ(sink->deliver(batch).kind, DeliveryOutcome::Kind::Delivered);

  auto entries = conn.query(redis::Command{"XRANGE"}.arg(stream).arg("-").arg("+"));
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> ids;
  for (size_t i = 0; i < entries->view().size(); ++i) ids.emplace_back(entries->view()[i][1][1].raw_text());
  EXPECT_EQ(ids, (std::vector<std::string>{"a:-:-:job.completed", "a:-:-:job.completed", "b:-:-:job.completed",
                                           "c:-:-:job.completed"}));
  ASSERT_TRUE(conn.query(redis::Command{"DEL"}.arg(stream)).ok());
}

}  // namespace
}  // namespace korvel::events
