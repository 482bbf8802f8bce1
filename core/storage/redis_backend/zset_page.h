// Keyset pages over a sorted set of ids, newest first: the archive and dead-letter listings page
// their indexes with it, and walk them past members whose documents are gone. And pages oldest
// first, up to a score, for the walks that take the oldest entries.
//
// The order is score descending, and among equal scores member bytes descending (the order the
// server returns a sorted set in reverse). A cursor (score, id) stands for a position in that
// order; "after" it means a lower score, or the same score and a member whose bytes compare lower.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/redis/connection.h"

namespace korvel::storage::redis_backend {

// At most `limit` members of `key` after `cursor` (from the newest end without one). The cursor
// member is never repeated, and members that share its score are never skipped, whether or not
// the cursor member is still in the set. A limit below 1 gives an empty page without a command.
// Fails with `CoreError::Redis`.
Result<std::vector<std::string>> zset_page_after(redis::Connection& conn, const std::string& key,
                                                 const std::optional<records::KeysetCursor>& cursor, int64_t limit);

// What a keyset walk's reader made of one member: the position the member stands for (its
// document's sort value and its id), none when its document is gone; `kept` when it went on the page.
struct ZsetVisit {
  std::optional<records::KeysetCursor> position;
  bool kept = false;
};

// Reads `key` after `cursor` (zset_page_after), as many members at a time as are still to be kept
// and at most 500, handing each member to `visit` in order, until `visit` has kept `limit` members
// or the set ends. Members whose documents
// are gone and members not kept are read past; a read whose documents are all gone goes on from its
// last member's score. A limit below 1 visits nothing and sends no command. Fails with
// `CoreError::Redis`, or with what `visit` fails with.
using ZsetVisitor = std::function<Result<ZsetVisit>(const std::string& member)>;
Status walk_zset_after(redis::Connection& conn, const std::string& key,
                       const std::optional<records::KeysetCursor>& cursor, int64_t limit, const ZsetVisitor& visit);

// The members of `key` at ranks `first` to `first + count - 1` from the newest end (the order above),
// read 500 ranks a command, each read's members handed to `visit` in order, until the set ends.
// A count below 1 sends no command. Fails with `CoreError::Redis`, or with what `visit` fails with.
using RankVisitor = std::function<Status(const std::vector<std::string>& members)>;
Status visit_ranks_newest_first(redis::Connection& conn, const std::string& key, int64_t first, int64_t count,
                                const RankVisitor& visit);

// A member of a sorted set with its score (saturating, NaN as 0).
using ScoredMember = std::pair<std::string, int64_t>;
using ScoredMembers = std::vector<ScoredMember>;

// At most `limit` members of `key` scored at most `until`, oldest first (score ascending, then
// member bytes ascending), after `after` (from the lowest score without one). Each page costs what
// it reads, however far into the set it starts: after a member still in the set it starts at that
// member's rank; after one removed meanwhile, at the members of its score that sort after it.
// Fails with `CoreError::Redis`.
Result<ScoredMembers> zset_page_up_to(redis::Connection& conn, const std::string& key,
                                      const std::optional<ScoredMember>& after, int64_t until, size_t limit);

// The score of `member` in `key` as a signed 64-bit number (saturating, NaN as 0); none when it is
// not a member. Fails with `CoreError::Redis`.
Result<std::optional<int64_t>> member_score(redis::Connection& conn, const std::string& key,
                                            const std::string& member);
// The scores of `members` in `key` in one command, in order (as member_score; none for one that is
// not a member). No command for no members. Fails with `CoreError::Redis`.
Result<std::vector<std::optional<int64_t>>> member_scores(redis::Connection& conn, const std::string& key,
                                                          const std::vector<std::string>& members);

}  // namespace korvel::storage::redis_backend
