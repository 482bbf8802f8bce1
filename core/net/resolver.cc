/*
 * Looks up a host on a detached thread and hands back its addresses only if the allowlist passes
 * them all. resolve first takes a permit, then starts the thread and waits for the shared Answer,
 * with one deadline covering both waits. The thread holds its own references to the answer and the
 * permits, so it can finish after the caller has given up or the resolver is gone.
 */
#include "core/net/resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace korvel::net {

struct SinkResolver::Permits {
  std::mutex mu;  // guards free
  std::condition_variable returned;
  size_t free = kMaxLookups;
};

namespace {

// The one answer of a lookup thread; shared by it and the caller, whichever ends last frees it.
struct Answer {
  std::mutex mu;  // guards result, done
  std::condition_variable ready;
  std::optional<LookupResult> result;
  bool done = false;
};

}  // namespace

LookupResult system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), "0", &hints, &found);
  // EAI_SYSTEM means the actual cause is in errno; other codes have their own text.
  if (rc != 0) return std::string(rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc));
  std::vector<IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(IpAddress::v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(IpAddress::v6(b));
    }
  }
  freeaddrinfo(found);
  return out;
}

SinkResolver::SinkResolver(std::shared_ptr<const Allowlist> allowlist, LookupFunction lookup)
    : allowlist_(std::move(allowlist)), lookup_(std::move(lookup)), permits_(std::make_shared<Permits>()) {}

SinkResolver::~SinkResolver() = default;

std::variant<std::vector<IpAddress>, ResolveError> SinkResolver::resolve(const std::string& host,
                                                                         std::chrono::milliseconds limit) const {
  // Fixed once for both waits: if 3 of 5 seconds go on waiting for a permit, 2 remain for the
  // answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock lock(permits_->mu);
    if (!permits_->returned.wait_until(lock, deadline, [&] { return permits_->free > 0; })) {
      return ResolveError::resolve(host, "lookup timed out");
    }
    --permits_->free;
  }
  auto answer = std::make_shared<Answer>();
  try {
    // Everything is captured by value, because a caller that times out leaves while the lookup is
    // still running.
    std::thread([answer, permits = permits_, lookup = lookup_, host] {
      pthread_setname_np(pthread_self(), "korvel-dns");
      LookupResult r = lookup(host);
      {
        std::lock_guard lock(answer->mu);
        answer->result = std::move(r);
        answer->done = true;
        answer->ready.notify_all();
      }
      // The permit goes back only after the lookup has ended, so timed-out lookups still count
      // against kMaxLookups.
      std::lock_guard lock(permits->mu);
      ++permits->free;
      permits->returned.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started to return the permit, so it is returned here; otherwise each failed start
    // would lower the limit for good.
    std::lock_guard lock(permits_->mu);
    ++permits_->free;
    permits_->returned.notify_one();
    return ResolveError::resolve(host, std::string("failed to spawn lookup thread: ") + e.what());
  }
  LookupResult result;
  {
    std::unique_lock lock(answer->mu);
    if (!answer->ready.wait_until(lock, deadline, [&] { return answer->done; })) {
      return ResolveError::resolve(host, "lookup timed out");
    }
    // Moving the result out is fine for the thread, which does not touch it again once `done` is
    // set.
    result = std::move(*answer->result);
  }
  if (auto* error = std::get_if<std::string>(&result)) return ResolveError::resolve(host, *error);
  auto& addresses = std::get<std::vector<IpAddress>>(result);
  if (auto refused = filter_resolved(*allowlist_, host, addresses)) return *std::move(refused);
  return std::move(addresses);
}

}  // namespace korvel::net
