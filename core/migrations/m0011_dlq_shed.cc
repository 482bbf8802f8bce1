#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// Marks as shed the dead letters stored before the column existed whose error says they were shed
// by CoDel ("codel:") or by a rate limit ("rate_limit:", its underscore escaped to match itself).
UpdateStatement shed_backfill() {
  UpdateStatement update;
  update_statement_table(update, "dead_letter");
  update_set_value(update, "shed", 1);
  update.condition = Expr::all_of({
      column_equals("shed", false),
      Expr::any_of({Expr::like(Expr::column("error"), "codel:%", "\\"),
                    Expr::like(Expr::column("error"), "rate\\_limit:%", "\\")}),
  });
  return update;
}

class DlqShed final : public Migration {
 public:
  std::string_view name() const override { return "0011_dlq_shed"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {
        add_column_sql("dead_letter", column("shed", SqlType::Boolean).not_null().default_to(false), d),
        plain_index("idx_dead_letter_retry", "dead_letter", {"namespace", "failed_at"}, d,
                    column_equals("shed", false)),
        update_sql(shed_backfill(), d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0011_dlq_shed() { return std::make_unique<DlqShed>(); }

}  // namespace korvel::migrations
