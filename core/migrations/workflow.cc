/*
 * Defines the workflow tables as an ordered set of named migrations. `workflow_all` pairs each
 * name with a function that turns a dialect into statements, and `WorkflowMigration` adapts that
 * pair to the `Migration` interface. Statements are built only when `up` is called, so
 * constructing the list touches no database. Later entries alter tables made by the first one, so
 * they depend on being applied in name order.
 */
#include "core/migrations/workflow.h"

#include <string>
#include <utility>
#include <vector>

#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// These helpers settle nullability: `req` adds NOT NULL, while `opt` leaves it unspecified, so the
// column accepts nulls.
ColumnDefinition id_key() { return column("id", SqlType::Text).not_null().key(); }
ColumnDefinition req(std::string name, SqlType type) { return column(std::move(name), type).not_null(); }
ColumnDefinition opt(std::string name, SqlType type) { return column(std::move(name), type); }

constexpr SqlType kText = SqlType::Text;
constexpr SqlType kInt = SqlType::Integer;
constexpr SqlType kBig = SqlType::BigInteger;

std::vector<MigrationStatement> up_initial(sql::Dialect d) {
  TableDefinition definitions{"workflow_definitions", true,
                              {id_key(), req("name", kText), req("version", kInt).default_to(int64_t{1}),
                               req("dag_data", SqlType::Blob), req("step_metadata", kText), req("created_at", kBig)},
                              {}};
  TableDefinition runs{"workflow_runs", true,
                       {id_key(), req("definition_id", kText), opt("params", kText),
                        req("state", kText).default_to(std::string("pending")), opt("started_at", kBig),
                        opt("completed_at", kBig), opt("error", kText), opt("parent_run_id", kText),
                        opt("parent_node_name", kText), req("created_at", kBig)},
                       {}};
  // Starts with 11 columns. The four compensation columns added below make 15, and 0004 removes
  // `fan_in_data`, leaving 14.
  TableDefinition nodes{"workflow_nodes", true,
                        {id_key(), req("run_id", kText), req("node_name", kText), opt("job_id", kText),
                         req("status", kText).default_to(std::string("pending")), opt("result_hash", kText),
                         opt("fan_out_count", kInt), opt("fan_in_data", kText), opt("started_at", kBig),
                         opt("completed_at", kBig), opt("error", kText)},
                        {}};
  // The two `true` values are `unique` and `if_not_exists`, in that order. No sort order is set on
  // the columns, and there is no condition, so the index covers the whole table.
  auto unique_index = [&](std::string name, std::string table, std::vector<std::string> columns) {
    IndexDefinition index{std::move(name), std::move(table), {}, true, true, std::nullopt};
    for (std::string& c : columns) index.columns.push_back(IndexColumn{std::move(c), std::nullopt});
    return create_index_sql(index, d);
  };
  // Statements run in this order, so the tables must come before the indexes and column additions
  // that refer to them. The unique indexes allow one definition per name and version, and one node
  // per run and node name.
  return {
      create_table_sql(definitions, d),
      create_table_sql(runs, d),
      create_table_sql(nodes, d),
      unique_index("idx_wf_def_name_version", "workflow_definitions", {"name", "version"}),
      unique_index("idx_wf_node_run_name", "workflow_nodes", {"run_id", "node_name"}),
      plain_index("idx_wf_def_name", "workflow_definitions", {"name"}, d),
      plain_index("idx_wf_run_def", "workflow_runs", {"definition_id"}, d),
      plain_index("idx_wf_run_state", "workflow_runs", {"state"}, d),
      plain_index("idx_wf_node_run", "workflow_nodes", {"run_id"}, d),
      plain_index("idx_wf_node_status", "workflow_nodes", {"run_id", "status"}, d),
      add_column_sql("workflow_nodes", opt("compensation_job_id", kText), d),
      add_column_sql("workflow_nodes", opt("compensation_started_at", kBig), d),
      add_column_sql("workflow_nodes", opt("compensation_completed_at", kBig), d),
      add_column_sql("workflow_nodes", opt("compensation_error", kText), d),
  };
}

// A migration whose statements come from a function of the dialect.
class WorkflowMigration final : public Migration {
 public:
  using Up = std::vector<MigrationStatement> (*)(sql::Dialect);
  // The name is kept as a view, not copied, so its text must outlive the migration; the string
  // literals used below do. `Up` is a plain function pointer, so a lambda passed here can't
  // capture anything.
  WorkflowMigration(std::string_view name, Up up) : name_(name), up_(up) {}
  std::string_view name() const override { return name_; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override { return up_(d); }

 private:
  std::string_view name_;
  Up up_;
};

}  // namespace

// The names are the keys in the record table: renaming an applied migration makes it look pending
// and runs it again. The zero-padded prefix keeps bytewise order equal to numeric order, since
// "0002" sorts before "0010" whereas "2" would sort after "10".
MigrationList workflow_all() {
  MigrationList list;
  list.push_back(std::make_unique<WorkflowMigration>("0001_workflow_initial", &up_initial));
  list.push_back(std::make_unique<WorkflowMigration>("0002_workflow_indexes", [](sql::Dialect d) {
    return std::vector<MigrationStatement>{plain_index("idx_workflow_runs_created_at", "workflow_runs", {"created_at"}, d)};
  }));
  // The column has to be added first because the index covers it. Existing runs get a null
  // namespace, as the column is nullable and has no default.
  list.push_back(std::make_unique<WorkflowMigration>("0003_workflow_run_namespace", [](sql::Dialect d) {
    return std::vector<MigrationStatement>{
        add_column_sql("workflow_runs", opt("namespace", kText), d),
        plain_index("idx_workflow_runs_namespace_created_at", "workflow_runs", {"namespace", "created_at"}, d),
    };
  }));
  // Kept as its own step, so that 0001 still creates the column and a new database passes through
  // the same states as an old one.
  list.push_back(std::make_unique<WorkflowMigration>("0004_workflow_drop_fan_in_data", [](sql::Dialect d) {
    return std::vector<MigrationStatement>{drop_column_sql("workflow_nodes", "fan_in_data", d)};
  }));
  // With these two and `namespace`, `workflow_runs` grows from 10 columns to 13.
  list.push_back(std::make_unique<WorkflowMigration>("0005_workflow_run_trace_context", [](sql::Dialect d) {
    return std::vector<MigrationStatement>{
        add_column_sql("workflow_runs", opt("traceparent", kText), d),
        add_column_sql("workflow_runs", opt("tracestate", kText), d),
    };
  }));
  return list;
}

}  // namespace korvel::migrations
