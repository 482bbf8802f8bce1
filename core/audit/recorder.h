// The audit recorder: answered dashboard requests become audit records that one writer thread
// "korvel-audit" appends to the queue's backend in batches of up to 256, pruning records past the
// retention window hourly. Recording never blocks on storage: records go through a channel bounded
// to 4096; one that cannot be queued is written to the log target "korvel::audit" instead.
//
// Thread-safety: every member of RecorderSlot may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/storage/handle.h"

namespace korvel::audit {

class Recorder;

// The recorder of one queue: empty, or started with its namespace.
class RecorderSlot {
 public:
  RecorderSlot();
  ~RecorderSlot();

  // Starts a recorder writing through `storage` (a clone the writer owns) unless one runs already
  // (then nothing changes). Fails only when the writer thread cannot start.
  Status start(storage::Storage storage, const std::optional<std::string>& ns, std::chrono::seconds retention);
  // Classifies one answered request and queues its records; nothing without a recorder.
  void record_action(std::string_view method, std::string_view path, uint16_t status,
                     const std::optional<std::string>& username);
  // Empties the slot, then closes the recorder: waits at most 10 s for the writer to store what is
  // queued.
  void stop();

 private:
  std::mutex mu_;  // guards recorder_ and ns_
  std::shared_ptr<Recorder> recorder_;
  std::string ns_;
};

}  // namespace korvel::audit
