#include "core/worker/result_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::worker {
namespace {

using std::chrono::milliseconds;

std::vector<scheduler::JobResult> batch_of(std::initializer_list<const char*> ids) {
  std::vector<scheduler::JobResult> batch;
  for (const char* id : ids) batch.push_back(scheduler::JobSuccess{id, "task", std::nullopt, 0});
  return batch;
}

std::vector<std::string> ids_of(const std::vector<scheduler::JobResult>& batch) {
  std::vector<std::string> ids;
  for (const scheduler::JobResult& r : batch) ids.push_back(scheduler::job_id_of(r));
  return ids;
}

// A result handler whose calls wait until the test opens the gate; each completes its jobs.
class GatedHandler {
 public:
  ResultWriter::Handler handler() {
    return [this](std::vector<scheduler::JobResult>& batch) {
      gate_.wait();
      std::vector<Result<scheduler::JobOutcome>> out;
      for (const scheduler::JobResult& r : batch) {
        out.emplace_back(scheduler::outcome::Completed{0, scheduler::job_id_of(r), "task"});
      }
      return out;
    };
  }
  void open() { opened_.set_value(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
};

// The orphaned calls a handed-off writer settled, in the order they came.
struct Orphans {
  std::mutex mu;  // guards ids
  std::vector<std::string> ids;
  ResultWriter::Orphaned sink() {
    return [this](ResultWriter::Finished call) {
      ASSERT_EQ(call.outcomes.size(), call.batch.size());
      std::lock_guard lock(mu);
      for (const std::string& id : ids_of(call.batch)) ids.push_back(id);
    };
  }
};

// The writer reads the channel in batches; a batch the owner submits runs before the channel's next
// one; the owner's wait is not held by a held-up call; the channel's end is reported once it is empty.
TEST(ResultWriterTest, ReadsTheChannelInBatchesPutsSubmittedBatchesFirstAndNeverHoldsTheOwner) {
  GatedHandler handler;
  Orphans orphans;
  auto [tx, rx] = scheduler::make_channel<scheduler::JobResult>(8);
  for (scheduler::JobResult& r : batch_of({"a", "b"})) ASSERT_EQ(tx.try_send(r), scheduler::SendResult::Sent);
  auto writer = ResultWriter::start(handler.handler(), orphans.sink(), std::move(rx));
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  std::unique_ptr<ResultWriter> w = std::move(writer).value();

  while (!w->busy()) std::this_thread::yield();  // the channel's batch is taken, its call held up
  for (scheduler::JobResult& r : batch_of({"c"})) ASSERT_EQ(tx.try_send(r), scheduler::SendResult::Sent);
  w->submit(batch_of({"kept"}));
  EXPECT_FALSE(w->wait_for(milliseconds(20)).has_value()) << "the held-up call does not hold the owner";
  handler.open();

  std::vector<std::pair<std::vector<std::string>, bool>> calls;
  while (calls.size() < 3) {
    std::optional<ResultWriter::Finished> done = w->wait_for(milliseconds(10000));
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->outcomes.size(), done->batch.size());
    calls.emplace_back(ids_of(done->batch), done->submitted);
  }
  const std::vector<std::pair<std::vector<std::string>, bool>> expected = {
      {{"a", "b"}, false}, {{"kept"}, true}, {{"c"}, false}};
  EXPECT_EQ(calls, expected);
  EXPECT_FALSE(w->busy());
  EXPECT_FALSE(w->disconnected());
  { auto gone = std::move(tx); }
  while (!w->disconnected()) std::this_thread::yield();
  w.reset();
  EXPECT_TRUE(orphans.ids.empty());
}

// Reading stops while a call is held up and results wait in the channel: they are still handled, as
// one batch after the one submitted before the stop, while a result sent after it finds the channel
// closed (its sender knows it was not taken).
TEST(ResultWriterTest, ResultsWaitingWhenReadingStopsAreHandledAndLaterOnesAreRefused) {
  GatedHandler handler;
  Orphans orphans;
  auto [tx, rx] = scheduler::make_channel<scheduler::JobResult>(8);
  for (scheduler::JobResult& r : batch_of({"a"})) ASSERT_EQ(tx.try_send(r), scheduler::SendResult::Sent);
  auto writer = ResultWriter::start(handler.handler(), orphans.sink(), std::move(rx));
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  std::unique_ptr<ResultWriter> w = std::move(writer).value();

  while (!w->busy()) std::this_thread::yield();  // "a" is taken, its call held up
  for (scheduler::JobResult& r : batch_of({"b", "c"})) ASSERT_EQ(tx.try_send(r), scheduler::SendResult::Sent);
  w->submit(batch_of({"kept"}));
  w->stop_reading();
  for (scheduler::JobResult& r : batch_of({"late"})) EXPECT_EQ(tx.send(r), scheduler::SendResult::Closed);
  handler.open();

  std::vector<std::pair<std::vector<std::string>, bool>> calls;
  while (calls.size() < 3) {
    std::optional<ResultWriter::Finished> done = w->wait_for(milliseconds(10000));
    ASSERT_TRUE(done.has_value());
    calls.emplace_back(ids_of(done->batch), done->submitted);
  }
  const std::vector<std::pair<std::vector<std::string>, bool>> expected = {
      {{"a"}, false}, {{"kept"}, true}, {{"b", "c"}, false}};
  EXPECT_EQ(calls, expected);
  EXPECT_FALSE(w->busy());
}

// A run that cannot wait hands the writer off: the call held up and the batch submitted behind it
// reach the orphan function once each, and joining the handed-off writers waits for them. A writer
// whose call ends while it is being handed off settles it once too, from whichever side saw it end.
TEST(ResultWriterTest, AHandedOffWriterSettlesEverySubmittedBatchOnceAndIsJoined) {
  Orphans orphans;
  GatedHandler held;
  auto [tx, rx] = scheduler::make_channel<scheduler::JobResult>(8);
  auto started = ResultWriter::start(held.handler(), orphans.sink(), std::move(rx));
  ASSERT_TRUE(started.ok());
  std::unique_ptr<ResultWriter> w = std::move(started).value();
  w->submit(batch_of({"held"}));
  w->submit(batch_of({"behind"}));
  ResultWriter::hand_off(std::move(w));
  {
    std::lock_guard lock(orphans.mu);
    EXPECT_TRUE(orphans.ids.empty()) << "nothing is settled before the held-up call ends";
  }

  GatedHandler racing;
  auto [tx2, rx2] = scheduler::make_channel<scheduler::JobResult>(8);
  auto second = ResultWriter::start(racing.handler(), orphans.sink(), std::move(rx2));
  ASSERT_TRUE(second.ok());
  std::unique_ptr<ResultWriter> r = std::move(second).value();
  r->submit(batch_of({"racing"}));
  racing.open();
  ResultWriter::hand_off(std::move(r));

  held.open();
  join_left_running();
  std::lock_guard lock(orphans.mu);
  std::sort(orphans.ids.begin(), orphans.ids.end());
  EXPECT_EQ(orphans.ids, (std::vector<std::string>{"behind", "held", "racing"}));
}

}  // namespace
}  // namespace korvel::worker
