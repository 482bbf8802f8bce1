#include "core/sql/statements/periodic_settings.h"

namespace korvel::sql {
namespace {

namespace ds = schema::dashboard_settings;

Insert setting_insert() {
  return Insert(ds::table)
      .field(ds::key, BindType::Text)
      .field(ds::value, BindType::Text)
      .field(ds::updated_at, BindType::Int64);
}

Args setting_args(std::string key, std::string value, int64_t updated_at) {
  return Args::of(BindValue::text(std::move(key)), BindValue::text(std::move(value)), BindValue::i64(updated_at));
}

}  // namespace

Result<Statement> upsert_dashboard_settings(Dialect d, std::string key, std::string value, int64_t updated_at) {
  static const CachedStatement stmt = [] {
    Insert ins = setting_insert();
    ins.on_conflict_do_update({ds::key}, assignments_from_fields(ins.fields, {ds::key}));
    return CachedStatement(ins);
  }();
  return stmt.bind(d, setting_args(std::move(key), std::move(value), updated_at));
}

Result<Statement> upsert_dashboard_settings_2(Dialect d, std::string key, std::string value, int64_t updated_at) {
  static const CachedStatement stmt(setting_insert().on_conflict_do_nothing());
  return stmt.bind(d, setting_args(std::move(key), std::move(value), updated_at));
}

}  // namespace korvel::sql
