#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

using testing::TempDir;

// gtest builds a new fixture object for every TEST_F, so dir_ and conn_ are not shared and no test
// sees another's tables.
class SqliteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = SqliteConnection::open(dir_.file("c.db"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // conn_ is an optional because there is no connection until open succeeds. Test bodies
    // dereference it unchecked: gtest skips the body when SetUp fails an ASSERT.
    conn_.emplace(std::move(c).value());
  }
  // A failed ASSERT returns from exec, not from the calling test, so the test is marked as failed
  // but goes on with its next statement.
  void exec(const std::string& sql) {
    Status s = conn_->execute(sql);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
  // EXPECT is used because ASSERT needs a function returning void. A failed query is recorded and
  // gives an empty vector, so the caller's comparison still runs.
  std::vector<std::string> rows(const std::string& sql) {
    auto r = conn_->query_texts(sql);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::vector<std::string>{};
  }

  // Declared before conn_ because members are destroyed in reverse order: the connection object
  // goes first, the directory after it.
  TempDir dir_;
  std::optional<SqliteConnection> conn_;
};

TEST_F(SqliteConnectionTest, TypedBindsReadBackTyped) {
  exec("CREATE TABLE v (t text, i integer, l integer, d double, b boolean, x blob, n text)");
  auto ins = conn_->prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins.ok());
  // The values are picked to show loss: 1 << 40 does not fit in 32 bits, the blob starts with a
  // zero byte and would be empty if read as a C string, and 0.25 is exact in binary, so comparing
  // with == is sound.
  const BindList values = {BindValue::text("héllo"), BindValue::i32(-7),    BindValue::i64(int64_t{1} << 40),
                           BindValue::f64(0.25),     BindValue::boolean(true), BindValue::blob({0, 1, 255}),
                           BindValue::null(BindType::Text)};
  ASSERT_TRUE(ins->bind_all(values).ok());
  ASSERT_TRUE(ins->run().ok());

  auto sel = conn_->prepare("SELECT t, i, l, d, b, x, n FROM v");
  ASSERT_TRUE(sel.ok());
  // The star unwraps the Result, so the assertion is about the row flag: true when a row is ready,
  // false at the end, as the second step below shows.
  ASSERT_TRUE(*sel->step());
  // Columns are numbered from 0 when read, while parameters are numbered from 1 when bound, as in
  // bind(1, ...) below.
  EXPECT_EQ(sel->read_text(0), "héllo");
  EXPECT_EQ(sel->read_i32(1), -7);
  EXPECT_EQ(sel->read_i64(2), int64_t{1} << 40);
  EXPECT_EQ(sel->read_double(3), 0.25);
  EXPECT_TRUE(sel->read_bool(4));
  EXPECT_EQ(sel->read_bytes(5), (Bytes{0, 1, 255}));
  // The null was bound with a text type, but the row holds a plain NULL: the optional reader must
  // give nullopt and not an empty string.
  EXPECT_TRUE(sel->is_null(6));
  EXPECT_EQ(sel->read_opt_text(6), std::nullopt);
  EXPECT_EQ(sel->read_opt_i64(2), std::optional<int64_t>(int64_t{1} << 40));
  EXPECT_FALSE(*sel->step());

  // The statement is not stepped; the refusal has to come from bind itself.
  auto list = conn_->prepare("SELECT ?");
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->bind(1, BindValue::text_list({"a"})).ok()) << "lists bind only on PostgreSQL";
}

