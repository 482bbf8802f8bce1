#include "core/records/uuid.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>

#include "core/clock/clock.h"

namespace korvel::records {

namespace {

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;

struct Generator {
  std::mutex mu;  // guards state
  UuidV7State state;
};

Generator& generator() {
  static Generator g;
  return g;
}

void random_fill(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1) return;
  // The OS generator behind RAND_bytes failed; fall back to std::random_device.
  std::random_device rd;
  auto* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rd());
}

}  // namespace

std::array<uint8_t, 16> UuidV7State::next(int64_t unix_ms, uint64_t random_counter_seed,
                                          uint32_t random_tail) {
  if (unix_ms > last_ms) {
    last_ms = unix_ms;
    // Seed with the top bit clear, leaving room to count up within the millisecond.
    counter = random_counter_seed & (kCounterMask >> 1);
  } else {
    // Same (or an earlier, after a clock step back) millisecond: keep the last timestamp and count.
    ++counter;
    if (counter > kCounterMask) {
      ++last_ms;
      counter = random_counter_seed & (kCounterMask >> 1);
    }
  }
  const uint64_t ms = static_cast<uint64_t>(last_ms) & 0xFFFFFFFFFFFFULL;
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // Counter layout: 12 bits in rand_a, then 30 bits at the top of rand_b (after the variant).
  const uint64_t hi12 = (counter >> 30) & 0xFFF;
  const uint64_t lo30 = counter & 0x3FFFFFFF;
  b[6] = static_cast<uint8_t>(0x70 | (hi12 >> 8));
  b[7] = static_cast<uint8_t>(hi12 & 0xFF);
  b[8] = static_cast<uint8_t>(0x80 | (lo30 >> 24));
  b[9] = static_cast<uint8_t>(lo30 >> 16);
  b[10] = static_cast<uint8_t>(lo30 >> 8);
  b[11] = static_cast<uint8_t>(lo30);
  b[12] = static_cast<uint8_t>(random_tail >> 24);
  b[13] = static_cast<uint8_t>(random_tail >> 16);
  b[14] = static_cast<uint8_t>(random_tail >> 8);
  b[15] = static_cast<uint8_t>(random_tail);
  return b;
}

std::string uuid_text(const std::array<uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xF]);
  }
  return s;
}

std::string new_uuid_v7() {
  struct {
    uint64_t seed;
    uint32_t tail;
  } rnd{};
  random_fill(&rnd.seed, sizeof rnd.seed);
  random_fill(&rnd.tail, sizeof rnd.tail);
  const int64_t ms = clock::now_ms();
  Generator& g = generator();
  std::array<uint8_t, 16> bytes;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    bytes = g.state.next(ms, rnd.seed, rnd.tail);
  }
  return uuid_text(bytes);
}

}  // namespace korvel::records
