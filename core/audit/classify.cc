/*
 * Checks an answered request against a constant route table and, on a hit, builds its audit
 * records. classify_request takes the first row whose method and pattern fit; matches splits both
 * pattern and path at slashes and captures the parameters on the way. The captured names then pass
 * through target_kind, which needs the route's resource segment to tell apart names that several
 * resources use. Nothing here keeps state between calls, so calls do not affect each other.
 */
#include "core/audit/classify.h"

#include <fmt/format.h>

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"

namespace korvel::audit {
namespace {

struct Route {
  std::string_view method;
  std::string_view pattern;
};

// Each pattern needs at least a leading slash, "api" and a resource, because classify_request
// reads segment 2 without a size check. A "{*name}" segment must come last: matches accepts the
// path there and ignores any pattern segments after it.
constexpr Route kRoutes[] = {
    {"POST", "/api/auth/setup"},
    {"POST", "/api/auth/login"},
    {"POST", "/api/auth/logout"},
    {"POST", "/api/auth/change-password"},
    {"POST", "/api/jobs/{job_id}/cancel"},
    {"POST", "/api/jobs/{job_id}/replay"},
    {"POST", "/api/dead-letters/purge"},
    {"DELETE", "/api/dead-letters/{dead_id}"},
    {"POST", "/api/dead-letters/{dead_id}/retry"},
    {"POST", "/api/queues/{queue}/pause"},
    {"POST", "/api/queues/{queue}/resume"},
    {"PUT", "/api/settings/{*key}"},
    {"DELETE", "/api/settings/{*key}"},
    {"DELETE", "/api/topics/{topic}/subscriptions/{name}"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/pause"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/resume"},
    {"PUT", "/api/tasks/{task_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/override"},
    {"PUT", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/middleware"},
    {"PUT", "/api/tasks/{task_name}/middleware/{middleware_name}"},
    {"POST", "/api/grpc-tokens"},
    {"DELETE", "/api/grpc-tokens/{id}"},
    {"POST", "/api/webhooks"},
    {"PUT", "/api/webhooks/{id}"},
    {"DELETE", "/api/webhooks/{id}"},
    {"POST", "/api/webhooks/{id}/test"},
    {"POST", "/api/webhooks/{id}/rotate-secret"},
    {"POST", "/api/webhooks/{id}/deliveries/{delivery_id}/replay"},
};

using Params = std::vector<std::pair<std::string_view, std::string>>;

// Empty pieces are kept, so "/api/jobs" gives "", "api", "jobs", and a trailing slash adds one
// more empty piece. The views point into `s`, which must outlive them.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Captured names are views into `pattern`, while values are copies of the path's text. After a
// false result `params` may hold captures from the part that fitted; the clear at the start keeps
// them out of the next attempt.
bool matches(std::string_view pattern, std::string_view path, Params& params) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  params.clear();
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string_view w = want[i];
    const bool param = w.size() >= 2 && w.front() == '{' && w.back() == '}';
    // A catch-all takes the rest of the path, slashes included: "{*key}" against
    // "/api/settings/a/b" captures "key" as "a/b". The name starts after "{*", and dropping three
    // characters in total also removes the closing brace.
    if (param && w[1] == '*') {
      if (i >= have.size()) return false;
      std::string rest(have[i]);
      for (size_t j = i + 1; j < have.size(); ++j) rest += "/" + std::string(have[j]);
      if (rest.empty()) return false;
      params.emplace_back(w.substr(2, w.size() - 3), std::move(rest));
      return true;
    }
    if (i >= have.size()) return false;
    if (param) {
      // An empty segment is no value, so "/api/jobs//cancel" does not match the cancel route.
      if (have[i].empty()) return false;
      params.emplace_back(w.substr(1, w.size() - 2), std::string(have[i]));
    } else if (w != have[i]) {
      return false;
    }
  }
  // The loop only proves that the pattern's segments fit; a longer path such as
  // "/api/webhooks/5/test/x" is refused here.
  return want.size() == have.size();
}

// The resource decides where a name alone is ambiguous: "id" is a webhook under "webhooks" and a
// token under "grpc-tokens". A name without a rule becomes its own kind, so a new route parameter
// still yields a record.
std::string target_kind(std::string_view param, std::string_view resource) {
  if (param == "job_id") return "job";
  if (param == "dead_id") return "dead_letter";
  if (param == "queue" || param == "queue_name") return "queue";
  if (param == "topic") return "topic";
  if (param == "name" && resource == "topics") return "subscription";
  if (param == "key" && resource == "settings") return "setting";
  if (param == "task_name") return "task";
  if (param == "middleware_name") return "middleware";
  if (param == "id" && resource == "webhooks") return "webhook";
  if (param == "id" && resource == "grpc-tokens") return "token";
  if (param == "delivery_id" && resource == "webhooks") return "webhook_delivery";
  if (param == "run_id") return "workflow_run";
  return std::string(param);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// A present but empty username still counts as a user; only an absent one is anonymous.
Principal Principal::dashboard_user(const std::optional<std::string>& username) {
  if (username) return {"user", *username, *username};
  return {"anonymous", "", "anonymous"};
}

// Exact codes are tried before the ranges, so 404 is "NOT_FOUND" while 422 falls through to
// "FAILED_PRECONDITION" and 502 to "INTERNAL". Anything else, such as 302, is "UNKNOWN".
std::string_view outcome_for_status(uint16_t status) {
  if (status >= 200 && status <= 299) return "OK";
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: break;
  }
  if (status >= 400 && status <= 499) return "FAILED_PRECONDITION";
  if (status >= 500 && status <= 599) return "INTERNAL";
  return "UNKNOWN";
}

std::vector<AuditRecord> classify_request(std::string_view ns, const Principal& principal, std::string_view method,
                                          std::string_view path, uint16_t status) {
  Params params;
  const Route* hit = nullptr;
  for (const Route& r : kRoutes) {
    if (equal_ignoring_case(r.method, method) && matches(r.pattern, path, params)) {
      hit = &r;
      break;
    }
  }
  if (hit == nullptr) return {};
  const std::string_view resource = segments(hit->pattern)[2];
  AuditRecord base;
  base.ns = std::string(ns);
  base.at_ms = clock::now_ms();
  base.principal_kind = principal.kind;
  base.token_id = principal.token_id;
  base.principal = principal.name;
  // The operation uses the table's method and pattern, not the request's text, so requests to one
  // route share one operation name whatever their ids or method casing.
  base.operation = fmt::format("dashboard {} {}", hit->method, hit->pattern);
  base.outcome = std::string(outcome_for_status(status));
  base.access = "write";
  std::vector<AuditRecord> out;
  if (params.empty()) {
    base.id = records::new_uuid_v7();
    out.push_back(std::move(base));
    return out;
  }
  // Each capture copies `base`: a PUT on a task's middleware gives one record for the task and one
  // for the middleware, alike except for id and target.
  for (auto& [name, value] : params) {
    AuditRecord r = base;
    r.id = records::new_uuid_v7();
    r.target_kind = target_kind(name, resource);
    r.target = std::move(value);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel::audit
