/*
 * Checks the NATS sink at three levels: server list parsing and build errors without a server,
 * publishing to a server named by an environment variable, and TLS against a server that the test
 * starts itself. In the server tests the fixture's own connection observes or prepares the server,
 * while the sink under test publishes over a connection of its own. Core mode is checked by
 * reading the messages back, JetStream mode by counting what the stream stored. Tests skip
 * themselves when the server or the tools they need are absent.
 */
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/events/envelope.h"
#include "core/events/nats_sink.h"
#include "core/records/uuid.h"
#include "tests/cpp/free_port.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::events {
namespace {

TEST(NatsSinkTest, ServerListsAndBuildErrors) {
  EXPECT_EQ(nats::parse_servers(" nats://a:4222 , b:4223 "),
            (std::vector<std::string>{"nats://a:4222", "nats://b:4223"}));
  // One empty entry spoils the whole list; the good entries are not kept.
  EXPECT_TRUE(nats::parse_servers("nats://a:1,,b").empty());

  struct Case {
    const char* url;
    // Unset means no credentials variable is configured at all, while an empty string configures
    // one that holds nothing, which is an error.
    std::optional<const char*> creds;
    const char* subject;
    std::string error;
  } cases[] = {
      {"   ", std::nullopt, "s", "url_env names 'KORVEL_TEST_NATS_SINK_URL', which is unset or empty"},
      {"nats://", std::nullopt, "s", "url is not a usable NATS server URL or comma-separated list"},
      {"nats://h:1", "", "s", "credentials_env names 'KORVEL_TEST_NATS_CREDS', which is unset or empty"},
      {"nats://h:1", "/etc/user.creds", "s", "credentials are not a valid .creds file"},
      {"nats://h:1", std::nullopt, "a..b", "subject must not be empty, start or end with '.', or contain '..'"},
  };
  for (const auto& c : cases) {
    ::setenv("KORVEL_TEST_NATS_SINK_URL", c.url, 1);
    // A fresh config per case, so a credentials setting from one row cannot leak into the next.
    NatsSinkConfig config;
    config.url_env = "KORVEL_TEST_NATS_SINK_URL";
    config.subject = c.subject;
    if (c.creds) {
      ::setenv("KORVEL_TEST_NATS_CREDS", *c.creds, 1);
      config.credentials_env = "KORVEL_TEST_NATS_CREDS";
    }
    auto built = nats::build_sink(config, "/korvel");
    ASSERT_TRUE(std::holds_alternative<std::string>(built)) << c.url;
    EXPECT_EQ(std::get<std::string>(built), c.error);
  }
}

class NatsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("KORVEL_TEST_NATS_URL");
    // A skip in SetUp also prevents the test body from running, but TearDown still runs, which is
    // why it checks conn_ for null.
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "KORVEL_TEST_NATS_URL is unset (start scripts/nats_server.sh)";
    url_ = url;
    ASSERT_EQ(natsConnection_ConnectTo(&conn_, url), NATS_OK);
  }
  void TearDown() override {
    if (conn_ != nullptr) natsConnection_Destroy(conn_);
  }

  // The config carries the name of an environment variable and not the URL, so the variable must
  // be set before build_sink reads it.
  std::unique_ptr<EventSink> sink(const std::string& subject, NatsMode mode) {
    ::setenv("KORVEL_TEST_NATS_SINK_URL", url_.c_str(), 1);
    NatsSinkConfig c;
    c.url_env = "KORVEL_TEST_NATS_SINK_URL";
    c.subject = subject;
    c.mode = mode;
    c.timeout_ms = 5000;
    auto built = nats::build_sink(c, "/korvel");
    return std::get<std::unique_ptr<EventSink>>(std::move(built));
  }

  std::string url_;
  natsConnection* conn_ = nullptr;
};

// Ids depend only on the position, so two calls with the same arguments make events with equal
// event ids. The JetStream test uses this to send repeats.
std::vector<SharedEvent> events_in(const std::string& queue, size_t n) {
  std::vector<SharedEvent> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::make_shared<const JobEvent>(
        new_job_event(EventKind::Completed, "job-" + std::to_string(i), std::nullopt, queue, "t")));
  }
  return out;
}

TEST_F(NatsServerTest, CorePublishesEveryEventOnItsSubjectThenFlushes) {
  // A new UUID in the subject keeps messages from other runs on a shared server out of this
  // subscription.
  const std::string root = "korvel-test-" + records::new_uuid_v7();
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, conn_, (root + ".>").c_str()), NATS_OK);
  // The sink publishes on another connection, so the server must have processed the subscription
  // first; otherwise the early messages would be missed.
  ASSERT_EQ(natsConnection_Flush(conn_), NATS_OK);
  auto s = sink(root + ".{namespace}.{queue}.{type}", NatsMode::Core);
  // The character > is a wildcard in NATS subjects. It has to be replaced before publishing, so
  // the queue q>1 arrives as q_1, while the dot in job.completed stays and splits the type into
  // two tokens.
  const auto batch = events_in("q>1", 2);
  EXPECT_EQ(s->deliver(batch).kind, DeliveryOutcome::Kind::Delivered);
  // Both events come from one publisher on one subject, so they are expected in batch order.
  for (const SharedEvent& e : batch) {
    natsMsg* m = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&m, sub, 5000), NATS_OK);
    EXPECT_EQ(std::string(natsMsg_GetSubject(m)), root + ".default.q_1.job.completed");
    const char* id = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(m, "Nats-Msg-Id", &id), NATS_OK);
    EXPECT_EQ(std::string(id), event_id(*e));
    // The body is not a terminated string, so its length is passed along. It equals the envelope
    // rendered without the payload.
    EXPECT_EQ(std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))),
              to_cloudevent(*e, "/korvel", false));
    natsMsg_Destroy(m);
  }
  natsSubscription_Destroy(sub);
}

