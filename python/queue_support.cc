/*
 * Converts retention dicts and page cursors from Python and computes age cutoffs. The two OrRaise
 * helpers write `out` only on success and otherwise return false with an exception raised.
 */
#include <cstdint>
#include <limits>
#include <utility>

#include "core/clock/clock.h"
#include "python/binding/convert.h"
#include "python/queue.h"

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

int64_t age_cutoff_ms(int64_t seconds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t age_ms = 0;
  // Clamps to the end of the range on the side of the sign, so a huge age does not wrap round.
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &age_ms)) age_ms = seconds < 0 ? kMin : kMax;
  int64_t cutoff = 0;
  // For a clock of 10000, 3 seconds gives 7000. An age clamped to kMin overflows here and gives
  // kMax, a cutoff in the far future.
  if (__builtin_sub_overflow(clock::now_ms(), age_ms, &cutoff)) cutoff = age_ms < 0 ? kMax : kMin;
  return cutoff;
}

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
