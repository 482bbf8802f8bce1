/*
 * Reads sorted sets on Redis page by page, in both directions, and walks them on top of those
 * pages. A page function asks the server for the rank of the member it resumes after and reads the
 * ranks behind it; when that member has left the set, it rebuilds the position from the score,
 * taking the remaining ties before the other scores. walk_zset_after feeds pages to a visitor and
 * turns its answers into the next position. Nothing is held between calls.
 */
#include "core/storage/redis_backend/zset_page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/clock/saturating.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Reply;

namespace {

// The most members one read of a walk asks for.
constexpr int64_t kWalkPage = 500;

// Casting a double outside the int64 range is undefined, so both ends are cut off first. The upper
// literal rounds to 2^63 as a double, one more than int64 holds, which is why the test is >= and
// not >.
int64_t score_as_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The members of a reply WITHSCORES with their scores, in order, up to the first scored above `until`.
Result<ScoredMembers> scored_until(const Reply& r, int64_t until) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.view().text_list());
  ScoredMembers out;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    const double score = std::strtod(flat[i + 1].c_str(), nullptr);
    // Scores ascend here, so the first one above the bound ends the page: 10, 20, 30 with `until`
    // 20 gives two members. Reads by rank carry no score bound and rely on this cut.
    if (score > static_cast<double>(until)) break;
    out.emplace_back(std::move(flat[i]), score_as_int(score));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> zset_page_after(redis::Connection& conn, const std::string& key,
                                                 const std::optional<records::KeysetCursor>& cursor, int64_t limit) {
  if (limit < 1) return std::vector<std::string>{};
  if (!cursor) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZREVRANGEBYSCORE").arg(key).arg("+inf").arg("-inf")
                                                    .arg("LIMIT").arg(0).arg(limit)));
    return r.view().text_list();
  }
  KORVEL_ASSIGN_OR_RETURN(Reply rank_reply, conn.query(Command("ZREVRANK").arg(key).arg(cursor->id)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> rank, rank_reply.view().optional_number());
  if (rank) {
    // Ranks count from 0 and both ends are inclusive: a cursor at rank 4 with limit 10 reads 5 to
    // 14. If the sum would overflow, -1 stands for the last rank of the set.
    const int64_t first = *rank + 1;
    const int64_t last = limit > std::numeric_limits<int64_t>::max() - *rank ? -1 : *rank + limit;
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZREVRANGE").arg(key).arg(first).arg(last)));
    return r.view().text_list();
  }
  // The cursor member is gone: the members of its score that sort after it, then lower scores.
  const auto score = static_cast<double>(cursor->value);
  KORVEL_ASSIGN_OR_RETURN(Reply same, conn.query(Command("ZRANGEBYSCORE").arg(key).arg(score).arg(score)));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ties, same.view().text_list());
  std::vector<std::string> page;
  // The server lists equal scores by ascending bytes, so the ties are taken backwards: with a, b,
  // d in the set and a removed cursor c, the page starts b, a.
  for (auto it = ties.rbegin(); it != ties.rend(); ++it) {
    if (*it < cursor->id) page.push_back(*it);
  }
  if (static_cast<int64_t>(page.size()) >= limit) {
    page.resize(static_cast<size_t>(limit));
    return page;
  }
  const int64_t rest = limit - static_cast<int64_t>(page.size());
  // The "(" makes the bound exclusive, so ties already taken are not read again. With limit 5 and
  // two ties, three lower members are asked for.
  KORVEL_ASSIGN_OR_RETURN(Reply lower, conn.query(Command("ZREVRANGEBYSCORE").arg(key)
                                                      .arg(fmt::format("({}", cursor->value)).arg("-inf")
                                                      .arg("LIMIT").arg(0).arg(rest)));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> more, lower.view().text_list());
  page.insert(page.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return page;
}

