#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/migrations/runner.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

using testing::PgSchemaTest;

constexpr const char* kSecret = "Sup3rSecretPw";

// A URL whose password must never show: the server on a port where nothing listens.
std::string closed_port_url() { return std::string("postgresql://korvel:") + kSecret + "@127.0.0.1:1/korvel"; }

TEST(PgConnectionErrorTest, ConnectionFailuresNeverCarryThePassword) {
  const std::string urls[] = {
      closed_port_url(),
      std::string("postgresql://korvel:") + kSecret + "%zz@127.0.0.1:1/korvel",  // libpq echoes bad tokens
      std::string("host=127.0.0.1 port=1 user=korvel password=") + kSecret + " bogus_option=1",
  };
  for (const std::string& url : urls) {
    auto conn = PgConnection::connect(url, std::chrono::seconds(2));
    ASSERT_FALSE(conn.ok());
    const std::string text = conn.error().to_string();
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.rfind("storage error: ", 0), 0u) << text;
    EXPECT_TRUE(conn.error().is_connection_lost()) << text;
  }
}

TEST(PgConnectionErrorTest, PoolTimeoutCarriesTheLastFailureWithoutThePassword) {
  PoolSettings settings = pg_pool_settings(2);
  settings.connection_timeout = std::chrono::milliseconds(300);
  auto pool = open_pg_pool(closed_port_url(), settings);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind(), ErrorKind::Pool);
  const std::string text = pool.error().to_string();
  EXPECT_EQ(text.rfind("connection pool error: timed out waiting for connection: connection to server at "
                       "\"127.0.0.1\", port 1 failed: Connection refused",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

// A listening socket nobody accepts on: the kernel completes every connection and takes what is
// sent, and nothing is ever answered, as with a server whose processes are stopped.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "could not listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "postgresql://korvel:pw@127.0.0.1:" + std::to_string(port_) + "/korvel"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connecting to a server that never answers ends after the time-out, or as soon as a stop is
// requested: the pool stops its upkeep threads with one, so a process exiting during such an
// outage does not wait out a connection attempt. Before, the attempt blocked for its whole
// time-out whatever was requested.
TEST(PgConnectionErrorTest, ConnectingToAServerThatNeverAnswersEndsOnTimeOutOrStop) {
  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = PgConnection::connect(silent.url(), std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().is_connection_lost()) << timed_out.error().to_string();
  EXPECT_NE(timed_out.error().to_string().find("timeout expired"), std::string::npos) << timed_out.error().to_string();
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(20));

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto again = std::chrono::steady_clock::now();
  auto stopped = PgConnection::connect(silent.url(), std::chrono::seconds(60), stop.get_token());
  const auto stopped_after = std::chrono::steady_clock::now() - again;
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_connection_lost()) << stopped.error().to_string();
  EXPECT_LT(stopped_after, std::chrono::seconds(30));
}

// A pool whose server takes connections and never answers (another service's port, a stopped
// server) fails its open after the time-out with the cause of the attempt still running then.
// Before, the open failed with "timed out waiting for connection" alone: the attempt, going by the
// same time-out, had not failed yet.
TEST(PgConnectionErrorTest, PoolTimeoutOnAServerThatNeverAnswersCarriesTheAttemptsCause) {
  SilentListener silent;
  PoolSettings settings = pg_pool_settings(2);
  settings.connection_timeout = std::chrono::milliseconds(300);
  auto pool = open_pg_pool(silent.url(), settings);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind(), ErrorKind::Pool);
  const std::string text = pool.error().to_string();
  EXPECT_EQ(text.rfind("connection pool error: timed out waiting for connection: could not connect to the "
                       "PostgreSQL server within 1 s: timeout expired (the server took the connection but never "
                       "answered the PostgreSQL startup",
                       0),
            0u)
      << text;
}

