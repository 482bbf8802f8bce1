// The prefork pool against small fake children (a python3 script named through KORVEL_PYTHON):
// the spawn and its handshake, dispatch order and job frames, leases, step commits, hostile
// output, crashes, the watchdog and restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/relay/jobs.h"
#include "core/relay/limits.h"
#include "core/worker/prefork/child.h"
#include "core/worker/prefork/pool.h"
#include "core/worker/prefork/slots.h"
#include "core/worker/stop_signals.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::worker::prefork {
namespace {

using namespace std::chrono_literals;

// FAKE_MODE picks the child's behaviour; everything it is told is appended to FAKE_LOG.
constexpr const char* kFakeChild = R"PY(
import json, os, sys, time
mode, log = os.environ["FAKE_MODE"], os.environ["FAKE_LOG"]
out, inp = sys.stdout.buffer, sys.stdin.buffer
def note(text):
    with open(log, "a") as f:
        f.write(text.rstrip("\n") + "\n")
def send(header, trailing=b""):
    out.write(json.dumps(header, separators=(",", ":")).encode() + b"\n" + trailing)
    out.flush()
import stat
parent = os.environ.get("KORVEL_PREFORK_PARENT")
lifeline = os.environ.get("KORVEL_PREFORK_LIFELINE")
try:
    lifeline += " pipe" if stat.S_ISFIFO(os.fstat(int(lifeline)).st_mode) else " other"
except (TypeError, ValueError, OSError):
    lifeline = str(lifeline) + " not open"
note("argv " + json.dumps(sys.argv[1:]) + " owner " + str(os.environ.get("KORVEL_CLAIM_OWNER")) + " parent " +
     ("ours" if parent == str(os.getppid()) else str(parent)) + " lifeline " + lifeline + " path " +
     str(os.environ.get("KORVEL_PREFORK_PATH")))
if mode == "start_failed":
    send({"type": "start_failed", "error": "could not load the app 'x:app': ModuleNotFoundError: No module named 'x'"})
    sys.exit(1)
if mode == "exits":
    sys.exit(3)
if mode == "silent":
    time.sleep(60)
if mode == "heartbeat_first":
    send({"type": "heartbeat", "free_slots": 1})
    time.sleep(60)
caps = ["steps"] if mode == "steps_only" else ["steps", "lease"]
version = 2 if mode == "proto2" else 1
send({"type": "hello", "executor_id": "fake", "sdk": "fakesdk", "version": "9.9", "tasks": [], "slots": 1,
      "protocol_version": version, "capabilities": caps})
note(inp.readline().decode())
while True:
    line = inp.readline()
    if not line:
        break
    note(line.decode())
    h = json.loads(line)
    n = (h.get("payload_len") or 0) + (h.get("metadata_len") or 0)
    payload = inp.read(n) if n else b""
    if h["type"] == "shutdown":
        break
    if h["type"] != "job":
        continue
    task, lease = h["task_name"], h.get("lease")
    base = {"job_id": h["id"], "task_name": task, "wall_time_ns": 1}
    if lease is not None:
        base["lease"] = lease
    if task == "hang":
        continue
    elif task == "crash":
        os._exit(3)
    elif task == "garbage":
        out.write(b"this is not a frame\n"); out.flush()
        time.sleep(60)
    elif task == "oversized":
        send(dict(base, type="success", result_len=1 << 40))
        time.sleep(60)
    elif task == "stale":
        send({"type": "failure", "job_id": h["id"], "error": "old attempt", "retry_count": 0, "max_retries": 0,
              "task_name": task, "wall_time_ns": 1, "should_retry": False, "timed_out": False, "lease": "old"})
        send(dict(base, type="success", result_len=None))
    elif task == "close_input":
        os.close(0)  # answers, then reads nothing more: the next job cannot be written to it
        send(dict(base, type="success", result_len=0))
        time.sleep(60)
    elif task == "metadata":  # answers with the metadata sent after the payload
        tail = payload[h["payload_len"]:]
        send(dict(base, type="success", result_len=len(tail)), tail)
    elif task == "slow":
        time.sleep(0.3)
        send(dict(base, type="success", result_len=0))
    elif task == "commit":
        send({"type": "step_commit", "job_id": h["id"], "seq": 0, "step_key": "a#0", "kind": "run",
              "payload_len": 2, "lease": lease}, b"hi")
        note(inp.readline().decode())
        send({"type": "step_commit", "job_id": "someone-else", "seq": 1, "step_key": "b#0", "kind": "run",
              "payload_len": 0})
        note(inp.readline().decode())
        send(dict(base, type="success", result_len=0))
    else:
        send(dict(base, type="success", result_len=len(payload)), payload)
)PY";

class PreforkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = dir_.file("fake_child.py");
    std::ofstream(script) << kFakeChild;
    wrapper_ = dir_.file("fake_python");
    std::ofstream(wrapper_) << "#!/bin/sh\nexec python3 " << script << " \"$@\"\n";
    ::chmod(wrapper_.c_str(), 0755);
    log_ = dir_.file("child.log");
    ::setenv("KORVEL_PYTHON", wrapper_.c_str(), 1);
    ::setenv("FAKE_LOG", log_.c_str(), 1);
    ::setenv("KORVEL_CLAIM_OWNER", "inherited-owner", 1);
    ::setenv("KORVEL_PREFORK_PARENT", "1", 1);
    ::setenv("KORVEL_PREFORK_LIFELINE", "9", 1);
    ::setenv("KORVEL_PREFORK_PATH", "[\"/inherited\"]", 1);
    mode("normal");
  }
  void TearDown() override {
    ::unsetenv("KORVEL_PYTHON");
    ::unsetenv("KORVEL_CLAIM_OWNER");
    ::unsetenv("KORVEL_PREFORK_PARENT");
    ::unsetenv("KORVEL_PREFORK_LIFELINE");
    ::unsetenv("KORVEL_PREFORK_PATH");
  }

  static void mode(const char* m) { ::setenv("FAKE_MODE", m, 1); }

  std::string child_log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  SpawnConfig spawn_config(std::chrono::milliseconds hello_timeout = 30000ms) const {
    return SpawnConfig{wrapper_, "", std::string("w1"), false, hello_timeout};
  }

  korvel::testing::TempDir dir_;
  std::string wrapper_;
  std::string log_;
};

Job job_named(std::string id, std::string task, int64_t timeout_ms = 0) {
  Job j;
  j.id = std::move(id);
  j.task_name = std::move(task);
  j.queue = "default";
  j.timeout_ms = timeout_ms;
  j.payload = {'p', 'q'};
  j.retry_count = 1;
  j.max_retries = 4;
  return j;
}

// A pool run on a thread of its own, fed through a job channel.
class PoolRun {
 public:
  PoolRun(std::shared_ptr<PreforkPool> pool) : pool_(std::move(pool)) {
    auto [jobs_tx, jobs_rx] = scheduler::make_job_channel(pool_->children());
    auto [results_tx, results_rx] = scheduler::make_channel<scheduler::JobResult>(16);
    jobs_ = std::move(jobs_tx);
    results_ = std::move(results_rx);
    thread_ = std::thread([p = pool_, rx = std::move(jobs_rx), tx = std::move(results_tx)]() mutable {
      p->run(std::move(rx), std::move(tx));
    });
  }
  ~PoolRun() { finish(); }

