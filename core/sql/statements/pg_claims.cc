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

// The claim of the row "candidate" names, its execution claim and the one row returned, after the
// CTEs in `candidate_ctes` (which define "candidate"; $1 queue, $2 status Pending, $3 now), with
// the rows driven by `driving`. `n` is the number of the candidate statements' own parameters;
// Running, owner and epoch follow them.
std::string claim_text(std::string_view candidate_ctes, std::string_view driving, size_t n) {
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
      "SELECT \"claimed\".\"id\", ${2}, $3, ${3} FROM \"claimed\" ON CONFLICT (\"job_id\") DO NOTHING "
      "RETURNING \"execution_claims\".\"job_id\", \"execution_claims\".\"epoch\") "
      "SELECT {5}, \"execution\".\"epoch\" FROM {6} "
      "LEFT OUTER JOIN \"claimed\" ON \"claimed\".\"id\" = \"candidate\".\"id\" "
      "LEFT OUTER JOIN \"execution\" ON \"execution\".\"job_id\" = \"candidate\".\"id\"",
      candidate_ctes, n + 1, n + 2, n + 3, returning, replaced(returning, "\"jobs\".", "\"claimed\"."), driving);
}

std::optional<std::string> ns_value(bool has_ns) { return has_ns ? std::optional<std::string>("") : std::nullopt; }

// The claim's texts, oldest or newest first, without and with a namespace, made once from the shared
// statements' own texts, so the candidate choice and the returned row stay those of the
// transaction form.
struct ClaimTexts {
  std::array<std::shared_ptr<const std::string>, 4> sorted;  // [newest_first * 2 + has_ns]

  ClaimTexts() {
    for (bool newest : {false, true}) {
      for (bool has_ns : {false, true}) {
        const Result<Statement> candidate = select_jobs_claim_candidates(Dialect::Postgres, "", JobStatus::Pending,
                                                                         0, ns_value(has_ns), newest, 1);
        sorted[(newest ? 2 : 0) + (has_ns ? 1 : 0)] = std::make_shared<const std::string>(claim_text(
            fmt::format("\"candidate\" AS ({})", candidate->text()), "\"candidate\"", candidate->binds().size()));
      }
    }
  }
};

const ClaimTexts& claim_texts() {
  static const ClaimTexts texts;
  return texts;
}

Statement with_claim_values(std::shared_ptr<const std::string> text, Statement read, std::string owner, int64_t epoch) {
  BindList binds = read.take_binds();
  binds.push_back(job_status_value(JobStatus::Running));
  binds.push_back(BindValue::text(std::move(owner)));
  binds.push_back(BindValue::i64(epoch));
  return Statement(std::move(text), std::move(binds));
}

}  // namespace

Result<Statement> claim_one_job_with_execution(std::string queue, int64_t now, std::optional<std::string> ns,
                                               bool newest_first, std::string owner, int64_t epoch) {
  const auto& text = claim_texts().sorted[(newest_first ? 2 : 0) + (ns.has_value() ? 1 : 0)];
  KORVEL_ASSIGN_OR_RETURN(Statement read, select_jobs_claim_candidates(Dialect::Postgres, std::move(queue),
                                                                       JobStatus::Pending, now, std::move(ns),
                                                                       newest_first, 1));
  return with_claim_values(text, std::move(read), std::move(owner), epoch);
}

}  // namespace korvel::sql