TEST_F(NatsServerTest, JetStreamWaitsForAcksAndRejectsSubjectsNoStreamTakes) {
  // The process id keeps the stream name and subjects of concurrent runs apart.
  const std::string name = "KORVELTEST" + std::to_string(::getpid());
  const std::string root = "korvel-js-" + std::to_string(::getpid());
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, conn_, nullptr), NATS_OK);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  const std::string subjects = root + ".>";
  // The stream config stores bare pointers, so the name, the subject string and this array must
  // stay alive until js_AddStream returns.
  const char* list[] = {subjects.c_str()};
  cfg.Subjects = list;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  jsStreamInfo* info = nullptr;
  ASSERT_EQ(js_AddStream(&info, js, &cfg, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(info);

  auto s = sink(root + ".{type}", NatsMode::JetStream);
  EXPECT_EQ(s->deliver(events_in("q", 3)).kind, DeliveryOutcome::Kind::Delivered);
  // The same events again: the stream drops them as repeats by their ids, still acknowledged.
  EXPECT_EQ(s->deliver(events_in("q", 3)).kind, DeliveryOutcome::Kind::Delivered);
  ASSERT_EQ(js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr), NATS_OK);
  // Six messages were sent in two rounds, but the second three carried known ids, so the stream
  // holds 3.
  EXPECT_EQ(info->State.Msgs, 3u);
  jsStreamInfo_Destroy(info);

  // This prefix lies outside the stream's subjects, so no stream acknowledges the message. Sending
  // it again would not help, hence a reject and not a retry.
  auto nowhere = sink("korvel-nostream-" + std::to_string(::getpid()) + ".{type}", NatsMode::JetStream);
  const auto out = nowhere->deliver(events_in("q", 1));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "jetstream refused the message: no stream found for given subject");

  EXPECT_EQ(js_DeleteStream(js, name.c_str(), nullptr, nullptr), NATS_OK);
  jsCtx_Destroy(js);
}

// A nats-server of the test's own that requires TLS, with a certificate for 127.0.0.1 signed by a
// throwaway CA made here with openssl; stopped with the fixture.
class NatsTlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nats-server >/dev/null && command -v openssl >/dev/null") != 0) {
      GTEST_SKIP() << "needs nats-server and openssl";
    }
    // File names are appended to this string directly, so it has to end with a path separator.
    const std::string d = dir_.file("");
    // The steps are chained with && so that the first failure fails the whole command. The address
    // goes into the subjectAltName as an IP entry because clients connect by IP and check it
    // there.
    const std::string make_certificates =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=korvel throwaway test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext";
    ASSERT_EQ(std::system(("(" + make_certificates + ") >/dev/null 2>&1").c_str()), 0);
    port_ = korvel::testing::free_loopback_port();
    // The trailing & puts the server in the background, so the shell returns at once and its
    // status says nothing about whether the server came up. The log is polled for that.
    const std::string start = "nats-server -a 127.0.0.1 -p " + std::to_string(port_) + " --tls --tlscert '" + d +
                              "server.pem' --tlskey '" + d + "server.key' -P '" + d + "nats.pid' -l '" + d +
                              "server.log' >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(start.c_str()), 0);
    const std::string ready = "grep -q 'Server is ready' '" + d + "server.log' 2>/dev/null";
    // Up to 100 tries with 100 ms between them, so about ten seconds at most.
    for (int i = 0; i < 100 && std::system(ready.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(std::system(ready.c_str()), 0) << "nats-server did not start";
    // Set last, so that after a skip TearDown does not look for a pid file that was never written.
    started_ = true;
  }
  void TearDown() override {
    if (started_) (void)std::system(("kill $(cat '" + dir_.file("nats.pid") + "') 2>/dev/null").c_str());
  }

  DeliveryOutcome deliver_once(std::optional<std::string> ca_file) {
    ::setenv("KORVEL_TEST_NATS_TLS_URL", ("nats://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    NatsSinkConfig c;
    c.url_env = "KORVEL_TEST_NATS_TLS_URL";
    c.subject = "korvel-test.{queue}";
    c.mode = NatsMode::Core;
    c.timeout_ms = 5000;
    c.ca_file = std::move(ca_file);
    auto built = nats::build_sink(c, "/korvel");
    // The "build: " prefix lets a test tell a configuration failure from one that happened while
    // connecting or publishing.
    if (auto* error = std::get_if<std::string>(&built)) return DeliveryOutcome::reject("build: " + *error);
    // The temporary sink lives until the end of this full expression, so the delivery finishes
    // before it is destroyed.
    return std::get<std::unique_ptr<EventSink>>(std::move(built))->deliver(events_in("q", 1));
  }

  testing::TempDir dir_;
  int port_ = 0;
  bool started_ = false;
};

TEST_F(NatsTlsServerTest, TheCaFileIsTrustedAndTheCompiledInRootsAreNot) {
  const DeliveryOutcome trusted = deliver_once(dir_.file("ca.pem"));
  EXPECT_EQ(trusted.kind, DeliveryOutcome::Kind::Delivered) << trusted.message;
  // Same server and same URL, but without the CA file; the throwaway CA is then unknown and the
  // handshake must fail.
  const DeliveryOutcome untrusted = deliver_once(std::nullopt);
  EXPECT_NE(untrusted.kind, DeliveryOutcome::Kind::Delivered);
  // rfind with position 0 tests for a prefix. A message starting with "build: " would fail here,
  // so the refusal has to come from the delivery itself.
  EXPECT_EQ(untrusted.message.rfind("nats", 0), 0u) << untrusted.message;
}

}  // namespace
}  // namespace korvel::events