  void send(Job job) { ASSERT_EQ(jobs_.try_send(job), scheduler::SendResult::Sent); }
  std::optional<scheduler::JobResult> next(std::chrono::milliseconds wait = 10000ms) { return results_.recv_for(wait); }
  void finish() {
    jobs_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<PreforkPool> pool_;
  scheduler::JobSender jobs_;
  worker::ResultReceiver results_;
  std::thread thread_;
};

TEST(PreforkSlots, TableOperations) {
  SlotTable t(3);
  const auto now = MonoClock::now();
  EXPECT_FALSE(t.replace(1, ChildSlot{"a", "t", now, now + 10ms, 10, 0, 0, 1, {}}).has_value());
  EXPECT_EQ(t.find_job("a"), std::make_pair(true, size_t{1}));
  EXPECT_EQ(t.find_job("zz"), std::make_pair(false, size_t{3}));
  EXPECT_FALSE(t.take_if_expired(1, now).has_value());
  EXPECT_FALSE(t.take_if_generation(1, 2).has_value());
  // The child's output ends while the job's frame is still being written: the slot stays until
  // its sender has marked it sent.
  bool in_flight = false;
  EXPECT_FALSE(t.take_if_generation(1, 1, &in_flight).has_value());
  EXPECT_TRUE(in_flight);
  t.mark_sent(1, "a");
  ASSERT_TRUE(t.peek(1).has_value());
  EXPECT_TRUE(t.peek(1)->sent);
  EXPECT_FALSE(t.take_if_job(1, "b", 1).has_value());
  EXPECT_FALSE(t.take_if_job(1, "a", 2).has_value());  // an answer read from another start of the child
  EXPECT_TRUE(t.take_if_expired(1, now + 10ms).has_value());
  EXPECT_FALSE(t.peek(1).has_value());
  EXPECT_FALSE(slot_deadline(now, 0).has_value());
  EXPECT_FALSE(slot_deadline(now, INT64_MAX).has_value());
  EXPECT_EQ(*slot_deadline(now, 5), now + 5ms);
}

// The child's own variables replace inherited ones; an import path is handed over only when the
// pool has one.
TEST_F(PreforkFixture, HandshakeSendsTheAckAndTheEnvironment) {
  SpawnConfig with_path = spawn_config();
  with_path.import_path = "[\"/app\"]";
  for (const SpawnConfig& config : {spawn_config(), with_path}) {
    auto child = spawn_child(config);
    ASSERT_TRUE(std::holds_alternative<SpawnedChild>(child)) << std::get<std::string>(child);
    EXPECT_TRUE(std::get<SpawnedChild>(child).steps);
    EXPECT_TRUE(std::get<SpawnedChild>(child).lease);
    std::get<SpawnedChild>(child).writer.reset();  // closes its stdin: the child ends
    std::get<SpawnedChild>(child).process->wait();
  }
  const std::string ack =
      "{\"type\":\"hello_ack\",\"scheduler_id\":\"prefork\",\"protocol_version\":1,\"capabilities\":[\"lease\"]}\n";
  EXPECT_EQ(child_log(),
            "argv [\"-m\", \"korvel.prefork\", \"\"] owner w1 parent ours lifeline 3 pipe path None\n" + ack +
            "argv [\"-m\", \"korvel.prefork\", \"\"] owner w1 parent ours lifeline 3 pipe path [\"/app\"]\n" + ack);
}

// A child that answers is judged on its first frame, however long the interpreter takes to start
// (a loaded or sanitizer machine can take seconds); only the silent child meets the hello timeout,
// and the refusal comes well before its 60 s sleep ends.
TEST_F(PreforkFixture, RefusedHandshakes) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds hello_timeout;
    std::string error;
  };
  const Case cases[] = {
      {"proto2", 30000ms,
       "child speaks worker protocol 2, we speak 1 (child is fakesdk 9.9; check KORVEL_PYTHON points at the same install)"},
      {"heartbeat_first", 30000ms, "child sent a non-hello frame before the handshake completed"},
      {"silent", 500ms, "child handshake failed: protocol I/O error: timed out"},
      {"start_failed", 30000ms, "child could not load the app 'x:app': ModuleNotFoundError: No module named 'x'"},
      {"exits", 30000ms,
       "child handshake failed: peer closed the connection (the child ended before its hello: exit status 3; its "
       "standard error says why)"},
  };
  for (const Case& c : cases) {
    mode(c.mode);
    const auto start = MonoClock::now();
    auto child = spawn_child(spawn_config(c.hello_timeout));
    ASSERT_TRUE(std::holds_alternative<std::string>(child)) << c.mode;
    EXPECT_EQ(std::get<std::string>(child), c.error);
    EXPECT_LT(MonoClock::now() - start, 30s) << c.mode;
  }
  SpawnConfig missing = spawn_config();
  missing.interpreter = dir_.file("no-such-python");
  EXPECT_EQ(std::get<std::string>(spawn_child(missing)), "failed to spawn child: No such file or directory");
}

