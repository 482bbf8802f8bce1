// The attached executor's link state: step snapshots the scheduler sends ahead of job frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/relay/snapshot.h"
#include "core/worker/executor/executor.h"

namespace korvel::worker::executor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A link state over one end of a socket pair, with small bounds on waiting snapshots.
class LinkStateFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { ::close(peer_); }

  // A fresh link state.
  void reset() {
    if (peer_ >= 0) ::close(peer_);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    ExecutorLink link;
    link.settings = default_settings("test", "1.0");
    link.settings.waiting_steps = WaitingStepsBounds{3, 1000, 60s};
    link.scheduler_capabilities = {"steps", "side_channel"};
    auto halves = std::get<relay::RelayHalves>(relay::RelayStream(fds[0], relay::AttachAddress::Kind::Unix).split());
    link.reader = std::move(halves.reader);
    link.writer = std::make_unique<relay::BufferedWriter>(std::move(halves.writer));
    link.controls = halves.controls;
    auto [tx, rx] = scheduler::make_channel<Job>(8);
    jobs_ = std::make_unique<scheduler::Receiver<Job>>(std::move(rx));
    state_ = std::make_shared<LinkState>(link, std::move(tx));
  }

  // A snapshot of one step whose result has `size` bytes.
  static Bytes snapshot(const std::string& job_id, size_t size = 1) {
    RecordedStep step;
    step.job_id = job_id;
    step.step_key = "a#0";
    step.result = Bytes(size, 'r');
    return relay::encode_step_snapshot({step});
  }
  void store(const std::string& job_id, Clock::time_point at, size_t size = 1) {
    state_->store_job_steps(job_id, snapshot(job_id, size), at);
  }
  bool holds(const std::string& job_id) { return !state_->job_snapshot(job_id).value().empty(); }
  void admit(const std::string& job_id) {
    relay::JobFrame frame;
    frame.id = job_id;
    frame.task_name = "t";
    frame.queue = "default";
    state_->admit_job(frame, {});
    ASSERT_TRUE(jobs_->try_recv().has_value());
  }

  int peer_ = -1;
  std::unique_ptr<scheduler::Receiver<Job>> jobs_;
  std::shared_ptr<LinkState> state_;
};

// Snapshots whose job frame never follows are discarded oldest first once there are too many, they
// hold too many bytes or they are too old; a snapshot whose job arrived is kept until the job is
// forgotten, whatever follows.
TEST_F(LinkStateFixture, WaitingSnapshotsAreBoundedByCountBytesAndAge) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> stores;  // job id, result bytes; one second apart
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"count", {{"c1", 1}, {"c2", 1}, {"c3", 1}, {"c4", 1}, {"c5", 1}}, {"c3", "c4", "c5"}, {"c1", "c2"}},
      {"bytes", {{"b1", 400}, {"b2", 400}, {"b3", 400}}, {"b2", "b3"}, {"b1"}},
      {"a stored job again", {{"r1", 1}, {"r2", 1}, {"r1", 1}, {"r3", 1}, {"r4", 1}}, {"r1", "r3", "r4"}, {"r2"}},
  };
  for (const Case& c : cases) {
    reset();
    Clock::time_point at = t0;
    for (const auto& [job_id, size] : c.stores) store(job_id, at += 1s, size);
    for (const std::string& id : c.kept) EXPECT_TRUE(holds(id)) << c.name << " " << id;
    for (const std::string& id : c.gone) EXPECT_FALSE(holds(id)) << c.name << " " << id;
  }

  reset();
  store("old", t0);
  store("admitted", t0);
  admit("admitted");
  store("young", t0 + 30s);
  store("fresh", t0 + 61s);  // "old" is past the 60 s limit, "young" is not
  EXPECT_FALSE(holds("old"));
  for (const char* id : {"admitted", "young", "fresh"}) EXPECT_TRUE(holds(id)) << id;
  for (const char* id : {"f1", "f2", "f3", "f4"}) store(id, t0 + 62s, 400);
  EXPECT_TRUE(holds("admitted"));  // neither the count, the bytes nor the age concern it
  state_->forget_job("admitted");
  EXPECT_FALSE(holds("admitted"));
}

// Shutting down drops the snapshots still waiting and refuses new ones; releasing the job state at
// the end of the session drops the rest.
TEST_F(LinkStateFixture, ShutdownFreesTheSnapshots) {
  const Clock::time_point t0 = Clock::now();
  store("waiting", t0);
  store("admitted", t0);
  admit("admitted");
  state_->request_shutdown();
  EXPECT_FALSE(holds("waiting"));
  EXPECT_TRUE(holds("admitted"));  // it may still be dispatched while the pool drains
  store("late", t0);
  EXPECT_FALSE(holds("late"));
  state_->release_job_state();
  EXPECT_FALSE(holds("admitted"));
}

}  // namespace
}  // namespace korvel::worker::executor
