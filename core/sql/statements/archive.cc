#include "core/sql/statements/archive.h"

namespace korvel::sql {

Result<Statement> delete_from_archived_jobs_by_id(Dialect d, std::vector<std::string> ids) {
  namespace a = schema::archived_jobs;
  static const CachedStatement stmt(Delete(a::table).where(in_list(col(a::id), 0, BindType::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids))));
}

}  // namespace korvel::sql