TEST_F(SqliteConnectionTest, StatementErrorsMapToTheirKinds) {
  exec("PRAGMA foreign_keys = ON");
  exec("CREATE TABLE p (id text PRIMARY KEY)");
  // Each constraint sits on a column of its own so that a bad insert breaks one rule at a time.
  // The other columns may be left out: nn has a default, and CHECK (v > 0) lets a NULL v pass.
  exec("CREATE TABLE c (id text PRIMARY KEY, k text UNIQUE, nn text NOT NULL DEFAULT 'x', "
       "v integer CHECK (v > 0), p text REFERENCES p (id))");
  exec("INSERT INTO p VALUES ('p1'); INSERT INTO c (id, k, v, p) VALUES ('a', 'k', 1, 'p1')");
  struct Case {
    const char* sql;
    DbErrorKind kind;
    const char* code;
    const char* text;
  };
  // The cases share one table, which works because a refused statement leaves it unchanged. Codes
  // are extended result codes with the primary code in the low byte: 1555 is 19 + 6 * 256 and 2067
  // is 19 + 8 * 256, both constraint failures and both UniqueViolation. The last five cases share
  // code 1 but have three kinds, so the code alone cannot decide the kind there.
  const Case cases[] = {
      {"INSERT INTO c (id) VALUES ('a')", DbErrorKind::UniqueViolation, "1555",
       "storage error: error returned from database: UNIQUE constraint failed: c.id"},
      {"INSERT INTO c (id, k) VALUES ('b', 'k')", DbErrorKind::UniqueViolation, "2067",
       "storage error: error returned from database: UNIQUE constraint failed: c.k"},
      {"INSERT INTO c (id, nn) VALUES ('b', NULL)", DbErrorKind::NotNullViolation, "1299",
       "storage error: error returned from database: NOT NULL constraint failed: c.nn"},
      {"INSERT INTO c (id, v) VALUES ('b', 0)", DbErrorKind::CheckViolation, "275",
       "storage error: error returned from database: CHECK constraint failed: v > 0"},
      {"INSERT INTO c (id, p) VALUES ('b', 'nope')", DbErrorKind::ForeignKeyViolation, "787",
       "storage error: error returned from database: FOREIGN KEY constraint failed"},
      {"SELEC 1", DbErrorKind::Other, "1", "storage error: error returned from database: near \"SELEC\": syntax error"},
      {"ALTER TABLE c ADD COLUMN k text", DbErrorKind::DuplicateColumn, "1",
       "storage error: error returned from database: duplicate column name: k"},
      {"SELECT zz FROM c", DbErrorKind::UndefinedColumn, "1",
       "storage error: error returned from database: no such column: zz"},
      {"ALTER TABLE c DROP COLUMN zz", DbErrorKind::UndefinedColumn, "1",
       "storage error: error returned from database: no such column: \"zz\""},
      {"SELECT id FROM zz", DbErrorKind::Other, "1", "storage error: error returned from database: no such table: zz"},
  };
  for (const Case& c : cases) {
    Status s = conn_->execute(c.sql);
    ASSERT_FALSE(s.ok()) << c.sql;
    EXPECT_EQ(s.error().kind(), ErrorKind::Storage);
    // sql() returns a pointer, so it is checked with ASSERT before the lines below read through
    // it.
    ASSERT_NE(s.error().sql(), nullptr);
    EXPECT_TRUE(s.error().sql()->database);
    EXPECT_EQ(s.error().sql()->db_kind, c.kind) << c.sql;
    EXPECT_EQ(s.error().sql()->code, c.code) << c.sql;
    EXPECT_EQ(s.error().to_string(), c.text);
  }
}

