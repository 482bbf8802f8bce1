// The prefork pool's slot table: for each child, the one job it was last handed and not yet
// reported. Shared by the supervisor (dispatch), the child's reader (outcome), the cancel router
// (lookup) and the watchdog (time-outs); whoever takes a slot reports that job, so a job gets at
// most one result from the pool.
//
// Thread-safety: every operation locks one entry at a time, for that operation only; a slot that
// is emptied wakes `wait_free_for`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvel::worker::prefork {

using MonoClock = std::chrono::steady_clock;

struct ChildSlot {
  std::string job_id;
  std::string task_name;
  MonoClock::time_point started;
  std::optional<MonoClock::time_point> deadline;  // none for timeout_ms <= 0 or an unrepresentable sum
  int64_t timeout_ms = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  uint64_t generation = 0;  // which start of the child the job was handed to
  std::optional<std::string> lease;  // the claim lease the job was handed with
  std::optional<int64_t> epoch = std::nullopt;  // the epoch of the claim the job was handed over under, when known
  bool sent = false;  // its job frame was written to the child
};

// started + timeout_ms, or none.
std::optional<MonoClock::time_point> slot_deadline(MonoClock::time_point started, int64_t timeout_ms);

class SlotTable {
 public:
  // `on_free` (may be empty) is called after each slot is emptied, with no lock held.
  explicit SlotTable(size_t n, std::function<void()> on_free = {});

  size_t size() const { return n_; }
  std::optional<ChildSlot> replace(size_t i, ChildSlot slot);
  std::optional<ChildSlot> take(size_t i);
  std::optional<ChildSlot> peek(size_t i) const;
  // Takes the slot when it has a deadline at or before `now`.
  std::optional<ChildSlot> take_if_expired(size_t i, MonoClock::time_point now);
  // Takes the slot when it holds `job_id` handed to start `generation` of the child: a frame read
  // from an earlier start never takes a later start's job.
  std::optional<ChildSlot> take_if_job(size_t i, const std::string& job_id, uint64_t generation);
  // As take_if_job, and only when the job was handed with `lease`: an answer under an old lease
  // frees the child only when it is that attempt's own answer.
  std::optional<ChildSlot> take_if_lease(size_t i, const std::string& job_id, uint64_t generation,
                                         const std::optional<std::string>& lease);
  // Marks the slot holding `job_id` as sent: its job frame was written to the child.
  void mark_sent(size_t i, const std::string& job_id);
  // Takes the slot when it was handed to start `generation` of the child and its job frame was
  // written. A job whose frame is still being written stays (`in_flight`, when given, says there
  // is one): its sender either marks it sent or, the write having failed, takes it back.
  std::optional<ChildSlot> take_if_generation(size_t i, uint64_t generation, bool* in_flight = nullptr);
  // The first child (in index order) whose slot holds `job_id`: (true, i), or (false, n).
  std::pair<bool, size_t> find_job(const std::string& job_id) const;
  bool is_free(size_t i) const;
  // Waits up to `wait` for some slot to be empty; true when one is.
  bool wait_free_for(std::chrono::milliseconds wait);

 private:
  // Takes slot i when it holds a job for which `pred` is true; wakes `wait_free_for`.
  template <class Pred>
  std::optional<ChildSlot> take_where(size_t i, Pred&& pred);

  struct Entry {
    mutable std::mutex mu;  // guards slot
    std::optional<ChildSlot> slot;
  };
  size_t n_;
  std::unique_ptr<Entry[]> entries_;
  std::mutex freed_mu_;  // taken after an entry's mutex is released, never while one is held
  std::condition_variable freed_;
  std::function<void()> on_free_;
};

}  // namespace korvel::worker::prefork