TEST_F(PreforkFixture, JobsGoToIdleChildrenInOrderWithTheirFrames) {
  auto tokens = std::make_shared<scheduler::ClaimTokenTable>();
  tokens->insert("j1", "LEASE-1");
  auto pool = std::make_shared<PreforkPool>(3, "app:x", std::nullopt, false);
  pool->install_claim_tokens(tokens);
  {
    PoolRun run(pool);
    run.send(job_named("j0", "hang"));
    run.send(job_named("j1", "echo"));
    auto r = run.next();
    ASSERT_TRUE(r);
    const auto& success = std::get<scheduler::JobSuccess>(*r);
    EXPECT_EQ(success.job_id, "j1");
    EXPECT_EQ(success.result, (Bytes{'p', 'q'}));
    // Each child's reader thread carries the child's index in its name.
    const std::multiset<std::string> readers{"korvel-pfrd-0", "korvel-pfrd-1", "korvel-pfrd-2"};
    std::multiset<std::string> names;
    for (const auto give_up = MonoClock::now() + 10s; names != readers && MonoClock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
      names.clear();
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with("korvel-pfrd-")) names.insert(name);
      }
    }
    EXPECT_EQ(names, readers);
    pool->stop();
  }
  const std::string log = child_log();
  EXPECT_NE(log.find("argv [\"-m\", \"korvel.prefork\", \"app:x\"] owner None parent ours"), std::string::npos);
  EXPECT_NE(log.find("{\"type\":\"job\",\"id\":\"j0\",\"task_name\":\"hang\",\"payload_len\":2,\"retry_count\":1,"
                     "\"max_retries\":4,\"queue\":\"default\",\"timeout_ms\":0,\"namespace\":null,"
                     "\"disabled_middleware\":[],\"metadata\":null}"),
            std::string::npos);
  EXPECT_NE(log.find("\"id\":\"j1\",\"task_name\":\"echo\""), std::string::npos);
  EXPECT_NE(log.find("\"lease\":\"LEASE-1\""), std::string::npos);
}

// Jobs arrive as results free room, the way the run loop feeds the pool: every job gets its
// result, however fast the children answer (a busy child is never handed a second job).
TEST_F(PreforkFixture, FastAnswersNeverCostAJob) {
  constexpr int kChildren = 3;
  constexpr int kJobs = 600;
  auto pool = std::make_shared<PreforkPool>(kChildren, "", std::nullopt, false);
  PoolRun run(pool);
  int sent = 0;
  for (; sent < kChildren; ++sent) run.send(job_named("j" + std::to_string(sent), "echo"));
  std::set<std::string> answered;
  for (int got = 0; got < kJobs; ++got) {
    auto r = run.next(5000ms);
    ASSERT_TRUE(r) << "no result after " << got << " results";
    EXPECT_TRUE(answered.insert(std::get<scheduler::JobSuccess>(*r).job_id).second);
    if (sent < kJobs) run.send(job_named("j" + std::to_string(sent++), "echo"));
  }
  EXPECT_EQ(answered.size(), size_t{kJobs});
}

// Polls `holds` every few milliseconds until it is true or 10 s have passed; its last answer.
template <class Pred>
bool eventually(Pred holds) {
  for (const auto give_up = MonoClock::now() + 10s; !holds(); std::this_thread::sleep_for(5ms)) {
    if (MonoClock::now() >= give_up) return false;
  }
  return true;
}

// A link that holds the hand-over of one job (the pool asks it for the job's disabled middleware
// while it hands the job to its child, and the answer waits until `release`), or whose step
// snapshots cannot be read.
class TestLink final : public LinkHooks {
 public:
  explicit TestLink(std::string held_job_id, bool unreadable_steps = false)
      : job_id_(std::move(held_job_id)), unreadable_steps_(unreadable_steps) {}
  void record_progress(const std::string&, int32_t) override {}
  void push_log_line(const std::string&, const std::string&, const std::string&, const std::string&,
                     std::optional<std::string>) override {}
  relay::StepAck commit_step(const relay::StepCommit& commit, Bytes, int64_t) override {
    return relay::refused_step_ack(commit.job_id, commit.seq, CoreError::other("no steps here"));
  }
  Result<std::vector<RecordedStep>> job_snapshot(const std::string&) override {
    if (unreadable_steps_) return CoreError::other("the step store is away");
    return std::vector<RecordedStep>{};
  }
  std::vector<std::string> disabled_middleware_of(const std::string& job_id) override {
    std::unique_lock lock(mu_);
    if (job_id == job_id_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return released_; });
    }
    return {};
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string job_id_;
  bool unreadable_steps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// A reserved job takes the room of one child, once: while it is handed to its child, the other
