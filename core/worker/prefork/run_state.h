// The state one run of the prefork pool shares with its threads. Internal to the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/relay/stream.h"
#include "core/scheduler/job_result.h"
#include "core/worker/prefork/child.h"
#include "core/worker/prefork/pool.h"
#include "core/worker/prefork/slots.h"

namespace korvel::worker::prefork {

// One child index. Its writer mutex, process mutex and slot entry are never held together.
struct ChildCell {
  std::mutex writer_mu;  // guards writer
  std::unique_ptr<relay::BufferedWriter> writer;
  std::mutex process_mu;  // guards process and process_generation
  std::unique_ptr<ChildProcess> process;
  uint64_t process_generation = 0;
  std::atomic<uint64_t> generation{0};  // bumped by every successful start
  std::atomic<bool> steps{false};
  std::atomic<bool> lease{false};
  // Supervisor thread only: start failures in a row and when the next start may be tried.
  uint32_t failed_starts = 0;
  MonoClock::time_point next_start{};
};

struct RunState {
  RunState(const PreforkPool& pool, size_t n)
      : slots(n, pool.room_notify_), cells(std::make_unique<ChildCell[]>(n)), side_channel(pool.side_channel_),
        step_relay(pool.step_relay_), relay_steps(pool.relay_steps_), room_notify(pool.room_notify_) {}

  std::shared_ptr<LinkHooks> side_channel_link() const { return link_of(*side_channel); }
  std::shared_ptr<LinkHooks> step_relay_link() const { return link_of(*step_relay); }

  SlotTable slots;
  std::unique_ptr<ChildCell[]> cells;
  std::shared_ptr<PreforkPool::LinkCell> side_channel;
  std::shared_ptr<PreforkPool::LinkCell> step_relay;
  bool relay_steps;
  // Children being started by the supervisor: while any is, the pool takes no new job (the
  // supervisor could not hand it over before the start ends).
  std::atomic<int> starting{0};
  std::function<void()> room_notify;  // may be empty: a child is ready or idle again

  // Child i is started, answers, and holds no job.
  bool ready_and_idle(size_t i);

  // The room of this run: its ready idle children less the jobs reserved for them; none while a
  // child is being started.
  uint64_t room();
  // The jobs reserved plus the children running a job.
  uint64_t taken();
  // Reserves room for `job_id`; false when there is none.
  bool reserve(const std::string& job_id);
  // Ends the reservation of a job that will not take a child (given back, settled without one, or
  // never handed over); true when it had one.
  bool forget(const std::string& job_id);
  // Puts `slot`'s job in child i's slot and ends its reservation in the same step, so `room` never
  // counts the job twice (as reserved and as its child's job); true when the job was reserved.
  bool seat(size_t i, ChildSlot slot);
  // Takes back the slot of a job whose frame never reached child i, its reservation (when it had
  // one) standing again first; false when someone else has settled the job meanwhile.
  bool unseat(size_t i, const std::string& job_id, uint64_t generation, bool reserved_job);
  std::atomic<bool> shutting_down{false};  // the children were told to end: their output ending is expected

  // Taken before any cell's or slot entry's mutex, never while one is held.
  std::mutex room_mu;  // guards reserved
  std::unordered_set<std::string> reserved;  // jobs reserved for a child that have not taken it yet

  std::mutex watchdog_mu;  // guards watchdog_stop
  std::condition_variable watchdog_cv;
  bool watchdog_stop = false;

 private:
  uint64_t room_locked();

  static std::shared_ptr<LinkHooks> link_of(PreforkPool::LinkCell& cell) {
    std::lock_guard lock(cell.mu);
    return cell.link;
  }
};

// The failure reported for a job its child can no longer answer for.
scheduler::JobFailure lost_job_failure(const ChildSlot& slot, std::string error);

// The reader thread of start `generation` of child `index`.
void reader_loop(std::shared_ptr<RunState> state, size_t index, uint64_t generation,
                 std::unique_ptr<relay::BufferedReader> reader, ResultSender results,
                 std::shared_ptr<scheduler::ClaimTokenTable> tokens);

// The watchdog thread: every `period`, times out the jobs whose deadline has passed.
void watchdog_loop(std::shared_ptr<RunState> state, ResultSender results, std::chrono::milliseconds period);

}  // namespace korvel::worker::prefork
