/*
 * Checks how dashboard requests become audit records and how HTTP status codes become outcome
 * names. The first table sends each method and path through classify_request as user alice and
 * compares the operation, the targets and the shared fields of every record returned. A request
 * without a user follows, and a second table checks outcome_for_status on its own.
 */
#include <gtest/gtest.h>

#include "core/audit/classify.h"

namespace korvel::audit {
namespace {

TEST(AuditClassifyTest, RoutesTargetsAndOutcomes) {
  const Principal alice = Principal::dashboard_user(std::string("alice"));
  // The rows show that the method matches in any case ("post" is reported as POST) while the path
  // must match exactly: an empty job id, a trailing slash or "/API" gives no record. A settings
  // key keeps its slashes.
  struct Case {
    const char* method;
    const char* path;
    std::string operation;  // empty: no record
    std::vector<std::pair<std::string, std::string>> targets;
  } cases[] = {
      {"post", "/api/auth/login", "dashboard POST /api/auth/login", {}},
      {"GET", "/api/auth/login", "", {}},
      {"POST", "/api/jobs//cancel", "", {}},
      {"POST", "/api/jobs/j1/cancel", "dashboard POST /api/jobs/{job_id}/cancel", {{"job", "j1"}}},
      {"PUT", "/api/settings/a/b/c", "dashboard PUT /api/settings/{*key}", {{"setting", "a/b/c"}}},
      {"DELETE", "/api/topics/t1/subscriptions/s1", "dashboard DELETE /api/topics/{topic}/subscriptions/{name}",
       {{"topic", "t1"}, {"subscription", "s1"}}},
      {"POST", "/api/webhooks/w1/deliveries/d1/replay",
       "dashboard POST /api/webhooks/{id}/deliveries/{delivery_id}/replay",
       {{"webhook", "w1"}, {"webhook_delivery", "d1"}}},
      {"DELETE", "/api/grpc-tokens/t9", "dashboard DELETE /api/grpc-tokens/{id}", {{"token", "t9"}}},
      {"POST", "/api/webhooks/", "", {}},
      {"POST", "/API/webhooks", "", {}},
      {"POST", "/api/webhooks", "dashboard POST /api/webhooks", {}},
  };
  for (const auto& c : cases) {
    const auto records = classify_request("default", alice, c.method, c.path, 204);
    if (c.operation.empty()) {
      EXPECT_TRUE(records.empty()) << c.method << " " << c.path;
      continue;
    }
    // There is one record per target, but a route without targets still gives one: login expects
    // max(0, 1) = 1, the subscription route 2. This must be an ASSERT, since the loop uses the
    // record index on the targets.
    ASSERT_EQ(records.size(), std::max<size_t>(c.targets.size(), 1)) << c.path;
    for (size_t i = 0; i < records.size(); ++i) {
      const AuditRecord& r = records[i];
      EXPECT_EQ(r.operation, c.operation);
      EXPECT_EQ(r.outcome, "OK");
      EXPECT_EQ(r.principal_kind, "user");
      EXPECT_EQ(r.principal, "alice");
      EXPECT_EQ(r.token_id, "alice");
      EXPECT_EQ(r.access, "write");
      // Records of one request share a single timestamp; their ids differ, as checked after the
      // loop.
      EXPECT_EQ(r.at_ms, records[0].at_ms);
      EXPECT_EQ(r.id.size(), 36u);
      if (c.targets.empty()) {
        EXPECT_FALSE(r.target_kind);
      } else {
        EXPECT_EQ(r.target_kind, c.targets[i].first);
        EXPECT_EQ(r.target, c.targets[i].second);
      }
    }
    if (records.size() == 2) {
      EXPECT_NE(records[0].id, records[1].id);
    }
  }
  // Without a user name, kind and principal both read "anonymous" and the token id is empty,
  // whereas alice's name also serves as her token id.
  const auto anonymous = classify_request("ns", Principal::dashboard_user(std::nullopt), "POST", "/api/auth/logout", 200);
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].principal_kind, "anonymous");
  EXPECT_EQ(anonymous[0].token_id, "");
  EXPECT_EQ(anonymous[0].principal, "anonymous");

  // 299 still counts as OK, but a redirect and the value 0 are UNKNOWN. 418 and 502 expect
  // FAILED_PRECONDITION and INTERNAL, while 501, 503 and 504 have outcomes of their own.
  struct Status {
    uint16_t status;
    const char* outcome;
  } statuses[] = {{200, "OK"},         {299, "OK"},           {302, "UNKNOWN"},  {400, "INVALID_ARGUMENT"},
                  {401, "UNAUTHENTICATED"}, {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"}, {409, "ABORTED"},
                  {418, "FAILED_PRECONDITION"}, {429, "RESOURCE_EXHAUSTED"}, {499, "CANCELLED"},
                  {501, "UNIMPLEMENTED"}, {502, "INTERNAL"}, {503, "UNAVAILABLE"}, {504, "DEADLINE_EXCEEDED"},
                  {0, "UNKNOWN"}};
  for (const auto& s : statuses) EXPECT_EQ(outcome_for_status(s.status), s.outcome) << s.status;
}

}  // namespace
}  // namespace korvel::audit