class PgConnectionTest : public PgSchemaTest {
 protected:
  void SetUp() override {
    PgSchemaTest::SetUp();
    if (IsSkipped()) return;
    conn_.emplace(direct());
    ASSERT_TRUE(conn_->execute("CREATE SCHEMA " + postgres::quote_ident(schema_)).ok());
  }
  void exec(const std::string& sql) {
    Status s = conn_->execute(sql);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  std::optional<PgConnection> conn_;
};

TEST_F(PgConnectionTest, TypedBindsReadBackTyped) {
  exec("CREATE TABLE v (t text, i integer, l bigint, d double precision, b bool, x bytea, n text)");
  const BindList values = {BindValue::text("héllo"),  BindValue::i32(-7),       BindValue::i64(int64_t{1} << 40),
                           BindValue::f64(-0.125),    BindValue::boolean(true), BindValue::blob({0, 1, 255}),
                           BindValue::null(BindType::Text)};
  auto ins = conn_->query("INSERT INTO v VALUES ($1, $2, $3, $4, $5, $6, $7)", values);
  ASSERT_TRUE(ins.ok()) << ins.error().to_string();
  EXPECT_EQ(ins->affected_rows(), 1u);

  auto sel = conn_->query("SELECT t, i, l, d, b, x, n FROM v WHERE i = ANY($1) AND t = ANY($2)",
                          BindList{BindValue::i32_list({3, -7}), BindValue::text_list({"x", "héllo", "a\"b\\c"})});
  ASSERT_TRUE(sel.ok()) << sel.error().to_string();
  ASSERT_EQ(sel->rows(), 1);
  EXPECT_EQ(sel->read_text(0, 0), "héllo");
  EXPECT_EQ(*sel->read_i32(0, 1), -7);
  EXPECT_EQ(*sel->read_i64(0, 2), int64_t{1} << 40);
  EXPECT_EQ(*sel->read_double(0, 3), -0.125);
  EXPECT_TRUE(*sel->read_bool(0, 4));
  EXPECT_EQ(*sel->read_bytes(0, 5), (Bytes{0, 1, 255}));
  EXPECT_EQ(*sel->read_opt_i64(0, 6), std::nullopt);
  EXPECT_FALSE(sel->read_i64(0, 0).ok()) << "a text is no integer";

  auto empty = conn_->query("SELECT count(*) FROM v WHERE t = ANY($1)", BindList{BindValue::text_list({})});
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(*empty->read_i64(0, 0), 0);
}

// The rows of a statement that returns bytes come in binary form, so a value reaches the client at
// its stored size: as hex it would travel at twice that, and the server builds no value over 1 GB,
// so a payload of 512 MB or more was stored and never read back. The other columns of such a row
// read as they do in text form; a statement with a column of another type stays in text form.
TEST_F(PgConnectionTest, RowsWithBytesComeInBinaryFormAtTheirStoredSize) {
  Bytes big(size_t{4} << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 256);
  exec("CREATE TABLE v (x bytea, t text, s smallint, i integer, l bigint, f real, d double precision, b bool, "
       "n bigint)");
  auto ins = conn_->query("INSERT INTO v VALUES ($1, 'héllo', -3, -7, 1099511627776, 0.5, -0.125, true, NULL)",
                          BindList{BindValue::blob(big)});
  ASSERT_TRUE(ins.ok()) << ins.error().to_string();
  const std::string columns = "t, s, i, l, f, d, b";
  auto as_text = conn_->query("SELECT " + columns + " FROM v");
  ASSERT_TRUE(as_text.ok()) << as_text.error().to_string();
  EXPECT_EQ(PQfformat(as_text->raw(), 0), 0);

  auto check = [&](const PgResult& r) {
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(PQfformat(r.raw(), 0), 1);
    EXPECT_EQ(static_cast<size_t>(PQgetlength(r.raw(), 0, 0)), big.size());
    EXPECT_EQ(*r.read_bytes(0, 0), big);
    for (int c = 0; c < as_text->columns(); ++c) EXPECT_EQ(r.read_text(0, c + 1), as_text->read_text(0, c)) << c;
    EXPECT_EQ(*r.read_i32(0, 2), -3);
    EXPECT_EQ(*r.read_i32(0, 3), -7);
    EXPECT_EQ(*r.read_i64(0, 3), -7);
    EXPECT_EQ(*r.read_i64(0, 4), int64_t{1} << 40);
    EXPECT_FALSE(r.read_i32(0, 4).ok()) << "a bigint beyond 32 bits";
    EXPECT_FALSE(r.read_i64(0, 1).ok()) << "a text is no integer";
    EXPECT_EQ(*r.read_double(0, 5), 0.5);
    EXPECT_EQ(*r.read_double(0, 6), -0.125);
    EXPECT_TRUE(*r.read_bool(0, 7));
    EXPECT_TRUE(*r.read_bool(0, 3)) << "any integer but 0 is true";
    EXPECT_EQ(*r.read_opt_i64(0, 8), std::nullopt);
  };
  const std::string select = "SELECT x, " + columns + ", n FROM v";
  auto direct = conn_->query(select);
  ASSERT_TRUE(direct.ok()) << direct.error().to_string();
  check(*direct);
  {
    auto txn = PgTransaction::begin(*conn_);  // its BEGIN goes with the statement, in one pipeline
    ASSERT_TRUE(txn.ok());
    auto in_txn = conn_->query(select);
    ASSERT_TRUE(in_txn.ok()) << in_txn.error().to_string();
    check(*in_txn);
  }

  auto mixed = conn_->query("SELECT x, now() FROM v");
  ASSERT_TRUE(mixed.ok()) << mixed.error().to_string();
  EXPECT_EQ(PQfformat(mixed->raw(), 0), 0);
  EXPECT_EQ(*mixed->read_bytes(0, 0), big);
}

// Statements of many shapes (a multi-row insert per batch size) keep a bounded number prepared on
// the server, inside a transaction too, and an evicted one is prepared again when it comes back.
TEST_F(PgConnectionTest, PreparedStatementsPerConnectionStayBounded) {
  auto prepared = [&]() -> int64_t {
    auto n = conn_->query("SELECT count(*) FROM pg_prepared_statements");
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n->read_i64(0, 0) : -1;
  };
  const int shapes = static_cast<int>(PgConnection::kMaxPrepared) + 40;
  exec("BEGIN");
  for (int rows = 1; rows <= shapes; ++rows) {
    std::string text = "SELECT count(*) FROM (VALUES ($1::int)";
    for (int r = 1; r < rows; ++r) text += ", ($1::int)";
    text += ") AS v(x)";
    auto got = conn_->query(text, BindList{BindValue::i32(7)});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(*got->read_i64(0, 0), rows);
  }
  exec("COMMIT");
  EXPECT_LE(prepared(), static_cast<int64_t>(PgConnection::kMaxPrepared));
  auto first = conn_->query("SELECT count(*) FROM (VALUES ($1::int)) AS v(x)", BindList{BindValue::i32(7)});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first->read_i64(0, 0), 1);
  EXPECT_LE(prepared(), static_cast<int64_t>(PgConnection::kMaxPrepared));
}

TEST_F(PgConnectionTest, StatementErrorsMapToTheirKinds) {
  exec("CREATE TABLE p (id text PRIMARY KEY)");
  exec("CREATE TABLE c (id text PRIMARY KEY, nn text NOT NULL DEFAULT 'x', v integer CHECK (v > 0), "
       "p text REFERENCES p (id))");
  exec("INSERT INTO c (id) VALUES ('a')");
  struct Case {
    const char* sql;
    DbErrorKind kind;
    const char* code;
  };
  const Case cases[] = {
      {"INSERT INTO c (id) VALUES ('a')", DbErrorKind::UniqueViolation, "23505"},
      {"INSERT INTO c (id, p) VALUES ('b', 'nope')", DbErrorKind::ForeignKeyViolation, "23503"},
      {"INSERT INTO c (id, nn) VALUES ('b', NULL)", DbErrorKind::NotNullViolation, "23502"},
      {"INSERT INTO c (id, v) VALUES ('b', 0)", DbErrorKind::CheckViolation, "23514"},
      {"SELEC 1", DbErrorKind::Other, "42601"},
      {"ALTER TABLE c ADD COLUMN v integer", DbErrorKind::DuplicateColumn, "42701"},
      {"SELECT zz FROM c", DbErrorKind::UndefinedColumn, "42703"},
      {"SELECT id FROM zz", DbErrorKind::Other, "42P01"},
  };
  for (const Case& c : cases) {
    Status s = conn_->execute(c.sql);
    ASSERT_FALSE(s.ok()) << c.sql;
    ASSERT_NE(s.error().sql(), nullptr);
    EXPECT_TRUE(s.error().sql()->database);
    EXPECT_EQ(s.error().sql()->db_kind, c.kind) << c.sql;
    EXPECT_EQ(s.error().sql()->code, c.code) << c.sql;
  }
  Status dup = conn_->execute("INSERT INTO c (id) VALUES ('a')");
  EXPECT_EQ(dup.error().to_string(),
            "storage error: error returned from database: duplicate key value violates unique constraint \"c_pkey\"");
}

