// The SQL statement builder: every statement the SQL backends run is described once and
// rendered for PostgreSQL or SQLite from that one description.
//
//   bind.h       Dialect, BindType, BindValue, BindList: what the connection layer binds.
//   names.h      Table, Column: compile-time names, the only identifiers a statement can hold.
//   expr.h       expression fragments (columns, markers, comparisons, AND/OR chains, lists, ...).
//   statement.h  Select, Insert, Update, Delete descriptions.
//   template.h   Template / CachedStatement (compiled text per dialect), Args, Statement.
//   chunk.h      bind limits and chunking of long row and id lists.
//
// Developer guide: writing the statements of a family
// -----------------------------------------------------
// Families live in core/sql/statements/<family>.h/.cc (jobs, archive, dead_letters_history,
// claims_locks_steps, workers_control, topics, logs_metrics_audit, periodic_settings).
//
// 1. Names. The family header declares its tables and columns once, as constants:
//      namespace korvel::sql::schema::jobs {
//      inline constexpr Table table{"jobs"};
//      inline constexpr Column id{table, "id"};
//      }
//    Column lists shared by several statements (select lists, insert rows) are functions
//    returning `std::vector<Expr>` / `std::vector<InsertField>`.
//
// 2. One function per statement, named after the statement (no dialect suffix), taking the
//    dialect and the values, returning the rendered statement:
//      Result<Statement> update_jobs_set_progress(Dialect d, int32_t progress, std::string id,
//                                                 std::optional<std::string> ns);
//
// 3. In the .cc, the description is built once, in a function-local static `CachedStatement`
//    (both dialects compiled on first use, thread-safe), and every call only binds values:
//      Result<Statement> update_jobs_set_progress(Dialect d, int32_t progress, std::string id,
//                                                 std::optional<std::string> ns) {
//        namespace j = schema::jobs;
//        static const CachedStatement stmt(Update(j::table)
//            .set(j::progress, i32_param(0))
//            .where(all_of({col_eq(j::id, 1, BindType::Text),
//                           Cond(col_eq(j::ns, 2, BindType::Text), 2)})));
//        return stmt.bind(d, Args::of(BindValue::i32(progress), BindValue::text(std::move(id)),
//                                     ns ? std::optional(BindValue::text(*ns)) : std::nullopt));
//      }
//    Values never enter the description: a marker is `param(slot, type)` and the call fills the
//    slot (`Args::of` puts its i-th argument in slot i; a std::nullopt leaves a slot absent).
//    Slots are numbered by the family, in any order; markers are numbered in text order by the
//    compiler, so "$n" always matches the n-th bound value.
//
// 4. Shapes that vary per call stay in one description:
//    - an optional condition: `Cond(expr, slot)` in all_of(...), present when the slot is (a
//      condition that binds nothing uses a spare slot set with `Args::flag`);
//    - namespace scope: `choose(slot, eq(ns, param), is_null(ns))`;
//    - optional insert values: `Insert::optional_field` (PostgreSQL DEFAULT, SQLite left out);
//    - optional assignments: `Update::set_if` / Assignment::when;
//    - membership lists: `in_list(col, slot, BindType::TextList)` bound with one list value
//      (PostgreSQL one array, SQLite one "?" per element, "(1=0)" for none);
//    - batches: `Insert::multi_row()` + `bind_batch` (PostgreSQL chunked multi-row statements,
//      SQLite one statement per row; the empty batch is "SELECT 1 FROM <t> WHERE 1=0").
//    A statement with none of these has one fixed text per dialect; binding it copies no text.
//
// 5. Tests: golden texts and bind lists per statement and dialect, byte for byte, in
//    tests/cpp/sql_statements_<family>_test.cc (suites named Stmt<Family>...); the builder's own
//    rules are pinned in tests/cpp/sql_render_test.cc.
#pragma once

#include "core/sql/builder/bind.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/builder/expr.h"
#include "core/sql/builder/names.h"
#include "core/sql/builder/statement.h"
#include "core/sql/builder/template.h"