// ready idle child is still room. Counted both as reserved and as a busy child, it would hide that
// child from a scheduler that reads the room then, and nothing would wake that scheduler when the
// hand-over ends, the child idling while jobs wait.
TEST_F(PreforkFixture, AJobBeingHandedOverTakesOneChildsRoomOnce) {
  auto pool = std::make_shared<PreforkPool>(2, "", std::nullopt, false);
  auto held = std::make_shared<TestLink>("a");
  pool->set_side_channel(held);
  PoolRun run(pool);
  ASSERT_TRUE(eventually([&] { return pool->room() == 2; }));
  EXPECT_EQ(pool->taken(), 0u);
  ASSERT_TRUE(pool->reserve(job_named("a", "hang")));
  EXPECT_EQ(pool->room(), 1u);
  EXPECT_EQ(pool->taken(), 1u);  // its end frees room: a batch poll may wait for it
  run.send(job_named("a", "hang"));
  ASSERT_TRUE(held->wait_entered());
  EXPECT_EQ(pool->room(), 1u);
  EXPECT_EQ(pool->taken(), 1u);
  held->release();
  EXPECT_TRUE(eventually([&] { return child_log().find("\"id\":\"a\"") != std::string::npos; }));
  EXPECT_EQ(pool->room(), 1u);
  EXPECT_EQ(pool->taken(), 1u);
  ASSERT_TRUE(pool->reserve(job_named("b", "echo")));
  EXPECT_EQ(pool->room(), 0u);
  EXPECT_EQ(pool->taken(), 2u);
  EXPECT_FALSE(pool->reserve(job_named("c", "echo")));
  pool->unreserve("b");
  EXPECT_EQ(pool->room(), 1u);
  EXPECT_EQ(pool->taken(), 1u);
  pool->stop();
}

// Room freed without a job's end is notified too: the reservation of a job settled without a
// child (its committed steps could not be read).
TEST_F(PreforkFixture, AReservedJobSettledWithoutAChildNotifiesItsRoom) {
  auto pool = std::make_shared<PreforkPool>(2, "", std::nullopt, true);
  std::atomic<int> notified{0};
  pool->set_room_notify([&] { notified.fetch_add(1); });
  pool->set_step_relay(std::make_shared<TestLink>("", true));
  PoolRun run(pool);
  ASSERT_TRUE(eventually([&] { return pool->room() == 2; }));
  const int before = notified.load();
  ASSERT_TRUE(pool->reserve(job_named("u", "echo")));
  run.send(job_named("u", "echo"));
  auto failed = run.next();
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<scheduler::JobFailure>(*failed).job_id, "u");
  EXPECT_TRUE(eventually([&] { return pool->room() == 2; }));
  EXPECT_TRUE(eventually([&] { return notified.load() > before; }));
}

// The pool counts no room while it starts a child; a start that fails gives the other ready idle
// children back with a room notification, as a start that succeeds does.
TEST_F(PreforkFixture, AFailedRestartNotifiesTheRoomItHeld) {
  PoolOptions options;
  options.hello_timeout = 1000ms;
  auto pool = std::make_shared<PreforkPool>(2, "", std::nullopt, false, options);
  std::atomic<int> notified{0};
  pool->set_room_notify([&] { notified.fetch_add(1); });
  PoolRun run(pool);
  ASSERT_TRUE(eventually([&] { return pool->room() == 2; }));
  mode("silent");  // the crashed child's restarts never answer their handshake
  run.send(job_named("crash", "crash"));
  auto crashed = run.next();
  ASSERT_TRUE(crashed);
  EXPECT_EQ(std::get<scheduler::JobFailure>(*crashed).error,
            "prefork child exited while running the job (exit status 3)");
  ASSERT_TRUE(eventually([&] { return pool->room() == 0; }));  // a restart is under way
  const int before = notified.load();
  EXPECT_TRUE(eventually([&] { return pool->room() == 1; }));  // it failed: the other child is room again
  EXPECT_TRUE(eventually([&] { return notified.load() > before; }));
  pool->stop();
}

// A job handed over while every child is busy waits for a child to be free instead of taking a
// busy child's slot (which would lose the job that child is running).
TEST_F(PreforkFixture, AJobWaitsForAFreeChild) {
  PoolOptions options;
  options.watchdog_period = 50ms;
  auto pool = std::make_shared<PreforkPool>(1, "", std::nullopt, false, options);
  PoolRun run(pool);
  run.send(job_named("slow", "hang", 300));
  const auto deadline = MonoClock::now() + 10s;
  while (child_log().find("\"id\":\"slow\"") == std::string::npos && MonoClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  run.send(job_named("next", "echo"));
  auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<scheduler::JobFailure>(*first).error, "job timed out after 300ms");
  auto second = run.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<scheduler::JobSuccess>(*second).job_id, "next");
}