// Every SQLSTATE the engine tells apart, raised by the server itself, and neighbours that stay Other.
TEST_F(PgConnectionTest, SqlstatesMapToKinds) {
  struct Case {
    const char* sqlstate;
    DbErrorKind kind;
    bool contention;
  };
  const Case cases[] = {
      {"23505", DbErrorKind::UniqueViolation, false},
      {"23503", DbErrorKind::ForeignKeyViolation, false},
      {"23502", DbErrorKind::NotNullViolation, false},
      {"23514", DbErrorKind::CheckViolation, false},
      {"55P03", DbErrorKind::Busy, true},
      {"40001", DbErrorKind::SerializationFailure, true},
      {"40P01", DbErrorKind::Deadlock, true},
      {"42701", DbErrorKind::DuplicateColumn, false},
      {"42703", DbErrorKind::UndefinedColumn, false},
      {"57P01", DbErrorKind::ConnectionLost, false},  // admin_shutdown
      {"57P02", DbErrorKind::ConnectionLost, false},  // crash_shutdown
      {"57P03", DbErrorKind::ConnectionLost, false},  // cannot_connect_now
      {"08006", DbErrorKind::ConnectionLost, false},  // connection_failure
      {"08P01", DbErrorKind::ConnectionLost, false},  // protocol_violation
      {"23001", DbErrorKind::Other, false},  // restrict_violation
      {"23P01", DbErrorKind::Other, false},  // exclusion_violation
      {"40002", DbErrorKind::Other, false},  // transaction_integrity_constraint_violation
      {"55006", DbErrorKind::Other, false},  // object_in_use
      {"25006", DbErrorKind::Other, false},  // read_only_sql_transaction
      {"57014", DbErrorKind::Other, false},  // query_canceled
  };
  for (const Case& c : cases) {
    Status s = conn_->execute(std::string("DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") + c.sqlstate +
                              "'; END $$");
    ASSERT_FALSE(s.ok()) << c.sqlstate;
    ASSERT_NE(s.error().sql(), nullptr);
    EXPECT_TRUE(s.error().sql()->database);
    EXPECT_EQ(s.error().sql()->code, c.sqlstate);
    EXPECT_EQ(s.error().sql()->db_kind, c.kind) << c.sqlstate;
    EXPECT_EQ(s.error().is_contention(), c.contention) << c.sqlstate;
    EXPECT_EQ(s.error().to_string(), "storage error: error returned from database: raised");
  }
}

// A second session on the same schema, with a row both sessions contend for.
class PgContentionTest : public PgConnectionTest {
 protected:
  void SetUp() override {
    PgConnectionTest::SetUp();
    if (IsSkipped()) return;
    exec("CREATE TABLE t (id integer PRIMARY KEY, v integer)");
    exec("INSERT INTO t VALUES (1, 0)");
    other_.emplace(direct());
  }

  std::optional<PgConnection> other_;
};

TEST_F(PgContentionTest, LockedRowWithNowaitIsBusy) {
  auto holder = PgTransaction::begin(*other_);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(other_->execute("SELECT v FROM t WHERE id = 1 FOR UPDATE").ok());

  Status s = conn_->execute("SELECT v FROM t WHERE id = 1 FOR UPDATE NOWAIT");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_db_error(DbErrorKind::Busy)) << s.error().to_string();
  EXPECT_EQ(s.error().sql()->code, "55P03");
  EXPECT_EQ(s.error().to_string(), "storage error: error returned from database: could not obtain lock on row in "
                                   "relation \"t\"");
}

// A session the server ended (as a fast shutdown or restart ends every session) fails its next
// statement as a lost connection, whether the server's notice or only the closed socket is read.
TEST_F(PgContentionTest, SessionEndedByTheServerIsALostConnection) {
  auto pid = conn_->query_texts("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(other_->execute("SELECT pg_terminate_backend(" + pid->at(0) + ")").ok());

  Status s = conn_->execute("SELECT v FROM t");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_connection_lost()) << s.error().to_string();
  EXPECT_TRUE(conn_->is_broken());
  Status again = conn_->execute("SELECT v FROM t");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_connection_lost()) << again.error().to_string();
}

TEST_F(PgContentionTest, ConcurrentUpdateUnderRepeatableReadIsASerializationFailure) {
  exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
  auto before = conn_->query_texts("SELECT v FROM t WHERE id = 1");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(other_->execute("UPDATE t SET v = 1 WHERE id = 1").ok());

  Status s = conn_->execute("UPDATE t SET v = 2 WHERE id = 1");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_db_error(DbErrorKind::SerializationFailure)) << s.error().to_string();
  EXPECT_EQ(s.error().sql()->code, "40001");
  EXPECT_TRUE(s.error().is_contention());
  exec("ROLLBACK");
}