// Passes bare result codes to sqlite_error without a database handle, so there is no connection to
// ask for a message: the kind must follow from the code and the text from sqlite3_errstr.
TEST(SqliteErrorTest, ExtendedResultCodesMapToKinds) {
  struct Case {
    int rc;
    DbErrorKind kind;
  };
  // The full extended code decides, not its low byte. SQLITE_BUSY_SNAPSHOT has the same primary
  // code as SQLITE_BUSY but another kind, and plain SQLITE_CONSTRAINT gives Other while its key,
  // null and check variants have kinds of their own.
  const Case cases[] = {
      {SQLITE_BUSY, DbErrorKind::Busy},
      {SQLITE_BUSY_RECOVERY, DbErrorKind::Busy},
      {SQLITE_BUSY_TIMEOUT, DbErrorKind::Busy},
      {SQLITE_LOCKED, DbErrorKind::Busy},
      {SQLITE_LOCKED_SHAREDCACHE, DbErrorKind::Busy},
      {SQLITE_LOCKED_VTAB, DbErrorKind::Busy},
      {SQLITE_BUSY_SNAPSHOT, DbErrorKind::SerializationFailure},
      {SQLITE_CONSTRAINT_PRIMARYKEY, DbErrorKind::UniqueViolation},
      {SQLITE_CONSTRAINT_UNIQUE, DbErrorKind::UniqueViolation},
      {SQLITE_CONSTRAINT_FOREIGNKEY, DbErrorKind::ForeignKeyViolation},
      {SQLITE_CONSTRAINT_NOTNULL, DbErrorKind::NotNullViolation},
      {SQLITE_CONSTRAINT_CHECK, DbErrorKind::CheckViolation},
      {SQLITE_CONSTRAINT, DbErrorKind::Other},
      {SQLITE_CONSTRAINT_TRIGGER, DbErrorKind::Other},
      {SQLITE_ERROR, DbErrorKind::Other},
      {SQLITE_READONLY, DbErrorKind::Other},
      {SQLITE_IOERR_FSYNC, DbErrorKind::Other},
      {SQLITE_CORRUPT, DbErrorKind::Other},
      {SQLITE_FULL, DbErrorKind::Other},
  };
  for (const Case& c : cases) {
    CoreError e = sqlite_error(nullptr, c.rc);
    ASSERT_NE(e.sql(), nullptr);
    EXPECT_TRUE(e.sql()->database) << c.rc;
    EXPECT_EQ(e.sql()->code, std::to_string(c.rc));
    EXPECT_EQ(e.sql()->db_kind, c.kind) << c.rc;
    EXPECT_EQ(e.to_string(), std::string("storage error: error returned from database: ") + sqlite3_errstr(c.rc));
  }
}

// Two connections to one file, neither waiting for the other's locks.
class SqliteContentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Goes over the addresses of the members so that a_ and b_ themselves are filled, not copies
    // of them.
    for (auto* conn : {&a_, &b_}) {
      auto c = SqliteConnection::open(dir_.file("c.db"));
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      conn->emplace(std::move(c).value());
      // The busy timeout belongs to a connection and not to the file, so both need it.
      ASSERT_TRUE((*conn)->execute("PRAGMA busy_timeout = 0").ok());
    }
    // WAL mode is stored in the file, so setting it through a_ covers b_ too. It lets a_ commit
    // while b_ still reads an older snapshot, which the stale snapshot test needs.
    ASSERT_TRUE(a_->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (v integer); INSERT INTO t VALUES (1)").ok());
  }

  TempDir dir_;
  std::optional<SqliteConnection> a_;
  std::optional<SqliteConnection> b_;
};

TEST_F(SqliteContentionTest, SecondWriterIsBusy) {
  // Immediate takes the write lock at BEGIN, so the conflict shows in the second begin and not at
  // a later write.
  auto writer = SqliteTransaction::begin(*a_, SqliteTxnKind::Immediate);
  ASSERT_TRUE(writer.ok());
  auto second = SqliteTransaction::begin(*b_, SqliteTxnKind::Immediate);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_db_error(DbErrorKind::Busy)) << second.error().to_string();
  EXPECT_TRUE(second.error().is_contention());
  EXPECT_FALSE(second.error().is_constraint_violation());
  EXPECT_EQ(second.error().to_string(), "storage error: error returned from database: database is locked");

  ASSERT_TRUE(writer->commit().ok());
  // The Result is a temporary, so the transaction it holds is dropped at the end of this
  // statement.
  EXPECT_TRUE(SqliteTransaction::begin(*b_, SqliteTxnKind::Immediate).ok()) << "free once the writer commits";
}

// A reader whose snapshot another connection has written past cannot become a writer: waiting
// would not help, so it is a serialization failure rather than busy.
TEST_F(SqliteContentionTest, WriteFromAStaleSnapshotIsASerializationFailure) {
  auto reader = SqliteTransaction::begin(*b_);
  ASSERT_TRUE(reader.ok());
  // This read fixes the snapshot: SQLite takes it at the first read, not at a plain BEGIN. Without
  // it the UPDATE on b_ would start from the new row and find nothing stale.
  ASSERT_EQ(*b_->query_texts("SELECT v FROM t"), std::vector<std::string>{"1"});
  // No transaction is open on a_, so this commits at once and moves the file past the snapshot b_
  // holds.
  ASSERT_TRUE(a_->execute("UPDATE t SET v = 2").ok());

  Status upgrade = b_->execute("UPDATE t SET v = 3");
  ASSERT_FALSE(upgrade.ok());
  EXPECT_TRUE(upgrade.error().is_db_error(DbErrorKind::SerializationFailure)) << upgrade.error().to_string();
  EXPECT_EQ(upgrade.error().sql()->code, std::to_string(SQLITE_BUSY_SNAPSHOT));
  // Contention covers this kind as well as Busy, although here only a new transaction can succeed,
  // not a longer wait.
  EXPECT_TRUE(upgrade.error().is_contention());
}