TEST_F(PreforkFixture, StaleLeasesAndForeignStepCommitsAreRefused) {
  auto tokens = std::make_shared<scheduler::ClaimTokenTable>();
  tokens->insert("s1", "CURRENT");
  tokens->insert("w1", "FIRST");
  tokens->insert("c1", "C");
  auto pool = std::make_shared<PreforkPool>(1, "", std::nullopt, false);
  pool->install_claim_tokens(tokens);
  PoolRun run(pool);
  // A failure under lease "old" is refused but leaves the child to the job it was handed under the
  // current lease: that job's own answer is reported, once.
  run.send(job_named("s1", "stale"));
  auto current = run.next();
  ASSERT_TRUE(current);
  EXPECT_EQ(std::get<scheduler::JobSuccess>(*current).job_id, "s1");
  EXPECT_FALSE(run.next(300ms).has_value());
  // The job is claimed again while its first attempt runs: that attempt's answer is refused and
  // frees the child without a result (the new claim answers for the job).
  run.send(job_named("w1", "slow"));
  for (auto give_up = MonoClock::now() + 10s; child_log().find("\"id\":\"w1\"") == std::string::npos;) {
    ASSERT_LT(MonoClock::now(), give_up);
    std::this_thread::sleep_for(5ms);
  }
  tokens->insert("w1", "SECOND");
  EXPECT_FALSE(run.next(600ms).has_value());
  run.send(job_named("c1", "commit"));
  auto r = run.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<scheduler::JobSuccess>(*r).result, Bytes{});
  run.finish();
  const std::string log = child_log();
  EXPECT_NE(log.find("{\"type\":\"step_ack\",\"job_id\":\"c1\",\"seq\":0,\"ok\":false,\"already\":false,"
                     "\"error\":\"step 'a#0' of job c1 cannot be committed: this worker relays no durable steps\","
                     "\"failure\":\"retryable\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("{\"type\":\"step_ack\",\"job_id\":\"someone-else\",\"seq\":1,\"ok\":false,\"already\":false,"
                     "\"error\":\"execution claim lost for job someone-else\",\"failure\":\"superseded\"}"),
            std::string::npos)
      << log;
}

TEST_F(PreforkFixture, CrashesTimeoutsAndHostileOutputFailTheAttemptAndRestartTheChild) {
  PoolOptions options;
  options.watchdog_period = 50ms;
  auto pool = std::make_shared<PreforkPool>(1, "", std::nullopt, false, options);
  PoolRun run(pool);
  struct Case {
    const char* task;
    int64_t timeout_ms;
    std::string error;
    bool timed_out;
  };
  const Case cases[] = {
      {"crash", 0, "prefork child exited while running the job (exit status 3)", false},
      {"hang", 300, "job timed out after 300ms", true},
      {"garbage", 0,
       "prefork child exited while running the job (killed by signal 9): it sent a malformed frame (malformed frame "
       "header: Invalid value. at byte 1) and was killed",
       false},
      {"oversized", 0,
       "prefork child exited while running the job (killed by signal 9): it sent a malformed frame (frame payload of "
       "1099511627776 bytes exceeds the 67108864 byte limit) and was killed",
       false},
      {"echo", 0, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "job" + std::to_string(n++);
    const auto start = MonoClock::now();
    run.send(job_named(id, c.task, c.timeout_ms));
    auto r = run.next();
    ASSERT_TRUE(r) << c.task;
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<scheduler::JobSuccess>(*r)) << c.task;
      continue;
    }
    const auto& f = std::get<scheduler::JobFailure>(*r);
    EXPECT_EQ(f.job_id, id);
    EXPECT_EQ(f.error, c.error);
    EXPECT_TRUE(f.should_retry);
    EXPECT_EQ(f.timed_out, c.timed_out);
    EXPECT_EQ(f.retry_count, 1);
    EXPECT_EQ(f.max_retries, 4);
    if (c.timed_out) {
      EXPECT_GE(MonoClock::now() - start, 300ms);
    }
  }
  EXPECT_FALSE(run.next(100ms).has_value());  // exactly one result per job
}

