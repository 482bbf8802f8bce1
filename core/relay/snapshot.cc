/*
 * Converts a job's recorded steps to snapshot bytes and back. The encoder writes the metadata of
 * all steps as one JSON line and then appends the results; the decoder parses that line first and
 * uses its lengths to cut the results out of the remaining bytes. Both walk the steps in the same
 * order, which is the only link between a result and its step.
 */
#include "core/relay/snapshot.h"

#include <cstring>

#include <fmt/format.h>

#include "core/json/write.h"
#include "core/relay/header.h"

namespace korvel::relay {

Bytes encode_step_snapshot(const std::vector<RecordedStep>& steps) {
  std::string meta = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    const RecordedStep& s = steps[i];
    if (i) meta += ',';
    meta += "{\"seq\":";
    json::write_int(meta, s.seq);
    meta += ",\"step_key\":";
    json::write_string(meta, s.step_key);
    meta += ",\"kind\":";
    json::write_string(meta, step_kind_text(s.kind));
    meta += ",\"result_len\":";
    // null means the step has no result, while 0 means an empty one. Results of 3 bytes, none and
    // 0 bytes are written as 3, null and 0 and add 3 bytes after the line.
    meta += s.result ? std::to_string(s.result->size()) : "null";
    meta += ",\"wake_at\":";
    if (s.wake_at) json::write_int(meta, *s.wake_at);
    else meta += "null";
    meta += ",\"created_at\":";
    json::write_int(meta, s.created_at);
    meta += '}';
  }
  meta += "]\n";
  Bytes out(meta.begin(), meta.end());
  for (const RecordedStep& s : steps) {
    if (s.result) out.insert(out.end(), s.result->begin(), s.result->end());
  }
  return out;
}

Result<std::vector<RecordedStep>> decode_frame(const std::string& job_id, const Bytes& snapshot) {
  const auto* begin = reinterpret_cast<const char*>(snapshot.data());
  // JSON escapes line breaks inside strings, so the first raw newline ends the metadata, whatever
  // bytes the results hold.
  const void* nl = snapshot.empty() ? nullptr : std::memchr(begin, '\n', snapshot.size());
  if (!nl) return CoreError::other(fmt::format("the step snapshot for job {} has no metadata line", job_id));
  const size_t meta_len = static_cast<size_t>(static_cast<const char*>(nl) - begin);
  auto unreadable = [&](const std::string& why) {
    return CoreError::other(fmt::format("the step snapshot for job {} has an unreadable metadata line: {}", job_id, why));
  };
  auto doc = parse_value(std::string_view(begin, meta_len));
  if (!doc.ok()) return unreadable(doc.error().text);
  if (!doc.value().IsArray()) return unreadable(fmt::format("invalid type: {}, expected an array", json_type_name(doc.value())));

  std::vector<RecordedStep> steps;
  // Kept beside steps, index for index, because results can be cut out only once the whole line is
  // read.
  std::vector<std::optional<uint64_t>> lengths;
  for (const auto& entry : doc.value().GetArray()) {
    if (!entry.IsObject()) return unreadable(fmt::format("invalid type: {}, expected a step entry", json_type_name(entry)));
    HeaderFields f(entry);
    RecordedStep s;
    s.job_id = job_id;
    s.seq = f.i32("seq");
    s.step_key = f.text("step_key");
    const std::string kind = f.text("kind");
    // Skipped after an earlier field error, so that an unreadable kind is not reported as an
    // unknown one.
    if (!f.error()) {
      if (auto k = step_kind_from_text(kind)) s.kind = *k;
      else f.fail(fmt::format("unknown variant `{}` for `kind`, expected `run` or `sleep`", kind));
    }
    const std::optional<uint64_t> len = f.opt_u64("result_len");
    s.wake_at = f.opt_i64("wake_at");
    s.created_at = f.i64("created_at");
    if (f.error()) return unreadable(*f.error());
    lengths.push_back(len);
    steps.push_back(std::move(s));
  }

  size_t cursor = meta_len + 1;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!lengths[i]) continue;
    const uint64_t n = *lengths[i];
    // cursor never passes the end, so this cannot wrap. Comparing n with what is left, instead of
    // adding it to cursor, also rules out overflow from a huge length.
    const size_t left = snapshot.size() - cursor;
    if (n > left) {
      return CoreError::other(fmt::format("the step snapshot for job {} is truncated at step {} ({} of {} bytes)", job_id,
                                          steps[i].step_key, left, n));
    }
    steps[i].result = Bytes(snapshot.begin() + static_cast<ptrdiff_t>(cursor),
                            snapshot.begin() + static_cast<ptrdiff_t>(cursor + n));
    cursor += static_cast<size_t>(n);
  }
  // The lengths must account for every byte: with 5 result bytes and lengths adding up to 3,
  // decoding fails with 2 unclaimed.
  if (cursor != snapshot.size()) {
    return CoreError::other(
        fmt::format("the step snapshot for job {} carries {} byte(s) no step claims", job_id, snapshot.size() - cursor));
  }
  return steps;
}

}  // namespace korvel::relay