TEST_F(SqliteConnectionTest, TransactionsNestAsSavepointsAndRollBackWhenDropped) {
  exec("CREATE TABLE t (v integer)");
  {
    auto outer = SqliteTransaction::begin(*conn_);
    ASSERT_TRUE(outer.ok());
    exec("INSERT INTO t VALUES (1)");
    {
      // SQLite refuses BEGIN inside a transaction, so a nested begin has to use a savepoint even
      // when a kind such as Immediate is asked for.
      auto inner = SqliteTransaction::begin(*conn_, SqliteTxnKind::Immediate);
      ASSERT_TRUE(inner.ok());
      exec("INSERT INTO t VALUES (2)");
      // Takes back row 2 alone; row 1, written before the savepoint, stays in the outer
      // transaction.
      ASSERT_TRUE(inner->rollback().ok());
    }
    {
      auto inner = SqliteTransaction::begin(*conn_);
      ASSERT_TRUE(inner.ok());
      exec("INSERT INTO t VALUES (3)");
      // Merges row 3 into the outer transaction; it becomes permanent with the outer commit.
      ASSERT_TRUE(inner->commit().ok());
    }
    ASSERT_TRUE(outer->commit().ok());
  }
  EXPECT_EQ(rows("SELECT v FROM t ORDER BY v"), (std::vector<std::string>{"1", "3"}));
  {
    // Goes out of scope with neither commit nor rollback, so dropping the guard must undo row 4:
    // the count below stays at 2 and the connection is outside a transaction.
    auto dropped = SqliteTransaction::begin(*conn_, SqliteTxnKind::Exclusive);
    ASSERT_TRUE(dropped.ok());
    exec("INSERT INTO t VALUES (4)");
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"2"});
}

// When SQLite has ended the transaction itself, the refused ROLLBACK must not hide the cause.
TEST_F(SqliteConnectionTest, AbortReportsTheCauseWhenTheTransactionIsAlreadyGone) {
  auto txn = SqliteTransaction::begin(*conn_);
  ASSERT_TRUE(txn.ok());
  // Ends the transaction in plain SQL without telling txn, so the guard's own ROLLBACK finds no
  // transaction to end.
  exec("ROLLBACK");
  CoreError reported = txn->abort(CoreError::other("the first failure"));
  EXPECT_EQ(reported.to_string(), "the first failure");
}

TEST_F(SqliteConnectionTest, CachedStatementsAreReusedResetAndUnbound) {
  sqlite3_stmt* first_raw = nullptr;
  {
    // The inner scope matters: leaving it gives the statement back to the cache. While s was
    // alive, the same text would get a different statement, as concurrent shows below.
    auto s = conn_->prepare_cached("SELECT ?");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->bind(1, BindValue::i32(5)).ok());
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(s->read_i32(0), 5);
    first_raw = s->raw();
  }
  auto again = conn_->prepare_cached("SELECT ?");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->raw(), first_raw);
  // The first use stopped on its row. Without a reset this step would carry on to the end and give
  // false; a parameter with no binding reads as NULL.
  ASSERT_TRUE(*again->step());
  EXPECT_TRUE(again->is_null(0)) << "bindings are cleared when a statement goes back";
  auto concurrent = conn_->prepare_cached("SELECT ?");
  ASSERT_TRUE(concurrent.ok());
  EXPECT_NE(concurrent->raw(), first_raw) << "a statement in use is not handed out twice";
}

TEST(SqliteOpenTest, SqliteSchemeIsReadAsAFileUri) {
  TempDir dir;
  auto c = SqliteConnection::open("sqlite://" + dir.file("u.db") + "?mode=rwc");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // SQLite may put off touching the file until a statement needs it, so a table is created before
  // looking for the file.
  ASSERT_TRUE(c->execute("CREATE TABLE t (x)").ok());
  // Had the string been taken as a plain path, the file name would have kept "?mode=rwc" and this
  // name would not exist.
  EXPECT_TRUE(std::filesystem::exists(dir.file("u.db")));
}

