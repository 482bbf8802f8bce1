#include "core/worker/scheduler_thread.h"

#include <system_error>

#include "core/scheduler/loop.h"

namespace korvel::worker {

bool SchedulerThread::start(std::optional<bool> push_dispatch, std::shared_ptr<scheduler::SchedulerState> state,
                            std::shared_ptr<TaskPool> pool, ResultSender results, size_t workers) {
  auto [job_tx, job_rx] = scheduler::make_job_channel(workers);
  auto intake = [pool, rx = std::make_shared<scheduler::JobReceiver>(std::move(job_rx)),
                 tx = std::make_shared<ResultSender>(std::move(results))]() mutable {
    pool->run(std::move(*rx), std::move(*tx));
  };
  try {
    thread_ = std::thread([push_dispatch, state, tx = std::move(job_tx), intake = std::move(intake),
                           finished = finished_]() mutable {
      scheduler::scheduler_thread_task(push_dispatch, state, std::move(tx), std::move(intake),
                                       scheduler::default_loop_steps());
      finished->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void SchedulerThread::join() {
  if (thread_.joinable()) thread_.join();
}

void SchedulerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace korvel::worker