// A job whose metadata does not fit a header line reaches its child after the payload; one whose
// header does not fit even so fails at once, not retried, and its child is neither stopped nor
// handed anything.
TEST_F(PreforkFixture, JobsWhoseFieldsOutgrowTheHeader) {
  auto pool = std::make_shared<PreforkPool>(1, "", std::nullopt, false);
  PoolRun run(pool);
  Job big = job_named("big", "metadata");
  big.metadata = std::string(1 << 20, 'm');
  run.send(big);
  auto answered = run.next();
  ASSERT_TRUE(answered);
  const auto& success = std::get<scheduler::JobSuccess>(*answered);
  ASSERT_TRUE(success.result);
  EXPECT_EQ(std::string(success.result->begin(), success.result->end()), *big.metadata);

  Job unframed = job_named("unframed", std::string(relay::kMaxHeaderBytes, 't'));
  run.send(unframed);
  auto refused = run.next();
  ASSERT_TRUE(refused);
  const auto& f = std::get<scheduler::JobFailure>(*refused);
  EXPECT_EQ(f.error, "job unframed cannot be handed to a prefork child: frame header exceeds 65536 bytes");
  EXPECT_FALSE(f.should_retry);

  run.send(job_named("after", "echo"));
  auto after = run.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(std::get<scheduler::JobSuccess>(*after).job_id, "after");
  run.finish();
  const std::string log = child_log();
  EXPECT_EQ(log.find("argv"), log.rfind("argv")) << "the child was started again";
  EXPECT_EQ(log.find("unframed"), std::string::npos);
}

TEST(PreforkInterpreter, KorvelPythonNamesItUnlessUnsetOrNotUtf8) {
  const char* kept = std::getenv("KORVEL_PYTHON");
  const std::string restore = kept ? kept : "";
  struct Case {
    const char* value;  // null: unset
    std::string interpreter;
    std::string with_fallback;  // the worker's own interpreter given as the fallback
  };
  const Case cases[] = {
      {nullptr, "python", "/venv/bin/python"},
      {"/opt/py/bin/python3", "/opt/py/bin/python3", "/opt/py/bin/python3"},
      {"/opt/pyth\xc3\xb6n", "/opt/pyth\xc3\xb6n", "/opt/pyth\xc3\xb6n"},
      {"", "", ""},  // passed on: every start then fails
      {"/opt/py\xff", "python", "/venv/bin/python"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("KORVEL_PYTHON", c.value, 1);
    } else {
      ::unsetenv("KORVEL_PYTHON");
    }
    EXPECT_EQ(interpreter_from_env(), c.interpreter) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(interpreter_from_env("/venv/bin/python"), c.with_fallback) << (c.value ? c.value : "(unset)");
  }
  if (kept) {
    ::setenv("KORVEL_PYTHON", restore.c_str(), 1);
  } else {
    ::unsetenv("KORVEL_PYTHON");
  }
}

// A child that stops reading its input is stopped and restarted; the job that could not be written
// to it never ran and goes to the restart without a failed attempt.
TEST_F(PreforkFixture, AJobThatCannotBeWrittenToItsChildGoesToAnotherWithoutAFailure) {
  auto pool = std::make_shared<PreforkPool>(1, "", std::nullopt, false);
  PoolRun run(pool);
  run.send(job_named("closes", "close_input"));
  auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<scheduler::JobSuccess>(*first).job_id, "closes");
  run.send(job_named("next", "echo"));
  auto second = run.next();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<scheduler::JobSuccess>(*second))
      << std::get<scheduler::JobFailure>(*second).error;
  EXPECT_EQ(std::get<scheduler::JobSuccess>(*second).job_id, "next");
  EXPECT_FALSE(run.next(300ms).has_value());
}

// When no child starts the run fails saying why, and every job it is handed goes back.
TEST_F(PreforkFixture, APoolThatStartsNoChildFailsAndGivesEveryJobBack) {
  ::setenv("KORVEL_PYTHON", dir_.file("no-such-python").c_str(), 1);
  auto pool = std::make_shared<PreforkPool>(2, "", std::nullopt, false);
  std::mutex mu;
  std::vector<std::string> given_back;
  pool->set_give_back([&](const Job& job) {
    std::lock_guard lock(mu);
    given_back.push_back(job.id);
  });
  {
    PoolRun run(pool);
    run.send(job_named("a", "echo"));
    run.send(job_named("b", "echo"));
    for (const auto give_up = MonoClock::now() + 10s; !pool->failed_start() && MonoClock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pool->failed_start(), "no prefork child could be started: failed to spawn child: No such file or directory");
    EXPECT_FALSE(run.next(100ms).has_value());
  }
  EXPECT_EQ(given_back, (std::vector<std::string>{"a", "b"}));
}