// The normal pool settings with the checkout wait cut to 300 ms, so that a test which runs the
// pool dry fails its checkout quickly.
sql::PoolSettings quick_sqlite_settings() {
  sql::PoolSettings s = sqlite_pool_settings();
  s.connection_timeout = std::chrono::milliseconds(300);
  return s;
}

TEST(SqlitePoolTest, EveryConnectionCarriesThePragmasAndTheNinthCheckoutTimesOut) {
  TempDir dir;
  auto pool = open_sqlite_pool(dir.file("p.db"), quick_sqlite_settings());
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  // The pool is filled when it opens: the eight connections exist and are idle before the first
  // checkout.
  EXPECT_EQ((*pool)->counts().connections, 8u);
  EXPECT_EQ((*pool)->counts().idle, 8u);

  // Keeps the checked-out connections alive, so each get in the loop has to hand out a different
  // one.
  std::vector<SqlitePooled> held;
  for (int i = 0; i < 8; ++i) {
    auto c = (*pool)->get();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // busy_timeout, synchronous and journal_size_limit are settings of a connection, so they are
    // read on each of the eight. Values come back as text: 67108864 is 64 * 1024 * 1024 bytes, and
    // synchronous 1 is NORMAL.
    for (const auto& [pragma, value] : std::vector<std::pair<std::string, std::string>>{
             {"journal_mode", "wal"}, {"busy_timeout", "5000"}, {"journal_size_limit", "67108864"},
             {"synchronous", "1"}}) {
      EXPECT_EQ(*(*c)->query_texts("PRAGMA " + pragma), std::vector<std::string>{value}) << pragma;
    }
    held.push_back(std::move(c).value());
  }
  auto ninth = (*pool)->get();
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().kind(), ErrorKind::Pool);
  EXPECT_EQ(ninth.error().to_string(), "connection pool error: timed out waiting for connection");

  held.pop_back();
  EXPECT_TRUE((*pool)->get().ok()) << "a connection given back is handed out again";
}

// Another process holding the file's write lock while a pool opens (a second worker starting, a
// script beside a worker): turning the file to WAL needs that lock, so the open waits its turn
// instead of failing with "database is locked".
TEST(SqlitePoolTest, OpenWaitsForAWriteLockHeldElsewhere) {
  TempDir dir;
  auto holder = SqliteConnection::open(dir.file("held.db"));
  ASSERT_TRUE(holder.ok());
  // The transaction stays open after execute returns, so the lock is held until the thread
  // commits.
  ASSERT_TRUE(holder->execute("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)").ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(holder->execute("COMMIT").ok());
  });
  // Uses the normal settings, because the 300 ms of quick_sqlite_settings would be close to the
  // 200 ms the lock is held.
  auto pool = open_sqlite_pool(dir.file("held.db"), sqlite_pool_settings());
  // Joined before the first ASSERT: returning from the test with a joinable std::thread would
  // terminate the program.
  release.join();
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  auto c = (*pool)->get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->query_texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(*(*c)->query_texts("SELECT count(*) FROM t"), std::vector<std::string>{"1"});
}

// Connections of several processes or pools set up at once on a new file all turn it to WAL; SQLite
// refuses that at once as busy to all but one, without waiting in its busy handler.
TEST(SqlitePoolTest, ConnectionsSetUpAtOnceOnANewFileAllGetTheirPragmas) {
  TempDir dir;
  // The clash depends on timing, so it is tried 40 times. Each round needs a new file, since WAL
  // mode stays in a file once set.
  constexpr int kRounds = 40;
  constexpr int kConnections = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir.file("new" + std::to_string(round) + ".db");
    std::atomic<int> ready{0};
    // Sized before the threads start and written by index, one slot per thread, so no lock is
    // needed.
    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        auto conn = SqliteConnection::open(path);
        if (!conn.ok()) {
          failures[i] = conn.error().to_string();
          return;
        }
        ready.fetch_add(1);
        while (ready.load() < kConnections) std::this_thread::yield();
        // Calls the customizer on a bare connection, with no pool around it, so that the eight
        // set-ups can overlap.
        Status set_up = SqlitePragmaCustomizer{}.on_acquire(*conn);
        if (!set_up.ok()) failures[i] = set_up.error().to_string();
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "") << "round " << round;
  }
}

