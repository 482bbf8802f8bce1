// The step snapshot: the trailing bytes of a "job_steps" frame that carry the steps a job has
// recorded so far. Layout: one compact JSON array of entries, "\n", then the result bytes of each
// entry that has a "result_len", in entry order, with nothing after the last.
//
//   entry: {"seq":i32,"step_key":str,"kind":"run"|"sleep","result_len":u64|null,
//           "wake_at":i64|null,"created_at":i64}
#pragma once

#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/step.h"

namespace korvel::relay {

// The snapshot bytes of `steps` in the order given.
Bytes encode_step_snapshot(const std::vector<RecordedStep>& steps);

// The steps of `job_id` in array order, or CoreError::Other with the snapshot's failure text. A
// result is allocated only after its length has been checked against the bytes that remain.
Result<std::vector<RecordedStep>> decode_frame(const std::string& job_id, const Bytes& snapshot);

}  // namespace korvel::relay
