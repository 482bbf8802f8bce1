#include "core/worker/stop_signals.h"

#include <signal.h>

#include <atomic>

namespace korvel::worker::stop_signals {

namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM};

std::atomic<uint64_t> g_arrived{0};
std::atomic<uint64_t> g_acted_on{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The handler found in place when the counter was put in front, per watched signal. Written by
// `watch` only while the counter is not the signal's handler, so never while it reads them.
struct sigaction g_previous[NSIG];

void count_then_pass_on(int signum, siginfo_t* info, void* context) {
  g_arrived.fetch_add(1, std::memory_order_relaxed);
  const struct sigaction& previous = g_previous[signum];
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signum, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signum);
  }
}

}  // namespace

void watch() {
  for (int signum : kWatched) {
    struct sigaction current {};
    if (::sigaction(signum, nullptr, &current) != 0) continue;
    if (current.sa_flags & SA_SIGINFO) {
      if (current.sa_sigaction == &count_then_pass_on) continue;  // already in front
    } else if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
      continue;
    }
    g_previous[signum] = current;
    struct sigaction counting = current;
    counting.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    counting.sa_sigaction = &count_then_pass_on;
    (void)::sigaction(signum, &counting, nullptr);
  }
}

uint64_t arrived() { return g_arrived.load(std::memory_order_acquire); }

void acted_on(uint64_t upto) {
  uint64_t seen = g_acted_on.load(std::memory_order_relaxed);
  while (seen < upto && !g_acted_on.compare_exchange_weak(seen, upto)) {
  }
}

bool pending() { return arrived() > g_acted_on.load(std::memory_order_acquire); }

}  // namespace korvel::worker::stop_signals
