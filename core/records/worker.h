// What a worker registers in the storage's worker registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// What the worker runtime registers; the storage side adds the heartbeat and start times and the
// status "active". The texts of queues, tags, resources and resource_health are the worker
// runtime's encodings, stored and returned unchanged.
struct WorkerRegistration {
  std::string worker_id;
  std::string queues;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;  // "namespace": the queue's; absent for the default one
};

}  // namespace korvel
