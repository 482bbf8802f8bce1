// Rendering rules of the statement builder, in both dialects.
#include <gtest/gtest.h>

#include "core/sql/builder/builder.h"

namespace korvel::sql {
namespace {

// Describes statements with the builder, compiles them for one dialect, binds numbered slot values
// and compares the text and bind list with literals. `render` serves the cases that must bind and
// `error_of` those that must fail; the tests of shared text bind a `CachedStatement` themselves,
// because they also compare text addresses. A slot is a position in `Args`, a marker a place in
// the text: the two part ways as soon as a slot is absent, used twice or holds a list. No database
// is opened, so a text here need only be rendered exactly, not be runnable.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;
using T = BindType;

constexpr Table kT{"t"};
constexpr Column kA{kT, "a"};
constexpr Column kB{kT, "b"};
constexpr Column kC{kT, "c"};
constexpr Table kU{"u"};
constexpr Column kUa{kU, "a"};

// Holds its own copies, so a test can keep both parts after the bound statement inside `render` is
// destroyed.
struct Rendered {
  std::string text;
  BindList binds;
};

// Compiles a new template on each call, so no text carries over from one call to the next. A
// failed bind is recorded and gives an empty result, which lets the caller's own comparison run
// and fail without reading a value that is not there.
Rendered render(const StatementDesc& desc, Dialect d, Args args) {
  auto r = Template::compile(desc, d).bind(std::move(args));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  return {std::string(r->text()), r->binds()};
}

// Returns the bare SQL message when the error carries one, so that expected strings need no
// prefix, and the whole error text otherwise. If the bind succeeds against expectation the result
// is empty and the caller's comparison fails as well.
std::string error_of(const StatementDesc& desc, Dialect d, Args args) {
  auto r = Template::compile(desc, d).bind(std::move(args));
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage);
  return r.error().sql() != nullptr ? r.error().sql()->message : r.error().to_string();
}

// Only the quote that delimits names in the dialect can end a name early, so only that one is
// doubled. The column `c"` followed by a backtick keeps its backtick on Postgres and doubles the
// double quote; SQLite does the reverse.
TEST(SqlRenderIdentifiers, OwnQuoteIsDoubledAndTheOtherPassesThrough) {
  constexpr Table odd{"we\"ird`name"};
  constexpr Column odd_col{odd, "c\"`"};
  Select s = Select(odd).columns({col(odd_col)});
  EXPECT_EQ(render(s, kPg, {}).text, R"(SELECT "we""ird`name"."c""`" FROM "we""ird`name")");
  EXPECT_EQ(render(s, kLite, {}).text, "SELECT `we\"ird``name`.`c\"``` FROM `we\"ird``name`");
}

TEST(SqlRenderMarkers, NumberAcrossTheWholeStatementInTextOrder) {
  Update u(kT);
  // Nine assignments take $1 to $9, so the WHERE clause starts at $10 and two-digit markers are
  // covered. Assigning one column nine times matters to a database, but this text is never run.
  for (Slot i = 0; i < 9; ++i) u.set(kA, i64_param(i));
  u.where(and_(col_eq(kB, 9, T::Text), in_list(col(kC), 10, T::Int32List)));
  Args args;
  for (Slot i = 0; i < 9; ++i) args.set(i, BindValue::i64(i));
  args.set(9, BindValue::text("x")).set(10, BindValue::i32_list({4, 5}));
  Rendered pg = render(u, kPg, args);
  EXPECT_TRUE(pg.text.ends_with(R"("a" = $9 WHERE (("t"."b" = $10) AND ("t"."c" = ANY($11))))")) << pg.text;
  EXPECT_EQ(pg.binds.back(), BindValue::i32_list({4, 5}));
  Rendered lite = render(u, kLite, args);
  EXPECT_TRUE(lite.text.ends_with("`a` = ? WHERE ((`t`.`b` = ?) AND (`t`.`c` IN (?, ?)))")) << lite.text;
  // Nine assignments, one text and two list elements make 12 binds, with the first element, 4, at
  // index 10. Postgres binds the same list as one array and so ends at $11.
  EXPECT_EQ(lite.binds.size(), 12u);
  EXPECT_EQ(lite.binds[10], BindValue::i32(4));
}

TEST(SqlRenderLists, EmptyAndNegatedMembershipInBothDialects) {
  // `pg` and `lite` hold the list condition alone; the loop adds the statement around it. The
  // second condition that follows each list shows whether the next marker and bind are still
  // right.
  struct Case {
    Expr cond;
    BindValue list;
    const char* pg;
    const char* lite;
  };
  const Case cases[] = {
      {in_list(col(kA), 0, T::TextList), BindValue::text_list({}), R"(("t"."a" = ANY($1)))", "(1=0)"},
      {not_in_list(col(kA), 0, T::TextList), BindValue::text_list({}), R"(("t"."a" != ALL($1)))", "(1=1)"},
      {not_in_list(col(kA), 0, T::TextList), BindValue::text_list({"x", "y"}), R"(("t"."a" != ALL($1)))",
       "(`t`.`a` NOT IN (?, ?))"},
  };
  for (const Case& c : cases) {
    Select s = Select(kT).columns({col(kA)}).where(and_(c.cond, col_eq(kB, 1, T::Text)));
    Args args = Args::of(c.list, BindValue::text("b"));
    Rendered pg = render(s, kPg, args);
    EXPECT_EQ(pg.text, std::string(R"(SELECT "t"."a" FROM "t" WHERE ()") + c.pg + R"( AND ("t"."b" = $2)))");
    // An array is one value at any length, even zero, so the second condition is $2 in each case.
    // Postgres itself finds `= ANY` of an empty array false and `!= ALL` of it true.
    EXPECT_EQ(pg.binds.size(), 2u);
    Rendered lite = render(s, kLite, args);
    EXPECT_EQ(lite.text, std::string("SELECT `t`.`a` FROM `t` WHERE (") + c.lite + " AND (`t`.`b` = ?))");
    // On SQLite an empty list becomes a constant and binds nothing, leaving "b" as the sole bind;
    // the list of two puts it third. Looking at the last bind fits both.
    EXPECT_EQ(lite.binds.back(), BindValue::text("b"));
  }
}

TEST(SqlRenderExpressions, NegationCaseArithmeticAndFunctions) {
  // `fixed` text goes into the statement as written and takes no marker, so the empty SQL string
  // shifts no numbers: the CASE takes $1 and $2 and the list $3. `group` adds its own parentheses
  // around those the operators already write, and `not_` starts with a space, hence the two spaces
  // after WHERE.
  Select s = Select(kT)
                 .columns({count(col(kA)), count_star(), coalesce({col(kB), fixed("''")}),
                           case_when(group(or_(ne(col(kA), text_param(0)), is_not_null(col(kB)))), text_param(1),
                                     group(col(kC)))})
                 .where(not_(in_list(col(kA), 2, T::TextList)));
  Rendered pg = render(s, kPg, Args::of(BindValue::text("x"), BindValue::text("y"), BindValue::text_list({"z"})));
  EXPECT_EQ(pg.text,
            R"(SELECT count("t"."a"), COUNT(*), COALESCE("t"."b", ''), CASE WHEN ((("t"."a" != $1) OR )"
            R"(("t"."b" IS NOT NULL))) THEN $2 ELSE ("t"."c") END FROM "t" WHERE  NOT (("t"."a" = ANY($3))))");
  // A sum brings its own parentheses, so it can stand inside a comparison without relying on
  // operator precedence.
  Update u = Update(kT).set(kA, plus(col(kA), i32_param(0))).where(lt(plus(col(kB), col(kC)), i64_param(1)));
  EXPECT_EQ(render(u, kLite, Args::of(BindValue::i32(1), BindValue::i64(2))).text,
            "UPDATE `t` SET `a` = (`t`.`a` + ?) WHERE ((`t`.`b` + `t`.`c`) < ?)");
}

TEST(SqlRenderSelect, ClausesInOrderWithJoinGroupingAndPaging) {
  // The join condition is written in FROM, ahead of every other clause with a value, so slot 0
  // becomes $1 and the paging values $2 and $3. The row lock shows in the Postgres text only:
  // SQLite has no FOR UPDATE clause.
  Select s = Select(LeftJoin{kT, kU, all_of({eq(col(kUa), col(kA)), col_eq(kB, 0, T::Text)})})
                 .distinct()
                 .columns({col(kA), min(col(kC))})
                 .where(is_null(col(kUa)))
                 .group_by({col(kA)})
                 .order_by({desc(kA), asc(col(kC), Nulls::Last)})
                 .limit(1)
                 .offset(2)
                 .lock(RowLock::ForUpdate);
  Args args = Args::of(BindValue::text("b"), BindValue::i64(10), BindValue::i64(20));
  const std::string pg =
      R"(SELECT DISTINCT "t"."a", min("t"."c") FROM ("t" LEFT OUTER JOIN "u" ON (("u"."a" = "t"."a") AND )"
      R"(("t"."b" = $1))) WHERE ("u"."a" IS NULL) GROUP BY "t"."a" ORDER BY "t"."a" DESC, "t"."c" ASC NULLS LAST )"
      R"(LIMIT $2 OFFSET $3)";
  EXPECT_EQ(render(s, kPg, args).text, pg + " FOR UPDATE");
  EXPECT_EQ(render(s, kLite, args).text,
            "SELECT DISTINCT `t`.`a`, min(`t`.`c`) FROM (`t` LEFT OUTER JOIN `u` ON ((`u`.`a` = `t`.`a`) AND "
            "(`t`.`b` = ?))) WHERE (`u`.`a` IS NULL) GROUP BY `t`.`a` ORDER BY `t`.`a` DESC, `t`.`c` ASC NULLS LAST "
            "LIMIT ? OFFSET ?");
}

TEST(SqlRenderSelect, OffsetWithoutLimitOnSqliteWritesLimitMinusOne) {
  // SQLite's grammar allows OFFSET only after a LIMIT, and a negative limit there means no limit.
  // Postgres takes OFFSET alone, so nothing is added for it.
  Select fixed_offset = Select(kT).columns({col(kA)}).offset(0);
  EXPECT_EQ(render(fixed_offset, kLite, Args::of(BindValue::i64(5))).text,
            "SELECT `t`.`a` FROM `t` LIMIT -1  OFFSET ?");
  EXPECT_EQ(render(fixed_offset, kPg, Args::of(BindValue::i64(5))).text, R"(SELECT "t"."a" FROM "t" OFFSET $1)");

  // The second argument makes a paging clause optional: it is written only when its slot has a
  // value. With slot 1 alone set, SQLite still needs the LIMIT -1; with both set the ordinary pair
  // appears; with neither set both clauses vanish.
  Select optional = Select(kT).columns({col(kA)}).limit(0, true).offset(1, true);
  Args offset_only;
  offset_only.set(1, BindValue::i64(5));
  EXPECT_EQ(render(optional, kLite, offset_only).text, "SELECT `t`.`a` FROM `t` LIMIT -1  OFFSET ?");
  EXPECT_EQ(render(optional, kLite, Args::of(BindValue::i64(1), BindValue::i64(5))).text,
            "SELECT `t`.`a` FROM `t` LIMIT ? OFFSET ?");
  EXPECT_EQ(render(optional, kPg, {}).text, R"(SELECT "t"."a" FROM "t")");
}

TEST(SqlRenderSelect, BytewiseTextCollatesAsCOnPostgresOnlyInConditionsAndOrders) {
  // SQLite compares text byte by byte by default, while Postgres follows the database's collation,
  // so a keyset bound and its order agree across dialects only with "C" named. Both the condition
  // and the order need it, or a page could skip or repeat rows; the selected column stays plain.
  Select s = Select(kT)
                 .columns({col(kA)})
                 .where(all_of({Cond(lt(bytewise(col(kA)), text_param(0)), 0), col_eq(kB, 1, T::Text)}))
                 .order_by({desc(bytewise(col(kA))), asc(bytewise(col(kC)), Nulls::Last)});
  Args args = Args::of(BindValue::text("x"), BindValue::text("b"));
  EXPECT_EQ(render(s, kPg, args).text,
            R"(SELECT "t"."a" FROM "t" WHERE (("t"."a" COLLATE "C" < $1) AND ("t"."b" = $2)) )"
            R"(ORDER BY "t"."a" COLLATE "C" DESC, "t"."c" COLLATE "C" ASC NULLS LAST)");
  EXPECT_EQ(render(s, kLite, args).text,
            "SELECT `t`.`a` FROM `t` WHERE ((`t`.`a` < ?) AND (`t`.`b` = ?)) ORDER BY `t`.`a` DESC, `t`.`c` ASC "
            "NULLS LAST");
  // The first condition hangs on slot 0. Without that value it is left out and slot 1 moves up to
  // $1, while the order keeps its collation because it depends on no slot.
  Args without_bound;
  without_bound.set(1, BindValue::text("b"));
  EXPECT_EQ(render(s, kPg, without_bound).text,
            R"(SELECT "t"."a" FROM "t" WHERE ("t"."b" = $1) ORDER BY "t"."a" COLLATE "C" DESC, )"
            R"("t"."c" COLLATE "C" ASC NULLS LAST)");
}

TEST(SqlRenderSelect, UnindexedOperandIsAUnaryPlusOnSqliteOnly) {
  // A leading plus turns the column into an expression that SQLite cannot look up in an index,
  // without changing its value. It steers the planner only, so the Postgres text has no trace of
  // it.
  Select s = Select(kT).columns({col(kA)}).where(and_(col_eq(kA, 0, T::Text), eq(unindexed(col(kB)), text_param(1))));
  Args args = Args::of(BindValue::text("x"), BindValue::text("b"));
  EXPECT_EQ(render(s, kPg, args).text, R"(SELECT "t"."a" FROM "t" WHERE (("t"."a" = $1) AND ("t"."b" = $2)))");
  EXPECT_EQ(render(s, kLite, args).text, "SELECT `t`.`a` FROM `t` WHERE ((`t`.`a` = ?) AND (+`t`.`b` = ?))");
}

TEST(SqlRenderSelect, SubqueriesExistsAndChoice) {
  Select inner = Select(kU).columns({col(kUa)}).where(col_eq(kUa, 0, T::Text));
  // `inner` appears twice, so its slot 0 is written as $1 and $2 and bound twice. `choose` looks
  // at slot 1: with a value it writes the equality, without one the IS NULL form, which binds
  // nothing, so only the two "x" values remain.
  Select s = Select(kT)
                 .columns({col(kA), subquery(Select(kU).columns({count_star()}))})
                 .where(all_of({in_select(col(kA), inner), exists(inner),
                                choose(1, col_eq(kB, 1, T::Text), is_null(col(kB)))}));
  EXPECT_EQ(render(s, kPg, Args::of(BindValue::text("x"), BindValue::text("n"))).text,
            R"(SELECT "t"."a", (SELECT COUNT(*) FROM "u") FROM "t" WHERE ((("t"."a" IN (SELECT "u"."a" FROM "u" )"
            R"(WHERE ("u"."a" = $1))) AND EXISTS (SELECT "u"."a" FROM "u" WHERE ("u"."a" = $2))) AND )"
            R"(("t"."b" = $3)))");
  Rendered no_ns = render(s, kLite, Args::of(BindValue::text("x")));
  EXPECT_TRUE(no_ns.text.ends_with("AND (`t`.`b` IS NULL))")) << no_ns.text;
  EXPECT_EQ(no_ns.binds, (BindList{BindValue::text("x"), BindValue::text("x")}));
}

TEST(SqlRenderWhere, RunTimeCompositionNestsLeftAndLeavesOutAbsentConditions) {
  // Each condition names the slot that decides its presence. With none present the WHERE goes too
  // and the DELETE covers the whole table, so a caller must make sure that at least one is set
  // when that is not wanted.
  Delete d = Delete(kT).where(all_of({Cond(col_eq(kA, 0, T::Text), 0), Cond(col_eq(kB, 1, T::Text), 1),
                                      Cond(is_null(col(kC)), 2)}));
  struct Case {
    Args args;
    const char* pg;
  };
  Args none;
  Args a_only = Args::of(BindValue::text("a"));
  Args b_c;
  // Slot 2 is a flag: it switches the IS NULL condition on but has no value to bind, so this case
  // binds "b" alone.
  b_c.set(1, BindValue::text("b")).flag(2);
  Args all = Args::of(BindValue::text("a"), BindValue::text("b"));
  all.flag(2);
  const Case cases[] = {
      {none, R"(DELETE FROM "t")"},
      {a_only, R"(DELETE FROM "t" WHERE ("t"."a" = $1))"},
      {b_c, R"(DELETE FROM "t" WHERE (("t"."b" = $1) AND ("t"."c" IS NULL)))"},
      {all, R"(DELETE FROM "t" WHERE ((("t"."a" = $1) AND ("t"."b" = $2)) AND ("t"."c" IS NULL)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(d, kPg, c.args).text, c.pg);
  EXPECT_EQ(render(d, kPg, b_c).binds, BindList{BindValue::text("b")});
}

TEST(SqlRenderInsert, AbsentOptionalValuesOnEachDialect) {
  // Fields take slots in the order they are added, so slot 1 is column `b`. Postgres keeps the
  // full column list and writes DEFAULT for an absent value; SQLite has no DEFAULT inside VALUES,
  // so the column itself is left out.
  Insert ins = Insert(kT).optional_field(kA, T::Text).field(kB, T::Int64).optional_field(kC, T::Text);
  Args b_only;
  b_only.set(1, BindValue::i64(7));
  EXPECT_EQ(render(ins, kPg, b_only).text, R"(INSERT INTO "t" ("a", "b", "c") VALUES (DEFAULT, $1, DEFAULT))");
  EXPECT_EQ(render(ins, kLite, b_only).text, "INSERT INTO `t` (`b`) VALUES (?)");
  EXPECT_EQ(render(ins, kLite, b_only).binds, BindList{BindValue::i64(7)});

  // With every field absent SQLite would be left with empty parentheses, which it does not accept,
  // so the text turns to DEFAULT VALUES.
  Insert all_optional = Insert(kT).optional_field(kA, T::Text).optional_field(kB, T::Text).replace();
  EXPECT_EQ(render(all_optional, kLite, {}).text, "REPLACE INTO `t` DEFAULT VALUES");
  EXPECT_EQ(render(all_optional, kPg, {}).text, R"(REPLACE INTO "t" ("a", "b") VALUES (DEFAULT, DEFAULT))");
  // The empty first argument holds slot 0 open, so "x" lands in slot 1 and belongs to column `b`.
  Args second = Args::of(std::nullopt, BindValue::text("x"));
  EXPECT_EQ(render(all_optional, kLite, second).text, "REPLACE INTO `t` (`b`) VALUES (?)");
}

TEST(SqlRenderInsert, UpsertActionsAndReturning) {
  Insert base = Insert(kT).field(kA, T::Text).field(kB, T::Text).optional_field(kC, T::Text);
  Insert upsert = base;
  // The update takes its assignments from the insert's fields except the conflict key. It binds
  // the values a second time: slots 1 and 2 are $2 and $3 in VALUES and again $4 and $5 in the
  // update.
  upsert.on_conflict_do_update({kA}, assignments_from_fields(base.fields, {kA}));
  Args with_c = Args::of(BindValue::text("a"), BindValue::text("b"), BindValue::text("c"));
  EXPECT_EQ(render(upsert, kPg, with_c).text,
            R"(INSERT INTO "t" ("a", "b", "c") VALUES ($1, $2, $3) ON CONFLICT ("a") DO UPDATE SET "b" = $4, "c" = $5)");

  Insert optional_only = base;
  // The one assignment depends on slot 2. When that is absent nothing is left to update, and the
  // action becomes DO NOTHING instead of an empty SET.
  optional_only.on_conflict_do_update({kA, kB}, {{kC, text_param(2), 2}});
  Rendered nothing = render(optional_only, kLite, Args::of(BindValue::text("a"), BindValue::text("b")));
  EXPECT_EQ(nothing.text, "INSERT INTO `t` (`a`, `b`) VALUES (?, ?) ON CONFLICT (`a`, `b`) DO NOTHING");

  Insert excl = base;
  // `excluded` refers to the row that was to be inserted, so this form adds no marker after the
  // three in VALUES.
  excl.on_conflict_do_update({kA}, {{kB, excluded(kB), std::nullopt}}).returning({col(kA), col(kB)});
  EXPECT_EQ(render(excl, kLite, with_c).text,
            "INSERT INTO `t` (`a`, `b`, `c`) VALUES (?, ?, ?) ON CONFLICT (`a`) DO UPDATE SET `b` = excluded.`b` "
            "RETURNING `t`.`a`, `t`.`b`");

  Insert from_select = Insert(kU).from_select({kUa}, Select(kT).columns({col(kA)}).where(col_eq(kB, 0, T::Text)));
  EXPECT_EQ(render(from_select, kPg, Args::of(BindValue::text("b"))).text,
            R"(INSERT INTO "u" ("a") SELECT "t"."a" FROM "t" WHERE ("t"."b" = $1))");
}

TEST(SqlRenderUpdate, OptionalAssignmentsAndTheEmptyChangeset) {
  // Absent assignments drop out and the rest are numbered afresh: slot 1 becomes $1 and the key in
  // slot 3 becomes $2. With no assignment left the bind fails, whether the optional ones were all
  // absent or none was ever added.
  Update u = Update(kT)
                 .set_if(kA, text_param(0), 0)
                 .set_if(kB, text_param(1), 1)
                 .set_if(kC, text_param(2), 2)
                 .where(col_eq(kA, 3, T::Text));
  Args middle;
  middle.set(1, BindValue::text("b")).set(3, BindValue::text("k"));
  EXPECT_EQ(render(u, kPg, middle).text, R"(UPDATE "t" SET "b" = $1 WHERE ("t"."a" = $2))");
  Args none;
  none.set(3, BindValue::text("k"));
  EXPECT_EQ(error_of(u, kPg, none), "There are no changes to save. This query cannot be built");
  EXPECT_EQ(error_of(Update(kT).where(col_eq(kA, 0, T::Text)), kLite, Args::of(BindValue::text("k"))),
            "There are no changes to save. This query cannot be built");
}

TEST(SqlRenderBind, NullableValuesBindAsTypedNull) {
  Update u = Update(kT).set(kA, text_param(0)).where(col_eq(kB, 1, T::Int64));
  // A null counts as a value: the assignment and its marker stay, and the bind keeps the column
  // type beside the null. That is how a column is cleared, unlike a slot with no value at all.
  Rendered r = render(u, kPg, Args::of(BindValue::null(T::Text), BindValue::i64(3)));
  EXPECT_EQ(r.text, R"(UPDATE "t" SET "a" = $1 WHERE ("t"."b" = $2))");
  EXPECT_TRUE(r.binds[0].is_null());
  EXPECT_EQ(r.binds[0].type(), T::Text);
}

TEST(SqlRenderBind, MissingOrMistypedValuesFailTheBind) {
  // The message names the slot, not the marker. Lists are checked by element type too, so an
  // integer list does not pass for a text list.
  Delete d = Delete(kT).where(col_eq(kA, 0, T::Text));
  EXPECT_EQ(error_of(d, kPg, {}), "statement value 0 is missing");
  EXPECT_EQ(error_of(d, kLite, Args::of(BindValue::i64(1))), "statement value 0 has the wrong type");
  Delete lists = Delete(kT).where(in_list(col(kA), 0, T::TextList));
  EXPECT_EQ(error_of(lists, kLite, Args::of(BindValue::i32_list({1}))), "statement value 0 has the wrong type");
}

TEST(SqlRenderBind, FixedTextIsSharedAndAValueUsedTwiceIsBoundTwice) {
  // Two binds in one dialect return the same address, which shows that the text is not rendered
  // per call; only the binds differ. Slot 0 stands in two places, so its value is bound once for
  // each marker.
  CachedStatement stmt(Select(kT).columns({col(kA)}).where(or_(eq(col(kA), text_param(0)), eq(col(kB), text_param(0)))));
  auto one = stmt.bind(kPg, Args::of(BindValue::text("v")));
  auto two = stmt.bind(kPg, Args::of(BindValue::text("w")));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_TRUE(one->fixed_text());
  EXPECT_EQ(one->text().data(), two->text().data());
  EXPECT_EQ(one->text(), R"(SELECT "t"."a" FROM "t" WHERE (("t"."a" = $1) OR ("t"."b" = $2)))");
  EXPECT_EQ(one->binds(), (BindList{BindValue::text("v"), BindValue::text("v")}));
  EXPECT_EQ(*stmt[kLite].fixed_text(), "SELECT `t`.`a` FROM `t` WHERE ((`t`.`a` = ?) OR (`t`.`b` = ?))");
}

// One template bound again and again with values of different shapes: each call gets its own
// shape's text and values, the text rendered once per shape and shared after that.
TEST(SqlRenderBind, EachPresenceShapeKeepsItsOwnTextAcrossRepeatedBinds) {
  // Two optional assignments give the shapes `a`, `b`, both and neither, the last of which cannot
  // be bound. Slot 2 is used twice, so each good shape ends with "k" bound twice.
  CachedStatement upd(Update(kT)
                          .set_if(kA, text_param(0), 0)
                          .set_if(kB, text_param(1), 1)
                          .where(or_(eq(col(kC), text_param(2)), eq(col(kA), text_param(2)))));
  struct Case {
    Args args;
    const char* text;  // empty: the bind fails
    BindList binds;
  };
  Args a_only;
  a_only.set(0, BindValue::text("a")).set(2, BindValue::text("k"));
  Args b_only;
  b_only.set(1, BindValue::text("b")).set(2, BindValue::text("k"));
  Args neither;
  neither.set(2, BindValue::text("k"));
  const Case cases[] = {
      {a_only, "UPDATE `t` SET `a` = ? WHERE ((`t`.`c` = ?) OR (`t`.`a` = ?))",
       {BindValue::text("a"), BindValue::text("k"), BindValue::text("k")}},
      {b_only, "UPDATE `t` SET `b` = ? WHERE ((`t`.`c` = ?) OR (`t`.`a` = ?))",
       {BindValue::text("b"), BindValue::text("k"), BindValue::text("k")}},
      {Args::of(BindValue::text("a"), BindValue::text("b"), BindValue::text("k")),
       "UPDATE `t` SET `a` = ?, `b` = ? WHERE ((`t`.`c` = ?) OR (`t`.`a` = ?))",
       {BindValue::text("a"), BindValue::text("b"), BindValue::text("k"), BindValue::text("k")}},
      {neither, "", {}},
  };
  // Holds the address seen in the first round for each case. Later rounds compare addresses, not
  // just contents, so an equal text rendered again elsewhere fails.
  std::vector<const char*> first_text(std::size(cases), nullptr);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      auto r = upd.bind(kLite, c.args);
      // This shape must fail in each round: an earlier failure or another shape's cached text must
      // not turn it into a statement.
      if (*c.text == '\0') {
        EXPECT_FALSE(r.ok()) << "case " << i;
        continue;
      }
      ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.error().to_string();
      EXPECT_EQ(r->text(), c.text) << "case " << i << " round " << round;
      EXPECT_EQ(r->binds(), c.binds) << "case " << i << " round " << round;
      EXPECT_TRUE(r->fixed_text());
      if (round == 0) first_text[i] = r->text().data();
      EXPECT_EQ(r->text().data(), first_text[i]) << "case " << i << ": the shape's text is rendered once";
    }
  }
  // A mistyped value is refused on a shape already rendered, as on its first bind.
  Args mistyped;
  // Slots 0 and 2 are those of `a_only`, so the text is already there; the type check must not be
  // skipped along with the rendering.
  mistyped.set(0, BindValue::i64(1)).set(2, BindValue::text("k"));
  EXPECT_FALSE(upd.bind(kLite, mistyped).ok());
}

TEST(SqlRenderChunks, LimitsAndPieces) {
  // 2849 rows of 23 values need 65527 markers, and one more row would pass the 65535 that Postgres
  // can take. On SQLite 8191 rows of 4 need 32764, just under its default limit of 32766. A row
  // wider than the limit still gives 1, not 0, so a caller's loop moves on.
  EXPECT_EQ(rows_per_statement(kPg, 23), 2849u);
  EXPECT_EQ(rows_per_statement(kLite, 4), 8191u);
  EXPECT_EQ(rows_per_statement(kPg, 70000), 1u);
  std::vector<int> ids(1000);
  // 1000 ids split into 450, 450 and 100. An empty input gives no piece at all, so a loop over the
  // pieces issues no statement.
  auto parts = chunks(ids, kIdChunk);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 450u);
  EXPECT_EQ(parts[2].size(), 100u);
  EXPECT_TRUE(chunks(std::vector<int>{}, kIdChunk).empty());
}

}  // namespace
}  // namespace korvel::sql
