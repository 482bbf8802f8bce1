// Time-ordered record ids: version 7 UUIDs in lower-case canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::records {

// A fresh version 7 UUID (RFC 9562) text: 48 bits of Unix milliseconds, then a 42-bit counter
// (method 1 of section 6.2) seeded with random bits on each new millisecond and incremented within
// one, then random bits. One generator per process behind a mutex, so ids made by one process
// are strictly increasing as UUIDs and as text, across threads. The random bits come from the
// operating system's generator, read a block at a time per thread; a forked child discards the
// blocks and the sequence it inherited, so parent and child never share an id.
std::string new_uuid_v7();

// A fresh id as new_uuid_v7 that is greater as text than `floor` when `floor` is an id of this
// layout (one made by another process, or on a host whose clock is ahead, may not be): the id that
// follows `floor` in its own millisecond, or in a later one when the clock has reached it. A
// `floor` of another form does not bound the id. Absent when no id of this layout follows `floor`
// (the last one of the last millisecond): the count never wraps round to the first millisecond.
std::optional<std::string> new_uuid_v7_after(std::string_view floor);

// The canonical 36-character lower-case hyphenated text of 16 bytes.
std::string uuid_text(const std::array<uint8_t, 16>& bytes);

// The generator's state, exposed for deterministic tests: `next` builds the id that follows the
// state for a reading of `unix_ms` and the random bits given.
struct UuidV7State {
  int64_t last_ms = -1;
  uint64_t counter = 0;  // 42 bits

  std::array<uint8_t, 16> next(int64_t unix_ms, uint64_t random_counter_seed, uint32_t random_tail);
};

}  // namespace korvel::records
