#include "core/sql/statements/pg_claims.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>

#include "core/sql/statements/jobs_filters.h"
#include "core/sql/statements/jobs_read.h"
#include "core/sql/statements/jobs_write.h"

namespace korvel::sql {
namespace {

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The claim of the rows "candidate" names, their execution claims and one row returned per
// candidate, after the CTEs in `candidate_ctes` (which define "candidate"; $1 queue, $2 status
// Pending, $3 now). `n` is the number of the candidate reads' own parameters; Running, owner and
// epoch follow them. Several candidates take the epochs epoch, epoch + 1, ... in the order the
// claim returns them.
std::string claim_text(std::string_view candidate_ctes, size_t n, bool several) {
  static const std::string returning = [] {
    const Result<Statement> update = update_jobs_set_status_started_at_by_ids_returning(
        Dialect::Postgres, JobStatus::Running, 0, {}, JobStatus::Pending);
    const std::string_view text = update->text();
    return std::string(text.substr(text.find(" RETURNING ") + 11));
  }();
  return fmt::format(
      "WITH {0}, "
      "\"claimed\" AS (UPDATE \"jobs\" SET \"status\" = ${1}, \"started_at\" = $3 FROM \"candidate\" "
      "WHERE \"jobs\".\"id\" = \"candidate\".\"id\" AND \"jobs\".\"status\" = $2 "
      "AND NOT \"candidate\".\"has_deps\" "
      "AND (\"candidate\".\"expires_at\" IS NULL OR \"candidate\".\"expires_at\" >= $3) "
      "RETURNING {4}), "
      "\"execution\" AS (INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", \"epoch\") "
      "SELECT \"claimed\".\"id\", ${2}, $3, ${3}{6} FROM \"claimed\" ON CONFLICT (\"job_id\") DO NOTHING "
      "RETURNING \"execution_claims\".\"job_id\", \"execution_claims\".\"epoch\") "
      "SELECT {5}, \"execution\".\"epoch\" FROM \"candidate\" "
      "LEFT OUTER JOIN \"claimed\" ON \"claimed\".\"id\" = \"candidate\".\"id\" "
      "LEFT OUTER JOIN \"execution\" ON \"execution\".\"job_id\" = \"candidate\".\"id\"",
      candidate_ctes, n + 1, n + 2, n + 3, returning, replaced(returning, "\"jobs\".", "\"claimed\"."),
      several ? " + (row_number() OVER ()) - 1" : "");
}

std::optional<std::string> ns_value(bool has_ns) { return has_ns ? std::optional<std::string>("") : std::nullopt; }

// The oldest-first candidate: the first job by id of the head group found among the first
// `kClaimHeadWindow` jobs by id ("head" from the claim index: no sort), else the sorted read's.
// Both reads bind alike: queue, status, now, [namespace,] LIMIT 1.
std::string head_first_ctes(std::string_view head_read, std::string_view sorted_read, bool has_ns) {
  return fmt::format(
      "\"head\" AS ({0}), "
      "\"by_id\" AS (SELECT \"jobs\".\"id\", \"jobs\".\"expires_at\", \"jobs\".\"has_deps\" "
      "FROM (SELECT \"jobs\".\"id\" FROM \"jobs\" ORDER BY \"jobs\".\"id\" ASC LIMIT {1}) AS \"window\" "
      "JOIN \"jobs\" ON \"jobs\".\"id\" = \"window\".\"id\" "
      "JOIN \"head\" ON \"jobs\".\"priority\" = \"head\".\"priority\" "
      "AND \"jobs\".\"scheduled_at\" = \"head\".\"scheduled_at\" "
      "WHERE \"jobs\".\"queue\" = $1 AND \"jobs\".\"status\" = $2 AND \"jobs\".\"has_deps\" = FALSE AND {2} "
      "ORDER BY \"jobs\".\"id\" ASC LIMIT 1 FOR UPDATE OF \"jobs\" SKIP LOCKED), "
      "\"sorted\" AS ({3}), "
      "\"candidate\" AS (SELECT * FROM \"by_id\" UNION ALL SELECT * FROM \"sorted\" LIMIT 1)",
      head_read, kClaimHeadWindow, has_ns ? "\"jobs\".\"namespace\" = $4" : "\"jobs\".\"namespace\" IS NULL",
      sorted_read);
}

// The oldest-first candidates of a claim of up to $`limit` jobs: the first free jobs by id of the
// head group among the first jobs by id (the window grows with the claim), when that finds as
// many as wanted; else the sorted read's. "head" takes the first pair of the head read (which
// shares its LIMIT parameter with the sorted read).
std::string head_first_several_ctes(std::string_view head_read, std::string_view sorted_read, bool has_ns,
                                    size_t limit) {
  return fmt::format(
      "\"head\" AS (SELECT \"first\".\"priority\", \"first\".\"scheduled_at\" FROM ({0}) AS \"first\" "
      "ORDER BY \"first\".\"priority\" DESC, \"first\".\"scheduled_at\" ASC LIMIT 1), "
      "\"by_id\" AS (SELECT \"jobs\".\"id\", \"jobs\".\"expires_at\", \"jobs\".\"has_deps\" "
      "FROM (SELECT \"jobs\".\"id\" FROM \"jobs\" ORDER BY \"jobs\".\"id\" ASC LIMIT {1} + ${4}) AS \"window\" "
      "JOIN \"jobs\" ON \"jobs\".\"id\" = \"window\".\"id\" "
      "JOIN \"head\" ON \"jobs\".\"priority\" = \"head\".\"priority\" "
      "AND \"jobs\".\"scheduled_at\" = \"head\".\"scheduled_at\" "
      "WHERE \"jobs\".\"queue\" = $1 AND \"jobs\".\"status\" = $2 AND \"jobs\".\"has_deps\" = FALSE AND {2} "
      "ORDER BY \"jobs\".\"id\" ASC LIMIT ${4} FOR UPDATE OF \"jobs\" SKIP LOCKED), "
      "\"sorted\" AS ({3}), "
      "\"candidate\" AS (SELECT * FROM \"by_id\" WHERE (SELECT count(*) FROM \"by_id\") >= ${4} "
      "UNION ALL SELECT * FROM \"sorted\" WHERE (SELECT count(*) FROM \"by_id\") < ${4})",
      head_read, kClaimHeadWindow - 1, has_ns ? "\"jobs\".\"namespace\" = $4" : "\"jobs\".\"namespace\" IS NULL",
      sorted_read, limit);
}

// The claim's texts, oldest or newest first, without and with a namespace, made once from the
// shared statements' own texts, so the candidate choice and the returned row stay those of the
// transaction form.
struct ClaimTexts {
  std::array<std::shared_ptr<const std::string>, 4> text;  // [newest_first * 2 + has_ns]

