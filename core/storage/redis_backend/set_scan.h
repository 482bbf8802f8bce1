// Whole sets read with SSCAN, a page per command: a set of any size holds the server for no
// longer than one page, where SMEMBERS would hold it for all of it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/command.h"
#include "core/redis/connection.h"
#include "core/redis/reply.h"

namespace korvel::storage::redis_backend {

// The SSCAN of `set` from `cursor` (0: the first page), asking for 500 members.
redis::Command set_scan_page(const std::string& set, uint64_t cursor);

// Every member of `set`, each once, from the reply to its first page (sent by the caller, for
// example inside a transaction) on. A member that is in the set for the whole scan is returned;
// one added or removed meanwhile may or may not be. Fails with `CoreError::Redis`.
Result<std::vector<std::string>> set_members_from(redis::Connection& conn, const std::string& set,
                                                  redis::ReplyView first_page);

// Every member of `set`, read as in set_members_from.
Result<std::vector<std::string>> set_members(redis::Connection& conn, const std::string& set);

// Hands `visit` each SSCAN page of `set` (its members, which the visitor may take), one page read
// after the other was handed over, until the scan ends or `visit` fails. A member may come twice.
using SetPageVisitor = std::function<Status(std::vector<std::string>& members)>;
Status visit_set_pages(redis::Connection& conn, const std::string& set, const SetPageVisitor& visit);

}  // namespace korvel::storage::redis_backend