TEST_F(PgConnectionTest, CommitOfAFailedTransactionIsAFailure) {
  exec("CREATE TABLE t (v integer PRIMARY KEY)");
  {
    auto txn = PgTransaction::begin(*conn_);
    ASSERT_TRUE(txn.ok());
    exec("INSERT INTO t VALUES (1)");
    EXPECT_FALSE(conn_->execute("INSERT INTO t VALUES (1)").ok());
    EXPECT_FALSE(txn->commit().ok());
  }
  EXPECT_FALSE(conn_->in_transaction());
  {
    auto outer = PgTransaction::begin(*conn_);
    ASSERT_TRUE(outer.ok());
    exec("INSERT INTO t VALUES (2)");
    {
      auto inner = PgTransaction::begin(*conn_);
      ASSERT_TRUE(inner.ok());
      EXPECT_FALSE(conn_->execute("INSERT INTO t VALUES (2)").ok());
      CoreError e = inner->abort(CoreError::other("inner failed"));
      EXPECT_EQ(e.to_string(), "inner failed");
    }
    ASSERT_TRUE(outer->commit().ok()) << "the savepoint rollback keeps the outer transaction usable";
  }
  auto rows = conn_->query_texts("SELECT v FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, std::vector<std::string>{"2"});
}

// A pipeline returns its results in order and stops at its first failing statement; a top-level
// BEGIN is held back until the first statement carries it, so a transaction that ran nothing costs
// no round trip and one that did still commits or rolls back as a whole.
TEST_F(PgConnectionTest, PipelinesAndHeldBackBeginsKeepStatementOrderAndTransactions) {
  exec("CREATE TABLE t (v integer PRIMARY KEY)");
  const BindList one{BindValue::i32(1)};
  const BindList two{BindValue::i32(2)};
  const PgConnection::Pipelined inserts[] = {{"INSERT INTO t VALUES ($1)", one},
                                             {"SELECT count(*) FROM t WHERE v = $1", one}};
  auto results = conn_->query_pipelined(inserts);
  ASSERT_TRUE(results.ok()) << results.error().to_string();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].affected_rows(), 1u);
  EXPECT_EQ(*(*results)[1].read_i64(0, 0), 1);

  const PgConnection::Pipelined failing[] = {{"INSERT INTO t VALUES ($1)", one}, {"INSERT INTO t VALUES ($1)", two}};
  auto failed = conn_->query_pipelined(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_db_error(DbErrorKind::UniqueViolation)) << failed.error().to_string();
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_FALSE(conn_->is_broken());

  auto values = [&]() {
    auto rows = conn_->query_texts("SELECT v FROM t ORDER BY v");
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() ? *rows : std::vector<std::string>{};
  };
  EXPECT_EQ(values(), std::vector<std::string>{"1"}) << "the statement after the failing one did not run";

  {
    auto empty = PgTransaction::begin(*conn_);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(conn_->in_transaction());
    EXPECT_TRUE(empty->commit().ok());
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_FALSE(conn_->is_broken());
  {
    auto txn = PgTransaction::begin(*conn_);
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(conn_->query("INSERT INTO t VALUES ($1)", two).ok());
    EXPECT_TRUE(txn->rollback().ok());
  }
  EXPECT_EQ(values(), std::vector<std::string>{"1"}) << "the held-back BEGIN opened the transaction rolled back";
  {
    auto txn = PgTransaction::begin(*conn_);
    ASSERT_TRUE(txn.ok());
    EXPECT_FALSE(conn_->query("INSERT INTO t VALUES ($1)", one).ok());
    EXPECT_FALSE(conn_->query("INSERT INTO t VALUES ($1)", two).ok()) << "the failed transaction takes nothing more";
    EXPECT_FALSE(txn->commit().ok());
  }
  {
    auto txn = PgTransaction::begin(*conn_);
    ASSERT_TRUE(txn.ok());
    const PgConnection::Pipelined both[] = {{"INSERT INTO t VALUES ($1)", two},
                                            {"SELECT count(*) FROM t", {}}};
    auto got = conn_->query_pipelined(both);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u) << "the BEGIN's own result is not returned";
    EXPECT_EQ(*(*got)[1].read_i64(0, 0), 2);
    ASSERT_TRUE(txn->commit().ok());
  }
  EXPECT_EQ(values(), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(conn_->is_broken());
}

TEST_F(PgConnectionTest, GenericPlanRunsLeaveTheSessionsPlanSettingAndNoTransaction) {
  exec("CREATE TABLE t (v integer PRIMARY KEY)");
  auto setting = [&]() {
    auto rows = conn_->query_texts("SHOW plan_cache_mode");
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() && rows->size() == 1 ? rows->front() : std::string();
  };
  const std::string own = setting();
  auto during = conn_->query_generic_plan("SELECT current_setting('plan_cache_mode')", {});
  ASSERT_TRUE(during.ok()) << during.error().to_string();
  EXPECT_EQ(during->read_text(0, 0), "force_generic_plan");
  EXPECT_EQ(setting(), own);
  const BindList one{BindValue::i32(1)};
  auto inserted = conn_->query_generic_plan("INSERT INTO t VALUES ($1) RETURNING v", one);
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  EXPECT_EQ(*inserted->read_i64(0, 0), 1);
  EXPECT_EQ(setting(), own);
  EXPECT_FALSE(conn_->in_transaction());

  auto again = conn_->query_generic_plan("INSERT INTO t VALUES ($1) RETURNING v", one);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_db_error(DbErrorKind::UniqueViolation)) << again.error().to_string();
  EXPECT_EQ(setting(), own) << "the failed run's setting went with its transaction";
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_FALSE(conn_->is_broken());
  auto count = conn_->query_texts("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok()) << count.error().to_string();
  EXPECT_EQ(*count, std::vector<std::string>{"1"});

  // After a generic-plan run, whatever the connection runs next sees the session's own setting,
  // also a transaction that then rolls back (the setting's restore is not undone with it).
  const std::string show = "SELECT current_setting('plan_cache_mode')";
  auto first_text = [](const Result<PgResult>& r) { return r.ok() ? r->read_text(0, 0) : r.error().to_string(); };
  struct Next {
    const char* name;
    std::function<std::string()> run;  // the setting the next statement saw
  };
  const Next nexts[] = {
      {"query", [&] { return first_text(conn_->query(show)); }},
      {"pipeline",
       [&] {
         const PgConnection::Pipelined one[] = {{show, {}}};
         auto r = conn_->query_pipelined(one);
         return r.ok() ? r->front().read_text(0, 0) : r.error().to_string();
       }},
      {"execute", [&] { return conn_->execute("CREATE TEMP TABLE seen AS " + show).ok() ? setting() : "failed"; }},
      {"transaction rolled back",
       [&] {
         auto txn = PgTransaction::begin(*conn_);
         std::string seen = first_text(conn_->query(show));
         EXPECT_TRUE(txn->rollback().ok());
         return seen;
       }},
      {"transaction with generic plans",
       [&] {
         auto txn = PgTransaction::begin(*conn_, "BEGIN", true);
         std::string seen = first_text(conn_->query(show));
         EXPECT_TRUE(txn->rollback().ok());
         return seen == "force_generic_plan" ? own : seen;
       }},
  };
  for (const Next& next : nexts) {
    SCOPED_TRACE(next.name);
    for (int run = 0; run < 2; ++run) {  // the second run finds the session already set
      auto generic = conn_->query_generic_plan(show, {}, true);
      ASSERT_TRUE(generic.ok()) << generic.error().to_string();
      EXPECT_EQ(generic->read_text(0, 0), "force_generic_plan");
    }
    EXPECT_EQ(next.run(), own);
    EXPECT_EQ(setting(), own);
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_FALSE(conn_->is_broken());
    (void)conn_->execute("DROP TABLE IF EXISTS seen");
  }
}

