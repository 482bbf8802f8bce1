/*
 * Checks and converts arguments for the Python queue methods: retention dicts, second counts and
 * page cursors. Helpers ending in OrRaise return false with a Python exception raised, so a caller
 * must stop at once. The time helpers turn seconds into the milliseconds that storage cutoffs and
 * deadlines use.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "python/binding/convert.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

bool retention_entriesOrRaise(PyObject* obj, std::optional<RetentionEntries>* out) {
  if (obj == Py_None) {
    out->reset();
    return true;
  }
  if (!PyDict_Check(obj)) return binding::raise_type_mismatch(obj, "PyDict");
  RetentionEntries entries;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::pair<std::string, int64_t> entry;
    if (!binding::from_pythonOrRaise(key, &entry.first) || !binding::from_pythonOrRaise(value, &entry.second)) {
      return false;
    }
    entries.push_back(std::move(entry));
  }
  *out = std::move(entries);
  return true;
}

int64_t seconds_to_ms(double seconds) {
  double ms = seconds * 1000.0;
  // 2^63 is the first double past the int64 range, and casting it would be undefined; 1.5 gives
  // 1500, and fractions of a millisecond are cut off.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

bool usable_seconds(double seconds) { return std::isfinite(seconds) && seconds >= 0.0; }

bool offset_from_nowOrRaise(const char* name, double seconds, int64_t now, int64_t* out) {
  if (!usable_seconds(seconds)) {
    return binding::raise_validation(std::string(name) + " must be a finite non-negative number");
  }
  // With `now` 1000, 2.5 seconds gives 3500. A huge value saturates first, then overflows here for
  // a positive `now`.
  if (__builtin_add_overflow(now, seconds_to_ms(seconds), out)) {
    return binding::raise_validation(std::string(name) + " too large, would overflow");
  }
  return true;
}

bool times_thousandOrRaise(const char* name, int64_t value, int64_t* out) {
  // The largest value that passes is 9223372036854775; on overflow `out` holds a wrapped number
  // and must not be read.
  if (__builtin_mul_overflow(value, int64_t{1000}, out)) {
    return binding::raise_validation(std::string(name) + " too large, would overflow");
  }
  return true;
}

bool not_negativeOrRaise(const char* name, std::optional<int64_t> value) {
  if (value && *value < 0) return binding::raise_validation(std::string(name) + " must be non-negative");
  return true;
}

int64_t age_cutoff_ms(int64_t seconds) { return saturating_sub(clock::now_ms(), saturating_mul(seconds, 1000)); }

bool parse_after_cursorOrRaise(const std::optional<std::string>& after, std::optional<records::KeysetCursor>* out) {
  if (!after) {
    out->reset();
    return true;
  }
  Result<records::KeysetCursor> cursor = records::parse_keyset_cursor(*after);
  if (!cursor.ok()) return binding::raise_validation(cursor.error().to_string());
  *out = std::move(cursor).value();
  return true;
}

}  // namespace korvel::py_queue
