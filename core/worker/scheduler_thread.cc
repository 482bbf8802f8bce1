#include "core/worker/scheduler_thread.h"

#include <system_error>

#include "core/scheduler/loop.h"
#include "core/worker/blocking_pool.h"

namespace korvel::worker {

Status SchedulerThread::start(std::optional<bool> push_dispatch, std::shared_ptr<scheduler::SchedulerState> state,
                              std::shared_ptr<TaskPool> pool, ResultSender results, size_t in_flight) {
  auto [job_tx, job_rx] = scheduler::make_job_channel(in_flight);
  // The poller claims only what the pool can start at once.
  pool->set_room_notify([weak = std::weak_ptr<scheduler::SchedulerState>(state)] {
    if (auto s = weak.lock()) scheduler::dispatcher::room_freed(*s);
  });
  state->start_room = pool;
  state->attempt_timed_out = [weak = std::weak_ptr<TaskPool>(pool)](const scheduler::TimedOutAttempt& attempt) {
    if (auto p = weak.lock()) p->timed_out(attempt);
  };
  // The intake first: should the loop fail to start, its job sender goes with it, the channel
  // closes and the intake ends without a job.
  running_->store(1);
  try {
    intake_ = std::thread([pool, rx = std::move(job_rx), tx = std::move(results), running = running_]() mutable {
      pool->run(std::move(rx), std::move(tx));
      running->fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    running_->store(0);
    return thread_start_error("the task pool intake thread", e);
  }
  running_->fetch_add(1);
  try {
    loop_ = std::thread([push_dispatch, state, tx = std::move(job_tx), running = running_]() mutable {
      scheduler::set_up_push(push_dispatch, *state);
      scheduler::scheduler_run_loop(state, std::move(tx), scheduler::default_loop_steps());
      running->fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    running_->fetch_sub(1);
    intake_.join();
    return thread_start_error("the scheduler loop thread", e);
  }
  return {};
}

void SchedulerThread::join() {
  if (loop_.joinable()) loop_.join();
  if (intake_.joinable()) intake_.join();
}

}  // namespace korvel::worker