// A plan setting goes to the server only when it changes what the session has: a loop of
// generic-plan runs and transactions opened for generic plans sends none once the session forces
// them, while every other statement still runs under the session's own setting. A failed run
// leaves the setting unknown, and the next statement sends what it needs again; a setting made for
// one transaction ends with it, also when it rolls back.
TEST_F(PgConnectionTest, PlanSettingsAreSentOnlyWhenTheyChangeTheSession) {
  const std::string show = "SELECT current_setting('plan_cache_mode')";
  auto first_text = [](const Result<PgResult>& r) { return r.ok() ? r->read_text(0, 0) : r.error().to_string(); };
  auto own_mode = conn_->query(show);
  ASSERT_TRUE(own_mode.ok()) << own_mode.error().to_string();
  const std::string own = own_mode->read_text(0, 0);
  ASSERT_NE(own, "force_generic_plan");
  const std::string generic = "force_generic_plan";
  auto generic_run = [&] { return first_text(conn_->query_generic_plan(show, {}, true)); };
  auto failed_generic_run = [&] {
    auto r = conn_->query_generic_plan("SELECT 1 / 0", {}, true);
    return r.ok() ? std::string("ran") : std::string("failed");
  };
  auto generic_transaction = [&](bool fails) {
    auto txn = PgTransaction::begin(*conn_, "BEGIN", true);
    EXPECT_TRUE(txn.ok());
    std::string seen = first_text(conn_->query(show));
    if (fails) {
      EXPECT_FALSE(conn_->query("SELECT 1 / 0").ok());
      EXPECT_TRUE(txn->rollback().ok());
    } else {
      EXPECT_TRUE(txn->commit().ok());
    }
    return seen;
  };
  auto plain = [&] { return first_text(conn_->query(show)); };
  struct Step {
    const char* name;
    std::function<std::string()> run;  // the setting the step's statement saw
    std::string seen;
    uint64_t sent;  // statements sent, the plan settings among them
  };
  const Step steps[] = {
      {"first generic run: SET and the statement", generic_run, generic, 2},
      {"generic run on a generic session", generic_run, generic, 1},
      {"generic transaction on a generic session: BEGIN, statement, COMMIT", [&] { return generic_transaction(false); },
       generic, 3},
      {"generic run after it", generic_run, generic, 1},
      {"generic transaction rolled back: BEGIN, statement, failing statement, ROLLBACK",
       [&] { return generic_transaction(true); }, generic, 4},
      {"generic transaction after the rollback", [&] { return generic_transaction(false); }, generic, 3},
      {"other statement: RESET and the statement", plain, own, 2},
      {"other statement on the session's own setting", plain, own, 1},
      {"generic transaction on the own setting: BEGIN, SET LOCAL, statement, COMMIT",
       [&] { return generic_transaction(false); }, generic, 4},
      {"other statement after it: the SET LOCAL ended with the transaction", plain, own, 1},
      {"generic transaction rolled back on the own setting", [&] { return generic_transaction(true); }, generic, 5},
      {"other statement after the rollback", plain, own, 1},
      {"failed generic run: SET and the statement", failed_generic_run, "failed", 2},
      {"generic run after the failure sends the SET again", generic_run, generic, 2},
      {"failed generic run on a generic session, which the failure leaves as it was", failed_generic_run, "failed",
       1},
      {"generic run after it", generic_run, generic, 1},
      {"other statement, then a failed generic run", [&] { (void)plain(); return failed_generic_run(); }, "failed",
       4},
      {"generic transaction on the unknown setting: BEGIN, SET LOCAL, statement, COMMIT",
       [&] { return generic_transaction(false); }, generic, 4},
      {"other statement on the unknown setting sends the RESET", plain, own, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = conn_->statements_sent();
    EXPECT_EQ(step.run(), step.seen);
    EXPECT_EQ(conn_->statements_sent() - before, step.sent);
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_FALSE(conn_->is_broken());
  }
}

// The last statements of a transaction travel with its COMMIT: what they write commits with the
// transaction's earlier statements, or, when one of them or the COMMIT fails, nothing does, the
// statements after the failing one do not run, and the transaction rolls back as a whole. A
// transaction opened for generic plans has them until it ends, also after a failure.
TEST_F(PgConnectionTest, StatementsSentWithTheCommitCommitOrRollBackWithTheTransaction) {
  exec("CREATE TABLE t (v integer PRIMARY KEY)");
  // A deferred check fails at COMMIT, after every statement ran.
  exec("CREATE TABLE d (v integer UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  auto setting = [&]() {
    auto rows = conn_->query_texts("SHOW plan_cache_mode");
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() && rows->size() == 1 ? rows->front() : std::string();
  };
  auto count = [&](const std::string& table) {
    auto rows = conn_->query_texts("SELECT count(*) FROM " + table);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() && rows->size() == 1 ? rows->front() : std::string();
  };
  const std::string own = setting();
  ASSERT_NE(own, "force_generic_plan");
  const BindList one{BindValue::i32(1)};
  const BindList two{BindValue::i32(2)};
  const BindList fifty{BindValue::i32(50)};
  struct Case {
    const char* name;
    bool nested;                                 // inside an outer transaction (a savepoint)
    std::vector<PgConnection::Pipelined> last;   // sent with the COMMIT
    std::optional<DbErrorKind> failure;
    const char* t_after;                         // rows of t afterwards
    const char* d_after;
  };
  const Case cases[] = {
      {"all succeed", false, {{"INSERT INTO t VALUES ($1)", two}, {"INSERT INTO d VALUES ($1)", one}}, {}, "2", "1"},
      {"a statement fails", false,
       {{"INSERT INTO t VALUES ($1)", fifty}, {"INSERT INTO t VALUES ($1)", two}, {"INSERT INTO d VALUES ($1)", two}},
       DbErrorKind::UniqueViolation, "2", "1"},
      {"the commit fails", false, {{"INSERT INTO d VALUES ($1)", one}, {"INSERT INTO t VALUES ($1)", fifty}},
       DbErrorKind::UniqueViolation, "2", "1"},
      {"nothing sent", false, {}, {}, "3", "1"},
      {"nested", true, {{"INSERT INTO t VALUES ($1)", fifty}}, {}, "5", "1"},
  };
  int next = 3;  // the value the transaction's own first insert takes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PgTransaction> outer;
    if (c.nested) {
      auto o = PgTransaction::begin(*conn_);
      ASSERT_TRUE(o.ok());
      outer.emplace(std::move(*o));
    }
    {
      auto txn = PgTransaction::begin(*conn_, "BEGIN", true);
      ASSERT_TRUE(txn.ok());
      const BindList own_row{BindValue::i32(c.failure ? 100 : next)};
      ASSERT_TRUE(conn_->query("INSERT INTO t VALUES ($1)", own_row).ok());
      auto mode = conn_->query_texts("SELECT current_setting('plan_cache_mode')");
      ASSERT_TRUE(mode.ok());
      EXPECT_EQ(mode->front(), c.nested ? own : "force_generic_plan");
      Status committed = txn->commit_after(c.last);
      if (c.failure) {
        ASSERT_FALSE(committed.ok());
        EXPECT_TRUE(committed.error().is_db_error(*c.failure)) << committed.error().to_string();
        CoreError reported = txn->abort(std::move(committed).error());
        EXPECT_TRUE(reported.is_db_error(*c.failure)) << reported.to_string();
      } else {
        ASSERT_TRUE(committed.ok()) << committed.error().to_string();
        ++next;
      }
    }
    if (outer) {
      ASSERT_TRUE(outer->commit().ok());
    }
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_FALSE(conn_->is_broken());
    EXPECT_EQ(setting(), own);
    EXPECT_EQ(count("t"), c.t_after);
    EXPECT_EQ(count("d"), c.d_after);
  }
}