  explicit ClaimTexts(bool several) {
    for (bool newest : {false, true}) {
      for (bool has_ns : {false, true}) {
        const Result<Statement> sorted = select_jobs_claim_candidates(Dialect::Postgres, "", JobStatus::Pending, 0,
                                                                      ns_value(has_ns), newest, 1);
        const Result<Statement> head =
            select_jobs_claim_head(Dialect::Postgres, "", JobStatus::Pending, 0, ns_value(has_ns));
        const size_t n = sorted->binds().size();  // the LIMIT is the last
        std::string ctes;
        if (newest) {
          ctes = fmt::format("\"candidate\" AS ({})", sorted->text());
        } else if (several) {
          ctes = head_first_several_ctes(head->text(), sorted->text(), has_ns, n);
        } else {
          ctes = head_first_ctes(head->text(), sorted->text(), has_ns);
        }
        text[(newest ? 2 : 0) + (has_ns ? 1 : 0)] = std::make_shared<const std::string>(claim_text(ctes, n, several));
      }
    }
  }
};

// The statement of a claim of up to `limit` jobs from the texts of its kind.
Result<Statement> claim_with_execution(const ClaimTexts& texts, std::string queue, int64_t now,
                                       std::optional<std::string> ns, bool newest_first, std::string owner,
                                       int64_t epoch, int64_t limit) {
  const auto& text = texts.text[(newest_first ? 2 : 0) + (ns.has_value() ? 1 : 0)];
  KORVEL_ASSIGN_OR_RETURN(Statement read, select_jobs_claim_candidates(Dialect::Postgres, std::move(queue),
                                                                       JobStatus::Pending, now, std::move(ns),
                                                                       newest_first, limit));
  BindList binds = read.take_binds();
  binds.push_back(job_status_value(JobStatus::Running));
  binds.push_back(BindValue::text(std::move(owner)));
  binds.push_back(BindValue::i64(epoch));
  return Statement(text, std::move(binds));
}

}  // namespace

Result<Statement> claim_one_job_with_execution(std::string queue, int64_t now, std::optional<std::string> ns,
                                               bool newest_first, std::string owner, int64_t epoch) {
  static const ClaimTexts texts(false);
  return claim_with_execution(texts, std::move(queue), now, std::move(ns), newest_first, std::move(owner), epoch, 1);
}

Result<Statement> claim_jobs_with_execution(std::string queue, int64_t now, std::optional<std::string> ns,
                                            bool newest_first, std::string owner, int64_t first_epoch, int64_t limit) {
  static const ClaimTexts texts(true);
  return claim_with_execution(texts, std::move(queue), now, std::move(ns), newest_first, std::move(owner), first_epoch,
                              limit);
}

}  // namespace korvel::sql
