/*
 * Hands audit records from the calling threads to one detached writer thread through a
 * mutex-guarded queue. RecorderSlot classifies a request and offers the records; writer_loop takes
 * them out in batches and appends them to storage without holding the channel lock. On shutdown,
 * close sets `closed`, the writer drains the queue and answers with `finished`. The thread and the
 * Recorder share ownership of the Channel, so it stays valid for whichever ends last.
 */
#include "core/audit/recorder.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "core/audit/classify.h"
#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/storage/history.h"

namespace korvel::audit {
namespace {

constexpr std::string_view kTarget = "korvel_core::audit::recorder";
constexpr std::string_view kFallbackTarget = "korvel::audit";
constexpr size_t kCapacity = 4096;
constexpr size_t kBatch = 256;
constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr auto kPruneEvery = std::chrono::hours(1);

void log_record(const AuditRecord& r, std::string_view reason) {
  KORVEL_LOG_WARN(kFallbackTarget, "{}: {}", reason, r.write_json());
}

// The channel between recorders and the writer, and the writer's end signal.
struct Channel {
  std::mutex mu;  // guards everything below
  // Serves both directions: the writer waits on it for records or `closed`, and close waits on it
  // for `finished`. Hence notify_all, which cannot wake only the wrong side.
  std::condition_variable changed;
  std::deque<AuditRecord> records;
  bool closed = false;    // no more records will come
  bool finished = false;  // the writer has stored or logged everything and ended
};

// The arguments are taken by value because the thread is detached and may outlive the RecorderSlot
// that started it.
void writer_loop(std::shared_ptr<Channel> ch, storage::Storage storage, std::string ns,
                 std::chrono::seconds retention) {
  pthread_setname_np(pthread_self(), "korvel-audit");
  // Saturates, so a huge retention gives a cutoff far in the past instead of wrapping round.
  const int64_t retention_ms = saturating_mul(static_cast<int64_t>(std::min<int64_t>(retention.count(), INT64_MAX)), 1000);
  auto next_prune = std::chrono::steady_clock::now();
  for (;;) {
    if (retention.count() > 0 && std::chrono::steady_clock::now() >= next_prune) {
      const int64_t cutoff = saturating_sub(clock::now_ms(), retention_ms);
      auto pruned = storage::prune_audit(storage, ns, cutoff, cutoff);
      if (!pruned.ok()) {
        KORVEL_LOG_WARN(kTarget, "audit: pruning '{}' failed: {}", ns, pruned.error().to_string());
      } else if (*pruned > 0) {
        KORVEL_LOG_INFO(kTarget, "audit: pruned {} record(s) past the retention window in '{}'", *pruned, ns);
      }
      // Set after a failed prune too, so a failure is tried again at the next interval, not on the
      // next batch.
      next_prune = std::chrono::steady_clock::now() + kPruneEvery;
    }
    std::vector<AuditRecord> batch;
    {
      std::unique_lock lock(ch->mu);
      ch->changed.wait_until(lock, next_prune, [&] { return !ch->records.empty() || ch->closed; });
      // Ends only when the queue is empty as well as closed, so records accepted before the close
      // are still taken out.
      if (ch->records.empty() && ch->closed) break;
      // Moving the batch out under the lock lets the append below run unlocked, so offer never
      // waits for storage. With 600 records queued and none added, the batches are 256, 256 and
      // 88.
      while (!ch->records.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(ch->records.front()));
        ch->records.pop_front();
      }
    }
    if (batch.empty()) continue;
    Status stored = storage::append_audit(storage, batch);
    if (!stored.ok()) {
      KORVEL_LOG_ERROR(kTarget, "audit: could not store {} record(s): {}", batch.size(), stored.error().to_string());
      // A failed batch is not queued again; its records go to the log in full.
      for (const AuditRecord& r : batch) log_record(r, "audit write failed");
    }
  }
  std::lock_guard lock(ch->mu);
  ch->finished = true;
  ch->changed.notify_all();
}

}  // namespace

class Recorder {
 public:
  explicit Recorder(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~Recorder() { close(); }

  // Room is checked per record, so one request's records can be split: with 4095 queued, the first
  // of two is queued and the second is logged.
  void offer(std::vector<AuditRecord> records) {
    std::lock_guard lock(ch_->mu);
    for (AuditRecord& r : records) {
      if (ch_->closed) {
        log_record(r, "audit recorder closed");
      } else if (ch_->finished) {
        log_record(r, "audit writer stopped");
      } else if (ch_->records.size() >= kCapacity) {
        log_record(r, "audit buffer full");
      } else {
        ch_->records.push_back(std::move(r));
      }
    }
    ch_->changed.notify_all();
  }

  // Closes the channel and waits at most 10 s for the writer to finish.
  void close() {
    // The wait below releases this lock, which the writer needs to drain the queue. The flag is
    // set before waiting, so a second call, such as the destructor's after stop, returns at once.
    std::unique_lock lock(ch_->mu);
    if (closing_done_) return;
    closing_done_ = true;
    ch_->closed = true;
    ch_->changed.notify_all();
    if (!ch_->changed.wait_for(lock, kCloseWait, [&] { return ch_->finished; })) {
      KORVEL_LOG_WARN(kTarget, "audit: the writer was still appending {} after close; records it had not stored are lost",
                      "10s");
    }
  }

 private:
  std::shared_ptr<Channel> ch_;  // shared with the detached writer thread
  bool closing_done_ = false;    // guarded by ch_->mu
};

RecorderSlot::RecorderSlot() = default;

RecorderSlot::~RecorderSlot() { stop(); }

Status RecorderSlot::start(storage::Storage storage, const std::optional<std::string>& ns,
                           std::chrono::seconds retention) {
  std::lock_guard lock(mu_);
  if (recorder_) return {};
  auto ch = std::make_shared<Channel>();
  std::string name = ns.value_or("default");
  try {
    // The thread starts before `recorder_` is set, so a failed start leaves the slot empty and
    // start can be called again. It gets copies of `ch` and `name`, as both are moved from
    // afterwards.
    std::thread(writer_loop, ch, std::move(storage), name, retention).detach();
  } catch (const std::system_error& e) {
    return CoreError::other(e.what());
  }
  recorder_ = std::make_shared<Recorder>(std::move(ch));
  ns_ = std::move(name);
  return {};
}

// Takes `mu_` first and the channel's lock inside offer; code that needs both must keep that
// order.
void RecorderSlot::record_action(std::string_view method, std::string_view path, uint16_t status,
                                 const std::optional<std::string>& username) {
  std::lock_guard lock(mu_);
  if (!recorder_) return;
  auto records = classify_request(ns_, Principal::dashboard_user(username), method, path, status);
  if (!records.empty()) recorder_->offer(std::move(records));
}

void RecorderSlot::stop() {
  // The recorder is taken out under the lock but closed after releasing it, so during the wait
  // record_action finds an empty slot and returns instead of blocking.
  std::shared_ptr<Recorder> recorder;
  {
    std::lock_guard lock(mu_);
    recorder = std::move(recorder_);
    recorder_.reset();
  }
  if (recorder) recorder->close();
}

}  // namespace korvel::audit