// A pool stopped before its run (a drain that began while the worker started) starts no child and
// gives back the jobs it is handed, without failing.
TEST_F(PreforkFixture, AStoppedPoolStartsNoChild) {
  auto pool = std::make_shared<PreforkPool>(2, "", std::nullopt, false);
  std::atomic<int> given_back{0};
  pool->set_give_back([&](const Job&) { given_back.fetch_add(1); });
  EXPECT_FALSE(pool->stop());
  {
    PoolRun run(pool);
    run.send(job_named("a", "echo"));
    for (const auto give_up = MonoClock::now() + 10s; given_back.load() == 0 && MonoClock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(run.next(100ms).has_value());
  }
  EXPECT_EQ(given_back.load(), 1);
  EXPECT_FALSE(pool->failed_start().has_value());
  EXPECT_EQ(child_log(), "");
}

std::atomic<int> g_sigterm_handled{0};
void note_sigterm(int) { g_sigterm_handled.fetch_add(1); }

// A stop signal is counted as it arrives, in front of the handler set for it, which still runs;
// until the run has acted on it the pool hands no job to a child, and a stop gives the job back.
TEST_F(PreforkFixture, AStopSignalHoldsJobsUntilTheRunActsOnIt) {
  struct sigaction previous {}, handler {};
  handler.sa_handler = note_sigterm;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &previous), 0);
  stop_signals::watch();
  stop_signals::watch();  // once in front, it stays so
  stop_signals::acted_on(stop_signals::arrived());
  auto pool = std::make_shared<PreforkPool>(1, "", std::nullopt, false);
  pool->hold_on_stop_signals();
  std::atomic<int> given_back{0};
  pool->set_give_back([&](const Job&) { given_back.fetch_add(1); });
  {
    PoolRun run(pool);
    const uint64_t before = stop_signals::arrived();
    const int handled = g_sigterm_handled.load();
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(g_sigterm_handled.load(), handled + 1);
    EXPECT_EQ(stop_signals::arrived(), before + 1);
    EXPECT_TRUE(stop_signals::pending());
    run.send(job_named("held", "echo"));
    EXPECT_FALSE(run.next(500ms).has_value());
    stop_signals::acted_on(stop_signals::arrived());  // the handlers ran and asked for no stop
    auto answered = run.next();
    ASSERT_TRUE(answered);
    EXPECT_EQ(std::get<scheduler::JobSuccess>(*answered).job_id, "held");

    ASSERT_EQ(::raise(SIGTERM), 0);
    run.send(job_named("given-back", "echo"));
    EXPECT_FALSE(run.next(300ms).has_value());
    pool->stop();  // the run acted on it by stopping
    for (const auto give_up = MonoClock::now() + 10s; given_back.load() == 0 && MonoClock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(given_back.load(), 1);
  }
  stop_signals::acted_on(stop_signals::arrived());
  ::sigaction(SIGTERM, &previous, nullptr);
}

TEST_F(PreforkFixture, CancelsReachTheChildRunningTheJob) {
  auto pool = std::make_shared<PreforkPool>(2, "", std::nullopt, false);
  PoolRun run(pool);
  run.send(job_named("a", "hang"));
  run.send(job_named("b", "hang"));
  // Each child logs its job frame once it has read it.
  const auto deadline = MonoClock::now() + 10s;
  while ((child_log().find("\"id\":\"b\"") == std::string::npos || child_log().find("\"id\":\"a\"") == std::string::npos) &&
         MonoClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  pool->cancel("nobody");
  pool->cancel("b");
  const auto until = MonoClock::now() + 10s;
  while (child_log().find("{\"type\":\"cancel\",\"job_id\":\"b\"}") == std::string::npos && MonoClock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(child_log().find("{\"type\":\"cancel\",\"job_id\":\"b\"}"), std::string::npos);
  EXPECT_EQ(child_log().find("nobody"), std::string::npos);
}

}  // namespace
}  // namespace korvel::worker::prefork