Result<ScoredMembers> zset_page_up_to(redis::Connection& conn, const std::string& key,
                                      const std::optional<ScoredMember>& after, int64_t until, size_t limit) {
  if (limit == 0) return ScoredMembers{};
  // Capping at the int32 maximum keeps the signed count valid for a huge `limit` and leaves room
  // for adding a rank to it.
  const auto count = static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int32_t>::max()));
  if (!after) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZRANGEBYSCORE").arg(key).arg("-inf").arg(until)
                                                    .arg("WITHSCORES").arg("LIMIT").arg(0).arg(count)));
    return scored_until(r, until);
  }
  KORVEL_ASSIGN_OR_RETURN(Reply rank_reply, conn.query(Command("ZRANK").arg(key).arg(after->first)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> rank, rank_reply.view().optional_number());
  if (rank) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZRANGE").arg(key).arg(*rank + 1).arg(*rank + count)
                                                    .arg("WITHSCORES")));
    return scored_until(r, until);
  }
  // The member is gone: the members of its score that sort after it, then higher scores.
  KORVEL_ASSIGN_OR_RETURN(Reply same, conn.query(Command("ZRANGEBYSCORE").arg(key).arg(after->second)
                                                     .arg(after->second).arg("WITHSCORES")));
  KORVEL_ASSIGN_OR_RETURN(ScoredMembers ties, scored_until(same, until));
  ScoredMembers page;
  for (ScoredMember& tie : ties) {
    if (tie.first > after->first && page.size() < limit) page.push_back(std::move(tie));
  }
  if (page.size() >= limit) return page;
  KORVEL_ASSIGN_OR_RETURN(Reply higher, conn.query(Command("ZRANGEBYSCORE").arg(key).arg(fmt::format("({}", after->second))
                                                       .arg(until).arg("WITHSCORES").arg("LIMIT").arg(0)
                                                       .arg(count - static_cast<int64_t>(page.size()))));
  KORVEL_ASSIGN_OR_RETURN(ScoredMembers more, scored_until(higher, until));
  page.insert(page.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return page;
}

Status walk_zset_after(redis::Connection& conn, const std::string& key,
                       const std::optional<records::KeysetCursor>& cursor, int64_t limit, const ZsetVisitor& visit) {
  std::optional<records::KeysetCursor> position = cursor;
  int64_t kept = 0;
  while (kept < limit) {
    const int64_t wanted = std::min<int64_t>(limit - kept, kWalkPage);
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> page, zset_page_after(conn, key, position, wanted));
    if (page.empty()) return {};
    std::optional<records::KeysetCursor> seen;
    for (const std::string& member : page) {
      KORVEL_ASSIGN_OR_RETURN(ZsetVisit visited, visit(member));
      if (!visited.position) continue;
      // The last member with a position wins. If b has one and the c after it does not, the next
      // read resumes after b and hands c to the visitor again.
      seen = std::move(visited.position);
      if (visited.kept && ++kept >= limit) return {};
    }
    // A page shorter than asked for means the set has ended, which saves a final empty read.
    if (static_cast<int64_t>(page.size()) < wanted) return {};
    // No member gave a position, so resuming from the old one would read the same page again; the
    // last member's own score moves the walk on.
    if (!seen) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> score, member_score(conn, key, page.back()));
      if (!score) return {};
      seen = records::KeysetCursor{*score, page.back()};
    }
    position = std::move(seen);
  }
  return {};
}

Status visit_ranks_newest_first(redis::Connection& conn, const std::string& key, int64_t first, int64_t count,
                                const RankVisitor& visit) {
  // With first 700 and count 1200 the end is 1900, read as 700-1199, 1200-1699 and 1700-1899. The
  // saturating sum keeps a huge count from wrapping below the start.
  const int64_t end = saturating_add(std::max<int64_t>(first, 0), count);
  for (int64_t rank = std::max<int64_t>(first, 0); rank < end; rank += kWalkPage) {
    const int64_t last = std::min(end, saturating_add(rank, kWalkPage)) - 1;
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZREVRANGE").arg(key).arg(rank).arg(last)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> members, r.view().text_list());
    // A set that ends exactly on a read boundary can give one more, empty list, so `visit` must
    // accept one.
    KORVEL_TRY(visit(members));
    if (static_cast<int64_t>(members.size()) <= last - rank) return {};
  }
  return {};
}

Result<std::optional<int64_t>> member_score(redis::Connection& conn, const std::string& key,
                                            const std::string& member) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZSCORE").arg(key).arg(member)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<double> score, r.view().optional_double());
  if (!score) return std::optional<int64_t>{};
  return std::optional<int64_t>(score_as_int(*score));
}

Result<std::vector<std::optional<int64_t>>> member_scores(redis::Connection& conn, const std::string& key,
                                                          const std::vector<std::string>& members) {
  std::vector<std::optional<int64_t>> scores(members.size());
  if (members.empty()) return scores;
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZMSCORE").arg(key).args(members)));
  const redis::ReplyView answers = r.view();
  // Entries start as none, so a missing score or a shorter reply leaves them that way.
  for (size_t i = 0; i < scores.size() && i < answers.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<double> score, answers[i].optional_double());
    if (score) scores[i] = score_as_int(*score);
  }
  return scores;
}

}  // namespace korvel::storage::redis_backend
