// The host resolver of an HTTP event sink: every address a connection may use has passed the
// sink's allowlist at the moment of the lookup.
//
// The system lookup blocks, so each runs on a short-lived detached thread "korvel-dns"; at most 32
// exist at once per resolver. A caller that stops waiting (its time limit ends) returns at once;
// the lookup thread runs to its end and only then gives its permit back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/net/allowlist.h"
#include "core/net/resolve_error.h"

namespace korvel::net {

// The addresses of a host in the order the lookup gave them, or the lookup's error text.
using LookupResult = std::variant<std::vector<IpAddress>, std::string>;
using LookupFunction = std::function<LookupResult(const std::string& host)>;

// The operating system's resolver (getaddrinfo, port 0).
LookupResult system_lookup(const std::string& host);

class SinkResolver {
 public:
  static constexpr size_t kMaxLookups = 32;

  explicit SinkResolver(std::shared_ptr<const Allowlist> allowlist, LookupFunction lookup = system_lookup);
  ~SinkResolver();
  SinkResolver(const SinkResolver&) = delete;
  SinkResolver& operator=(const SinkResolver&) = delete;

  // The admitted addresses of `host`, or why there are none. Waits at most `limit` for a permit
  // and the answer together ("lookup timed out" past it). Thread-safe.
  std::variant<std::vector<IpAddress>, ResolveError> resolve(const std::string& host,
                                                             std::chrono::milliseconds limit) const;

 private:
  struct Permits;
  std::shared_ptr<const Allowlist> allowlist_;
  LookupFunction lookup_;
  std::shared_ptr<Permits> permits_;  // shared with the lookup threads, which may outlive the resolver
};

}  // namespace korvel::net
