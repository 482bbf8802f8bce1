/*
 * Checks the exact SQL text that the migration renderers produce for SQLite and Postgres. The
 * tests climb from literals to column definitions to whole statements, and the larger texts embed
 * the smaller ones, so a changed literal or type name can break several tests at once. The
 * table-driven tests pair one input with two expected renderings, and a single loop runs both
 * dialects over each row. Comparison is character for character, spaces included, so a change of
 * layout in the renderers has to be matched here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/migrations/render.h"

namespace korvel::migrations {
namespace {

constexpr sql::Dialect kPg = sql::Dialect::Postgres;
constexpr sql::Dialect kLite = sql::Dialect::Sqlite;

TEST(MigrationRenderTest, Literals) {
  struct Case {
    Literal value;
    std::string sqlite;
    std::string postgres;
  };
  // SQLite text stays in plain quotes and only doubles an inner quote. Postgres text switches to
  // the E'' form once it holds a quote, a backslash or one of the control characters in the last
  // row, while fanout keeps plain quotes. The prefix matters because Postgres, with its standard
  // string setting, reads backslash escapes only there. In the last row \b is followed by the
  // letter e and \f by the letter f.
  const Case cases[] = {
      {true, "TRUE", "TRUE"},
      {false, "FALSE", "FALSE"},
      {int64_t{300000}, "300000", "300000"},
      {int64_t{-1}, "-1", "-1"},
      {0.8, "0.8", "0.8"},
      {std::string("fanout"), "'fanout'", "'fanout'"},
      {std::string(""), "''", "''"},
      {std::string("it's"), "'it''s'", "E'it\\'s'"},
      {std::string("rate\\_limit:%"), "'rate\\_limit:%'", "E'rate\\\\_limit:%'"},
      {std::string("\\"), "'\\'", "E'\\\\'"},
      {std::string("a\nb\tc\rd\be\ff"), "'a\nb\tc\rd\be\ff'", "E'a\\nb\\tc\\rd\\be\\ff'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_literal(c.value, kLite), c.sqlite);
    EXPECT_EQ(render_literal(c.value, kPg), c.postgres);
  }
}

TEST(MigrationRenderTest, ColumnDefinitionsAndTypes) {
  struct Case {
    ColumnDefinition column;
    std::string sqlite;
    std::string postgres;
  };
  // Nullability has three states: column() leaves it unset and prints nothing, not_null() prints
  // NOT NULL, and an explicit Null prints NULL.
  ColumnDefinition nullable_unique = column("u", SqlType::Text);
  nullable_unique.nullability = Nullability::Null;
  nullable_unique.unique = true;
  // BigInteger is plain integer in SQLite, whose integers already hold 64 bits, but bigint in
  // Postgres. The length 1 of the fixed blob survives only in SQLite, as blob(1), since bytea
  // takes no length. A quote inside an identifier is doubled in both dialects, or it would end the
  // name early.
  const Case cases[] = {
      {column("id", SqlType::Text).not_null().key(), "\"id\" text NOT NULL PRIMARY KEY",
       "\"id\" text NOT NULL PRIMARY KEY"},
      {column("acked", SqlType::Boolean).not_null().default_to(false), "\"acked\" boolean NOT NULL DEFAULT FALSE",
       "\"acked\" bool NOT NULL DEFAULT FALSE"},
      {column("expires_at", SqlType::BigInteger), "\"expires_at\" integer", "\"expires_at\" bigint"},
      {column("n", SqlType::Integer), "\"n\" integer", "\"n\" integer"},
      {column("rate", SqlType::Double).not_null().default_to(0.8), "\"rate\" double NOT NULL DEFAULT 0.8",
       "\"rate\" double precision NOT NULL DEFAULT 0.8"},
      {column("p", SqlType::Blob), "\"p\" blob", "\"p\" bytea"},
      {fixed_blob_column("result", 1), "\"result\" blob(1)", "\"result\" bytea"},
      {nullable_unique, "\"u\" text NULL UNIQUE", "\"u\" text NULL UNIQUE"},
      {column("we\"ird", SqlType::Text), "\"we\"\"ird\" text", "\"we\"\"ird\" text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_column_definition(c.column, kLite), c.sqlite);
    EXPECT_EQ(render_column_definition(c.column, kPg), c.postgres);
  }
}

TEST(MigrationRenderTest, StatementsPerDialect) {
  // The key without a name prints as a bare PRIMARY KEY, the one named uq with a CONSTRAINT
  // prefix. The flag after the table name turns into IF NOT EXISTS.
  TableDefinition keyed{"t",
                        true,
                        {column("a", SqlType::Text).not_null(), column("b", SqlType::BigInteger)},
                        {TableKey{std::nullopt, KeyKind::PrimaryKey, {"a", "b"}}, TableKey{"uq", KeyKind::Unique, {"b"}}}};
  IndexDefinition ordered{"i", "t", {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, true, false, std::nullopt};
  UpdateStatement update;
  update_statement_table(update, "t");
  // Passed as 1 and 0 but expected as TRUE and FALSE, since Postgres refuses an integer literal
  // for a bool column.
  update_set_value(update, "f", 1);
  update_set_value(update, "g", 0);
  // The nested any_of must come out in parentheses: AND binds tighter than OR, so without them a
  // row with a non-null e would match whatever f holds. The escape character is rendered as a
  // literal too, hence '\' in SQLite and E'\\' in Postgres.
  update.condition = Expr::all_of({column_equals("f", false),
                                   Expr::any_of({Expr::like(Expr::column("e"), "x%", "\\"),
                                                 Expr::is_not_null(Expr::column("e"))})});

  struct Case {
    // Takes the dialect as an argument so that one row can be rendered twice. The lambdas that
    // capture by reference are called inside this test, while the locals above are still alive.
    std::function<MigrationStatement(sql::Dialect)> render;
    MigrationStatement sqlite;
    MigrationStatement postgres;
  };
  // SQLite has no IF NOT EXISTS for ADD COLUMN and no IF EXISTS for DROP COLUMN, so repeating
  // those statements there relies on the tolerance. Postgres gets the clauses and still carries
  // the same tolerance.
  const Case cases[] = {
      {[&](sql::Dialect d) { return create_table_sql(keyed, d); },
       {"CREATE TABLE IF NOT EXISTS \"t\" ( \"a\" text NOT NULL, \"b\" integer, PRIMARY KEY (\"a\", \"b\"), "
        "CONSTRAINT \"uq\" UNIQUE (\"b\") )",
        Tolerance::Strict},
       {"CREATE TABLE IF NOT EXISTS \"t\" ( \"a\" text NOT NULL, \"b\" bigint, PRIMARY KEY (\"a\", \"b\"), "
        "CONSTRAINT \"uq\" UNIQUE (\"b\") )",
        Tolerance::Strict}},
      {[&](sql::Dialect d) { return create_index_sql(ordered, d); },
       {"CREATE UNIQUE INDEX \"i\" ON \"t\" (\"a\" ASC, \"b\" DESC)", Tolerance::Strict},
       {"CREATE UNIQUE INDEX \"i\" ON \"t\" (\"a\" ASC, \"b\" DESC)", Tolerance::Strict}},
      {[](sql::Dialect d) { return add_column_sql("jobs", column("enqueued_by", SqlType::Text), d); },
       {"ALTER TABLE \"jobs\" ADD COLUMN \"enqueued_by\" text", Tolerance::DuplicateColumnOk},
       {"ALTER TABLE \"jobs\" ADD COLUMN IF NOT EXISTS \"enqueued_by\" text", Tolerance::DuplicateColumnOk}},
      {[](sql::Dialect d) { return drop_column_sql("t", "c", d); },
       {"ALTER TABLE \"t\" DROP COLUMN \"c\"", Tolerance::NoSuchColumnOk},
       {"ALTER TABLE \"t\" DROP COLUMN IF EXISTS \"c\"", Tolerance::NoSuchColumnOk}},
      {[](sql::Dialect d) { return drop_index_sql("i", d); },
       {"DROP INDEX IF EXISTS \"i\"", Tolerance::Strict},
       {"DROP INDEX IF EXISTS \"i\"", Tolerance::Strict}},
      {[](sql::Dialect d) { return rename_table_sql("a_ns", "a", d); },
       {"ALTER TABLE \"a_ns\" RENAME TO \"a\"", Tolerance::Strict},
       {"ALTER TABLE \"a_ns\" RENAME TO \"a\"", Tolerance::Strict}},
      {[](sql::Dialect d) { return drop_table_sql("old", d); },
       {"DROP TABLE IF EXISTS \"old\"", Tolerance::Strict},
       {"DROP TABLE IF EXISTS \"old\"", Tolerance::Strict}},
      {[&](sql::Dialect d) { return update_sql(update, d); },
       {"UPDATE \"t\" SET \"f\" = TRUE, \"g\" = FALSE WHERE \"f\" = FALSE AND (\"e\" LIKE 'x%' ESCAPE '\\' OR \"e\" "
        "IS NOT NULL)",
        Tolerance::Strict},
       {"UPDATE \"t\" SET \"f\" = TRUE, \"g\" = FALSE WHERE \"f\" = FALSE AND (\"e\" LIKE 'x%' ESCAPE E'\\\\' OR "
        "\"e\" IS NOT NULL)",
        Tolerance::Strict}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.render(kLite), c.sqlite);
    EXPECT_EQ(c.render(kPg), c.postgres);
  }
}

TEST(MigrationRenderTest, InsertFromSelectNeedsMatchingColumnCounts) {
  InsertStatement insert;
  insert_columns_vec(insert, {"queue_name", "paused", "paused_at"});
  SelectStatement select{"queue_state", {}};
  select_columns_vec(select, {"queue_name", "paused", "paused_at"});
  auto copy = insert_from_select(insert_statement_table(insert, "queue_state_ns"), select);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(insert_from_select_sql(*copy, kLite).sql,
            "INSERT INTO \"queue_state_ns\" (\"queue_name\", \"paused\", \"paused_at\") SELECT \"queue_name\", "
            "\"paused\", \"paused_at\" FROM \"queue_state\"");

  // Appends to the columns already selected, giving 3 + 1 = 4 against the insert's 3. The mismatch
  // is reported when the statement is built, before any SQL is rendered from it.
  select_columns_vec(select, {"extra"});
  auto mismatch = insert_from_select(insert, select);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(), "the insert names 3 columns and the select 4");
}

}  // namespace
}  // namespace korvel::migrations
