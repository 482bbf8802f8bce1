/*
 * Adds jobs.debounce_key and a partial index that finds jobs by namespace and key.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class Debounce final : public Migration {
 public:
  std::string_view name() const override { return "0010_debounce"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // Only status 0 rows with a key are indexed, so a job leaves the index as soon as its status
    // changes.
    const Expr pending_keyed = Expr::all_of({Expr::is_not_null(Expr::column("debounce_key")),
                                             column_equals("status", int64_t{0})});
    return {
        add_column_sql("jobs", column("debounce_key", SqlType::Text), d),
        plain_index("idx_jobs_debounce_key", "jobs", {"namespace", "debounce_key"}, d, pending_keyed),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0010_debounce() { return std::make_unique<Debounce>(); }

}  // namespace korvel::migrations