// Waits until the server no longer lists the backend `pid` (its process has exited).
void await_backend_gone(PgConnection& observer, const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    auto rows = observer.query_texts("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    if (rows->empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "backend " << pid << " never exited";
}

// A loopback proxy to the test server that can be frozen, as the server's processes can be stopped:
// while frozen the kernel still takes its connections and the bytes sent to them, and nothing is
// passed on either way. Thawed, it passes on what waited.
class FreezingProxy {
 public:
  explicit FreezingProxy(uint16_t upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "could not listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FreezingProxy() {
    done_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : threads_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }

 private:
  void accept_loop() {
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (frozen_ || ::poll(&p, 1, 20) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      threads_.emplace_back([this, client] { pass(client); });
    }
  }
  void pass(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char chunk[65536];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      for (bool open = true; open && !done_;) {
        if (frozen_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (::poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
          open = got > 0 && ::write(fds[1 - i].fd, chunk, static_cast<size_t>(got)) == got;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<bool> frozen_{false};
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // one per connection, started by `acceptor_` only
};

// `url` with its port (a server on 127.0.0.1) replaced by `port`; empty when it names none.
std::string with_port(const std::string& url, uint16_t port) {
  auto read = pg_connect_params(url);
  if (!read.ok()) return {};
  std::string upstream;
  for (const auto& [keyword, value] : read->keywords) {
    if (keyword == "port") upstream = value;
  }
  const size_t at = url.find("127.0.0.1:" + upstream + "/");
  if (upstream.empty() || at == std::string::npos) return {};
  return url.substr(0, at) + "127.0.0.1:" + std::to_string(port) + url.substr(at + 10 + upstream.size());
}

uint16_t port_of(const std::string& url) {
  auto read = pg_connect_params(url);
  for (const auto& [keyword, value] : read.ok() ? read->keywords : decltype(read->keywords){}) {
    if (keyword == "port") return static_cast<uint16_t>(std::stoi(value));
  }
  return 0;
}

// Whether the backend `pid` stops running a statement within 30 s, as `observer` sees it.
bool statement_stops(PgConnection& observer, const std::string& pid) {
  const std::string busy = "SELECT count(*)::text FROM pg_stat_activity WHERE pid = " + pid +
                           " AND state = 'active' AND query NOT LIKE '%pg_stat_activity%'";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto found = observer.query_texts(busy);
    if (!found.ok()) {
      ADD_FAILURE() << found.error().to_string();
      return false;
    }
    if (*found == std::vector<std::string>{"0"}) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The calls of the tests below, each reaching the server its own way: a statement that sleeps
// `seconds`, or a commit that does (a deferred trigger on "t" sleeps then).
struct SilentCall {
  const char* name;
  std::function<Status(PgConnection&, int seconds)> call;
};
const SilentCall kSilentCalls[] = {
    {"simple query", [](PgConnection& c, int seconds) { return c.execute(fmt::format("SELECT pg_sleep({})", seconds)); }},
    {"prepared query",
     [](PgConnection& c, int seconds) -> Status {
       KORVEL_TRY(c.query("SELECT pg_sleep($1)", BindList{BindValue::i32(seconds)}));
       return {};
     }},
    {"pipeline",
     [](PgConnection& c, int seconds) -> Status {
       const BindList sleep{BindValue::i32(seconds)};
       const PgConnection::Pipelined steps[] = {{"SELECT 1", {}}, {"SELECT pg_sleep($1)", sleep}};
       KORVEL_TRY(c.query_pipelined(steps));
       return {};
     }},
    {"commit",
     [](PgConnection& c, int seconds) -> Status {
       KORVEL_ASSIGN_OR_RETURN(PgTransaction txn, PgTransaction::begin(c));
       KORVEL_TRY(c.execute(fmt::format("SET LOCAL korvel.nap = '{}'", seconds)));
       KORVEL_TRY(c.execute("INSERT INTO t VALUES (1)"));
       return txn.commit();
     }},
};

// A call whose server stops answering (its processes stopped: the socket stays open and
// acknowledged) waits the connection's answer wait, the check of the server on a new session
// included, whichever way the call reaches the server, then fails as a lost connection; the server
// is asked to cancel what it runs, and every later call on the connection fails at once. Before,
// each waited for as long as the server stayed silent.
TEST_F(PgConnectionTest, ACallTheServerLeavesUnansweredEndsAfterTheTimeOutAndIsCancelled) {
  exec("CREATE TABLE t (v integer)");
  exec("CREATE FUNCTION nap() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN PERFORM pg_sleep(current_setting('korvel.nap')::int); RETURN NULL; END$$");
  exec("CREATE CONSTRAINT TRIGGER nap AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
       "EXECUTE FUNCTION nap()");
  const std::chrono::milliseconds wait{2000};
  for (const SilentCall& c : kSilentCalls) {
    SCOPED_TRACE(c.name);
    FreezingProxy proxy(port_of(url_));
    const std::string url = with_port(url_, proxy.port());
    if (url.empty()) GTEST_SKIP() << "the proxy reaches only a test server on 127.0.0.1";
    auto conn = PgConnection::connect(url, wait);
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    conn->set_answer_wait(wait);
    ASSERT_TRUE(conn->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
    auto pid = conn->query_texts("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid.ok()) << pid.error().to_string();

    std::thread freezer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      proxy.freeze();
    });
    const auto started = std::chrono::steady_clock::now();
    Status s = c.call(*conn, 60);
    const auto took = std::chrono::steady_clock::now() - started;
    freezer.join();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_connection_lost()) << s.error().to_string();
    EXPECT_NE(s.error().to_string().find("the PostgreSQL server did not answer within 2000 ms"), std::string::npos)
        << s.error().to_string();
    EXPECT_GE(took, wait);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(conn->is_broken());

    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn->execute("SELECT 1").ok());
    EXPECT_FALSE(conn->query("SELECT $1::int", BindList{BindValue::i32(1)}).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1)) << "nothing more is waited for";

    // Once the server answers again, its cancel request reaches it: it stops the statement (or the
    // commit's trigger) well before its minute is up.
    proxy.thaw();
    EXPECT_TRUE(statement_stops(*conn_, pid->front()));
  }
  auto rows = conn_->query_texts("SELECT count(*)::text FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(*rows, std::vector<std::string>{"0"}) << "the unanswered commit did not take";
}

// The migrations wait like any other call: as long as the server answers (the silent migration
// test in pg_migrate_test.cc), and no longer once it stops. Before, they waited without bound on a
// server that answered nothing.
TEST_F(PgConnectionTest, AMigrationOnAServerThatStopsAnsweringFails) {
  struct Sleeps : migrations::Migration {
    std::string_view name() const override { return "0001_sleeps"; }
    std::vector<migrations::MigrationStatement> up(Dialect) const override { return {{"SELECT pg_sleep(20)"}}; }
  };
  FreezingProxy proxy(port_of(url_));
  const std::string url = with_port(url_, proxy.port());
  if (url.empty()) GTEST_SKIP() << "the proxy reaches only a test server on 127.0.0.1";
  auto conn = PgConnection::connect(url, std::chrono::seconds(1));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  conn->set_answer_wait(std::chrono::seconds(1));
  ASSERT_TRUE(conn->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
  auto pid = conn->query_texts("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid.ok()) << pid.error().to_string();
  migrations::MigrationList list;
  list.push_back(std::make_unique<Sleeps>());
  // Frozen from the migration's first half second until it ends, or for 30 s at most (so a
  // migration that waits without bound ends too, once its statement ran out).
  std::atomic<bool> ended{false};
  std::thread freezer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    proxy.freeze();
    for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    proxy.thaw();
  });
  auto applied = migrations::run_postgres(*conn, "korvel_sleeps", list);
  ended = true;
  freezer.join();
  EXPECT_TRUE(statement_stops(*conn_, pid->front())) << "the cancel request reached the server once it answered";
  ASSERT_FALSE(applied.ok()) << "the migration ran to its end on a server that answered nothing";
  EXPECT_TRUE(applied.error().is_connection_lost()) << applied.error().to_string();
}

// Silence alone is no outage: a call waiting for a table lock another session holds, or for a
// commit's long trigger, is silent well past the answer wait on a server that answers, and runs to
// its end. Before, every such call failed once silent for the answer wait.
TEST_F(PgConnectionTest, ACallSilentOnAServerThatAnswersIsNotCutShort) {
  exec("CREATE TABLE t (v integer)");
  exec("CREATE FUNCTION nap() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN PERFORM pg_sleep(current_setting('korvel.nap')::int); RETURN NULL; END$$");
  exec("CREATE CONSTRAINT TRIGGER nap AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
       "EXECUTE FUNCTION nap()");
  exec("CREATE TABLE locked (v integer)");
  const std::chrono::milliseconds wait{500};
  // Each call sleeps 2 s, or waits as long for the lock on "locked" (held by the fixture's session).
  const SilentCall locking[] = {
      {"simple query waiting for a lock", [](PgConnection& c, int) { return c.execute("INSERT INTO locked VALUES (1)"); }},
      {"prepared query waiting for a lock",
       [](PgConnection& c, int) -> Status {
         KORVEL_TRY(c.query("SELECT count(*) FROM locked WHERE v = $1", BindList{BindValue::i32(1)}));
         return {};
       }},
  };
  std::vector<const SilentCall*> calls;
  for (const SilentCall& c : kSilentCalls) calls.push_back(&c);
  for (const SilentCall& c : locking) calls.push_back(&c);
  for (const SilentCall* c : calls) {
    SCOPED_TRACE(c->name);
    auto conn = PgConnection::connect(url_, wait);
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    conn->set_answer_wait(wait);
    ASSERT_TRUE(conn->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
    exec("BEGIN");
    exec("LOCK TABLE locked IN ACCESS EXCLUSIVE MODE");
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_TRUE(conn_->execute("COMMIT").ok());
    });
    Status s = c->call(*conn, 2);
    holder.join();
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_FALSE(conn->is_broken());
    EXPECT_TRUE(conn->execute("SELECT 1").ok());
  }
}

// A statement whose answer keeps coming is waited for however long it takes in all: here rows of
// 20 kB come every second for twelve seconds, longer than the connection's time-out.
TEST_F(PgConnectionTest, AStatementThatKeepsAnsweringIsNotCutShort) {
  auto conn = PgConnection::connect(url_, PgConnection::kLeastAnswerWait);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  const BindList rows{BindValue::i32(12)};
  const std::string sql = "SELECT pg_sleep(1)::text || repeat('x', 20000) FROM generate_series(1, $1)";
  auto prepared = conn->query(sql, rows);
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  EXPECT_EQ(prepared->rows(), 12);
  EXPECT_FALSE(conn->is_broken());
}

TEST_F(PgConnectionTest, SessionEndedByTheServerIsBroken) {
  auto pid = conn_->query_texts("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid.ok());
  Status s = conn_->execute("SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(conn_->is_broken());
  EXPECT_FALSE(conn_->check_idle());
}

TEST_F(PgConnectionTest, IdleCheckSeesOpenSessionsWithoutDisturbingThem) {
  EXPECT_TRUE(conn_->check_idle());
  exec("LISTEN korvel_idle_check");
  exec("NOTIFY korvel_idle_check");  // leaves a notification behind on the idle session
  EXPECT_TRUE(conn_->check_idle());
  exec("BEGIN");
  EXPECT_FALSE(conn_->check_idle()) << "a session inside a transaction is not idle";
  exec("ROLLBACK");
  EXPECT_TRUE(conn_->check_idle());
  auto rows = conn_->query_texts("SELECT 1");
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
}

TEST_F(PgConnectionTest, PoolReplacesAConnectionTheServerTerminatedWhileIdle) {
  auto pool = open_pg_pool(url_, testing::quick_pg_settings(1));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  std::string first_pid;
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c.ok());
    auto pid = (*c)->query_texts("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid.ok());
    first_pid = pid->front();
  }
  auto killed = conn_->query_texts("SELECT pg_terminate_backend(" + first_pid + ")::text");
  ASSERT_TRUE(killed.ok());
  ASSERT_EQ(killed->front(), "true");
  await_backend_gone(*conn_, first_pid);

  auto c = (*pool)->get();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto pid = (*c)->query_texts("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid.ok()) << "the first statement after checkout runs on a live session: " << pid.error().to_string();
  EXPECT_NE(pid->front(), first_pid);
}

TEST_F(PgConnectionTest, WrongPasswordIsRefusedWithoutShowingIt) {
  std::string url = url_;
  size_t at = url.find('@');
  size_t colon = url.rfind(':', at);
  ASSERT_NE(at, std::string::npos);
  url = url.substr(0, colon + 1) + kSecret + url.substr(at);
  auto conn = PgConnection::connect(url, std::chrono::seconds(5));
  ASSERT_FALSE(conn.ok());
  const std::string text = conn.error().to_string();
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

// A refusal every attempt meets again ends the pool's opening at once with the server's error; only
// an unreachable server is waited for (PoolTimeoutCarriesTheLastFailureWithoutThePassword).
TEST_F(PgConnectionTest, ServerRefusalsAreNotWaitedForByThePool) {
  const size_t at = url_.find('@');
  const size_t colon = url_.rfind(':', at);
  const size_t slash = url_.find('/', at);
  ASSERT_NE(at, std::string::npos);
  struct Case {
    std::string url;
    const char* sqlstate;
    const char* text;
  };
  const Case cases[] = {
      {url_.substr(0, colon + 1) + kSecret + url_.substr(at), "28P01", "password authentication failed for user"},
      {url_.substr(0, slash) + "/no_such_database", "3D000", "database \"no_such_database\" does not exist"},
  };
  for (const Case& c : cases) {
    auto conn = PgConnection::connect(c.url, std::chrono::seconds(5));
    ASSERT_FALSE(conn.ok());
    ASSERT_NE(conn.error().sql(), nullptr);
    EXPECT_FALSE(conn.error().is_connection_lost()) << c.sqlstate;
    EXPECT_EQ(conn.error().sql()->code, c.sqlstate);

    PoolSettings settings = pg_pool_settings(2);
    settings.connection_timeout = std::chrono::seconds(20);
    const auto started = std::chrono::steady_clock::now();
    auto pool = open_pg_pool(c.url, settings);
    ASSERT_FALSE(pool.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.sqlstate;
    const std::string text = pool.error().to_string();
    EXPECT_EQ(pool.error().kind(), ErrorKind::Storage) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvel::sql
