/*
 * Reads a set by following the SSCAN cursor from page to page until the server answers cursor 0.
 * One path gathers the members into a vector and drops repeats; the other hands each page to a
 * visitor as it came and holds no more than that page.
 */
#include "core/storage/redis_backend/set_scan.h"

#include <unordered_set>
#include <utility>

namespace korvel::storage::redis_backend {
namespace {

constexpr int kSetPage = 500;

}  // namespace

redis::Command set_scan_page(const std::string& set, uint64_t cursor) {
  redis::Command page("SSCAN");
  page.arg(set).arg(cursor).arg("COUNT").arg(kSetPage);
  return page;
}

Result<std::vector<std::string>> set_members_from(redis::Connection& conn, const std::string& set,
                                                  redis::ReplyView first_page) {
  std::unordered_set<std::string> seen;  // a scan may hand a member over twice
  std::vector<std::string> out;
  KORVEL_ASSIGN_OR_RETURN(auto page, first_page.scan_page());
  for (;;) {
    for (std::string& member : page.second) {
      if (seen.insert(member).second) out.push_back(std::move(member));
    }
    if (page.first == 0) return out;
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(set_scan_page(set, page.first)));
    KORVEL_ASSIGN_OR_RETURN(page, r.view().scan_page());
  }
}

Status visit_set_pages(redis::Connection& conn, const std::string& set, const SetPageVisitor& visit) {
  uint64_t cursor = 0;
  // Cursor 0 both opens and ends a scan, so the test has to come after the first query. An empty
  // page with another cursor does not end it, and a failing visitor stops it before the next page
  // is requested.
  do {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(set_scan_page(set, cursor)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    KORVEL_TRY(visit(page.second));
  } while (cursor != 0);
  return {};
}

Result<std::vector<std::string>> set_members(redis::Connection& conn, const std::string& set) {
  KORVEL_ASSIGN_OR_RETURN(redis::Reply first, conn.query(set_scan_page(set, 0)));
  return set_members_from(conn, set, first.view());
}

}  // namespace korvel::storage::redis_backend
