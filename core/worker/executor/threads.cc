/*
 * Runs an executor's connection to its scheduler on four threads: a reader that turns incoming
 * frames into calls on the link and the pool, the pool's runner, a sender of results and side
 * traffic, and a heartbeat. Jobs go from the reader through LinkState and a bounded channel to the
 * pool, and their results come back through a second channel to the sender. The threads share one
 * LinkState, whose flags also tell wait and stop how far the shutdown has come.
 */
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/relay/frame.h"
#include "core/worker/executor/executor.h"

namespace korvel::worker::executor {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each sleep and channel wait here, so the polling loops see a flag change within about 20
// ms without being woken.
constexpr auto kSlice = std::chrono::milliseconds(20);

void reader_thread(std::shared_ptr<LinkState> link, std::unique_ptr<relay::BufferedReader> reader,
                   std::shared_ptr<TaskPool> pool) {
  std::vector<std::string> warned;
  for (;;) {
    auto read = relay::read_scheduler_message(*reader);
    if (!read.ok()) {
      if (read.error().kind == relay::ProtocolErrorKind::PeerClosed) {
        KORVEL_LOG_INFO(kTarget, "[korvel] scheduler closed the connection to executor {}", link->executor_id());
      } else if (!link->stopping()) {
        KORVEL_LOG_WARN(kTarget, "[korvel] executor {} read error: {}", link->executor_id(), read.error().to_string());
      }
      break;
    }
    if (auto* unknown = std::get_if<relay::UnknownFrame>(&read.value())) {
      // One warning per frame type, so a scheduler that keeps sending an unknown type does not
      // flood the log.
      if (std::find(warned.begin(), warned.end(), unknown->type) == warned.end()) {
        warned.push_back(unknown->type);
        KORVEL_LOG_WARN(kTarget,
                        "[korvel] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the "
                        "executor to use it)",
                        unknown->type, link->executor_id());
      }
      continue;
    }
    auto& frame = std::get<relay::Frame<relay::SchedulerMessage>>(read.value());
    if (auto* job = std::get_if<relay::JobFrame>(&frame.message)) {
      link->admit_job(std::move(*job), std::move(frame.trailing));
    } else if (std::holds_alternative<relay::HelloAck>(frame.message)) {
      link->admit_handshake_frame();
    } else if (auto* steps = std::get_if<relay::JobSteps>(&frame.message)) {
      link->store_job_steps(steps->job_id, frame.trailing);
    } else if (auto* ack = std::get_if<relay::StepAck>(&frame.message)) {
      link->deliver_step_ack(std::move(*ack));
    } else if (auto* cancel = std::get_if<relay::Cancel>(&frame.message)) {
      pool->cancel(cancel->job_id);
    } else {
      // The one message kind left is treated as a shutdown request, so a new SchedulerMessage
      // alternative needs its own branch above or it would end the connection.
      KORVEL_LOG_INFO(kTarget, "[korvel] scheduler asked executor {} to shut down", link->executor_id());
      break;
    }
  }
  // Every way out of the loop passes here. The ended flag is set last, so a caller that wait
  // releases finds the shutdown already requested and the pool told to stop.
  link->fail_ack_waiters();
  link->request_shutdown();
  pool->stop();
  link->set_ended();
}

void results_thread(std::shared_ptr<LinkState> link, worker::ResultReceiver results) {
  for (;;) {
    if (std::optional<scheduler::JobResult> r = results.recv_for(kSlice)) {
      // The side channel is flushed before the outcome, so what a job produced there is not sent
      // after its result.
      if (!link->flush_side_channel() || !link->send_outcome(*r)) break;
      continue;
    }
    // No more results can come, so one last flush is made; its failure changes nothing, as the
    // loop ends either way.
    if (results.is_closed()) {
      (void)link->flush_side_channel();
      break;
    }
    if (link->take_progress_signal() && !link->flush_progress()) break;
    // Progress and log lines go out only when a slice brought no result. The flag carries a failed
    // send out of the inner loop, which break alone would not.
    bool failed = false;
    while (std::optional<LogLine> line = link->take_log_line()) {
      if (!link->send_log_line(*line)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  if (const uint64_t dropped = link->dropped_log_lines()) {
    KORVEL_LOG_WARN(kTarget,
                    "[korvel] executor {} dropped {} task log line(s) that were produced faster than they could be sent",
                    link->executor_id(), dropped);
  }
  // Set after a failed send too, so stop does not spend its whole budget waiting for a sender that
  // has gone.
  link->set_results_done();
}

void heartbeat_thread(std::shared_ptr<LinkState> link, std::chrono::milliseconds interval) {
  for (;;) {
    // The interval is slept in slices to notice a stop early: 50 ms becomes about 20, 20 and 10.
    const auto deadline = Clock::now() + interval;
    while (Clock::now() < deadline) {
      if (link->stopping()) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, deadline - Clock::now()));
    }
    if (link->stopping()) return;
    if (!link->send_frame(relay::Heartbeat{link->free_slots()}, {})) return;
  }
}

// Turns the std::system_error of a thread that cannot be created into false; `threads` then holds
// just those started before.
template <class Fn>
bool start(std::vector<std::thread>& threads, Fn&& fn) {
  try {
    threads.emplace_back(std::forward<Fn>(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::variant<ExecutorHandle, std::string> start_threads(ExecutorLink link, std::shared_ptr<TaskPool> pool) {
  // Zero slots count as one, so the channels never get a capacity of zero: 0 slots give 2 places,
  // 4 slots give 8.
  const size_t slots = link.settings.slots == 0 ? 1 : link.settings.slots;
  auto [job_tx, job_rx] = scheduler::make_channel<Job>(2 * slots);
  auto [result_tx, result_rx] = scheduler::make_channel<scheduler::JobResult>(2 * slots);
  ExecutorHandle handle;
  handle.shutdown_budget = link.settings.shutdown_budget;
  handle.pool = pool;
  handle.link = std::make_shared<LinkState>(link, std::move(job_tx));
  const auto interval = link.settings.heartbeat_interval;
  auto reader = std::move(link.reader);
  auto& st = handle.link;
  const char* failed = nullptr;
  // The reader starts last, so no job is taken off the connection before the threads that run it
  // and send its result exist.
  if (!start(handle.threads, [pool, rx = std::move(job_rx), tx = std::move(result_tx)]() mutable {
        pool->run(std::move(rx), std::move(tx));
      })) {
    failed = "runtime";
  } else if (!start(handle.threads, [st, rx = std::move(result_rx)]() mutable { results_thread(st, std::move(rx)); })) {
    failed = "result";
  } else if (!start(handle.threads, [st, interval] { heartbeat_thread(st, interval); })) {
    failed = "heartbeat";
  } else if (!start(handle.threads, [st, pool, r = std::move(reader)]() mutable {
               reader_thread(st, std::move(r), pool);
             })) {
    failed = "reader";
  }
  if (failed) {
    st->request_shutdown();
    pool->stop();
    st->controls().shutdown();
    // Threads already started must be joined before the handle goes away, since destroying a
    // joinable std::thread terminates the process.
    for (std::thread& t : handle.threads) t.join();
    return fmt::format("could not start the executor {} thread", failed);
  }
  return handle;
}

bool wait(const LinkState& link, std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  // A timeout too large to add to the current time would overflow the clock, so it means waiting
  // without a deadline.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const std::optional<Clock::time_point> deadline =
      timeout < room ? std::optional<Clock::time_point>(now + timeout) : std::nullopt;
  for (;;) {
    if (link.ended()) return true;
    const auto t = Clock::now();
    if (deadline && t >= *deadline) return false;
    std::this_thread::sleep_for(deadline ? std::min<Clock::duration>(kSlice, *deadline - t) : kSlice);
  }
}

void stop(ExecutorHandle handle) {
  LinkState& link = *handle.link;
  link.request_shutdown();
  // The pool stops first and the connection stays up while results drain; it is shut down once
  // they are sent or the budget is spent.
  handle.pool->stop();
  const auto deadline = Clock::now() + handle.shutdown_budget;
  while (!link.results_done() && Clock::now() < deadline) std::this_thread::sleep_for(kSlice);
  if (link.in_flight() > 0) {
    KORVEL_LOG_WARN(kTarget,
                    "[korvel] executor {} did not drain {} job(s) within the shutdown budget; disconnecting \u2014 they "
                    "will be reaped",
                    link.executor_id(), link.in_flight());
  }
  link.controls().shutdown();
  // Joining could block past the budget when the results are not done, so the threads are detached
  // instead. Their lambdas own shared pointers to the link and the pool, which therefore outlive
  // this handle.
  if (link.results_done()) {
    for (std::thread& t : handle.threads) t.join();
  } else {
    for (std::thread& t : handle.threads) t.detach();
  }
  link.release_job_state();
  KORVEL_LOG_INFO(kTarget, "[korvel] executor {} detached", link.executor_id());
}

}  // namespace korvel::worker::executor