// A path that cannot be a database fails the open with the first connection's own error, naming
// the path, instead of the pool waiting out its checkout timeout; a FIFO must not hang the open.
TEST(SqlitePoolTest, PathThatCannotBeADatabaseFailsTheOpenWithItsOwnErrorAndPath) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  // Longer than SQLite's 100-byte file header, so there is a full header to read and reject.
  std::ofstream(dir.file("text.db")) << std::string(2000, 'x');
  {
    // Closed at the end of this scope, before the file is copied. The 20000-byte blob spreads it
    // over several pages, so cutting the copy to 1000 bytes keeps a valid header but loses pages
    // that it counts.
    auto full = SqliteConnection::open(dir.file("full.db"));
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(full->execute("CREATE TABLE t (x); INSERT INTO t VALUES (zeroblob(20000));").ok());
  }
  std::filesystem::copy_file(dir.file("full.db"), dir.file("truncated.db"));
  std::filesystem::resize_file(dir.file("truncated.db"), 1000);
  ASSERT_EQ(mkfifo(dir.file("fifo.db").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("locked"));
  // Read and execute without write: the folder can be entered, but p.db cannot be created in it.
  std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

  struct Case {
    std::string path;
    const char* reason;
    bool skip_as_root = false;  // permissions do not bind root
  };
  // The FIFO appears twice, as a path and inside a file: URI, so the check has to look at the path
  // within the URI as well.
  const Case cases[] = {
      {dir.file("folder"), "it is a directory"},
      {dir.file("no/such/folder/p.db"), "unable to open database file"},
      {dir.file("text.db"), "file is not a database"},
      {dir.file("truncated.db"), "database disk image is malformed"},
      {dir.file("fifo.db"), "it is a FIFO"},
      {"file:" + dir.file("fifo.db") + "?mode=rwc", "it is a FIFO"},
      {dir.file("locked/p.db"), "unable to open database file", true},
  };
  for (const Case& c : cases) {
    if (c.skip_as_root && geteuid() == 0) continue;
    auto pool = open_sqlite_pool(c.path);
    ASSERT_FALSE(pool.ok()) << c.path;
    EXPECT_EQ(pool.error().kind(), ErrorKind::Storage) << c.path;
    const std::string text = pool.error().to_string();
    // The message must quote the path as the caller gave it, including the scheme and query of the
    // URI case.
    EXPECT_NE(text.find("cannot open database \"" + c.path + "\": " + c.reason), std::string::npos) << text;
  }
  std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_all);
}

TEST(SqlitePoolTest, ConnectionLeftInATransactionIsClosedInsteadOfReused) {
  TempDir dir;
  auto settings = quick_sqlite_settings();
  // With room for one connection, the second checkout would have to get the same one back if the
  // pool had kept it.
  settings.max_size = 1;
  auto pool = open_sqlite_pool(dir.file("p.db"), settings);
  ASSERT_TRUE(pool.ok());
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->execute("BEGIN").ok());
  }
  auto c = (*pool)->get();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_FALSE((*c)->in_transaction());
}

TEST(SqlitePoolTest, LifecycleStopIsIdempotentAndEndsCheckouts) {
  TempDir dir;
  auto settings = quick_sqlite_settings();
  settings.max_size = 0;
  auto refused = open_sqlite_pool(dir.file("p.db"), settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "config error: max_size must be positive");

  auto pool = open_sqlite_pool(dir.file("p.db"), quick_sqlite_settings());
  ASSERT_TRUE(pool.ok());
  auto held = (*pool)->get();
  ASSERT_TRUE(held.ok());
  (*pool)->stop();
  (*pool)->stop();
  // The pool refuses although it had connections that were not handed out, and although held is
  // still out.
  EXPECT_EQ((*pool)->get().error().kind(), ErrorKind::Pool);
}

}  // namespace
}  // namespace korvel::sql
