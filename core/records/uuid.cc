#include "core/records/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "core/clock/clock.h"

namespace korvel::records {

namespace {

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;

// Bumped in the child of every fork, so that no thread of the child hands out random bytes that
// its parent drew before the fork (parent and child would make the same ids).
std::atomic<uint64_t> g_fork_generation{0};

struct Generator {
  Generator() {
    // Held across fork so the child never inherits it locked by a thread that does not exist
    // there; the child starts a fresh millisecond sequence with fresh random bits.
    pthread_atfork([] { generator().mu.lock(); }, [] { generator().mu.unlock(); },
                   [] {
                     g_fork_generation.fetch_add(1, std::memory_order_relaxed);
                     Generator& g = generator();
                     g.state = UuidV7State{};
                     g.mu.unlock();
                   });
  }

  static Generator& generator();

  std::mutex mu;  // guards state
  UuidV7State state;
};

Generator& Generator::generator() {
  static Generator g;
  return g;
}

// Fills `out` from the operating system's generator, RAND_bytes when getrandom is unavailable, and
// std::random_device as the last resort.
void os_random(unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == n) return;
  if (RAND_bytes(out + done, static_cast<int>(n - done)) == 1) return;
  std::random_device rd;
  for (; done < n; ++done) out[done] = static_cast<unsigned char>(rd());
}

// Per-thread random bytes drawn from the operating system a block at a time: one system call per
// block instead of one per id, and never a byte handed out twice or on both sides of a fork.
class RandomBlock {
 public:
  void take(void* out, size_t n) {
    const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || n > kSize - used_) {
      os_random(bytes_, kSize);
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out, bytes_ + used_, n);
    std::memset(bytes_ + used_, 0, n);
    used_ += n;
  }

 private:
  static constexpr size_t kSize = 1024;
  unsigned char bytes_[kSize];
  size_t used_ = kSize;  // all used: the first take fills the block
  uint64_t generation_ = 0;
};

void random_fill(void* out, size_t n) {
  thread_local RandomBlock block;
  block.take(out, n);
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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The generator state that made `text`, when it is the lower-case text of a version 7 id with
// the RFC variant.
std::optional<UuidV7State> state_of(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  size_t at = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    b[at / 2] = static_cast<uint8_t>(b[at / 2] | (at % 2 == 0 ? v << 4 : v));
    ++at;
  }
  if ((b[6] >> 4) != 0x7 || (b[8] >> 6) != 0x2) return std::nullopt;
  UuidV7State s;
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
  s.last_ms = static_cast<int64_t>(ms);
  const uint64_t hi12 = (static_cast<uint64_t>(b[6] & 0x0F) << 8) | b[7];
  const uint64_t lo30 = (static_cast<uint64_t>(b[8] & 0x3F) << 24) | (static_cast<uint64_t>(b[9]) << 16) |
                        (static_cast<uint64_t>(b[10]) << 8) | b[11];
  s.counter = (hi12 << 30) | lo30;
  return s;
}

}  // namespace

std::optional<std::string> new_uuid_v7_after(std::string_view floor) {
  std::string id = new_uuid_v7();
  if (id > floor) return id;
  std::optional<UuidV7State> state = state_of(floor);
  if (!state) return id;
  struct {
    uint64_t seed;
    uint32_t tail;
  } rnd{};
  random_fill(&rnd, sizeof rnd);
  id = uuid_text(state->next(clock::now_ms(), rnd.seed, rnd.tail));
  // Past the last id of the last millisecond the count would wrap round to the first millisecond.
  if (id > floor) return id;
  return std::nullopt;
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
  random_fill(&rnd, sizeof rnd);
  const int64_t ms = clock::now_ms();
  Generator& g = Generator::generator();
  std::array<uint8_t, 16> bytes;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    bytes = g.state.next(ms, rnd.seed, rnd.tail);
  }
  return uuid_text(bytes);
}

}  // namespace korvel::records
