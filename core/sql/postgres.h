// The PostgreSQL access layer: one connection, query results and transactions.
//
// Every failure is a `CoreError::storage` made by `pg_error` (errors the server reported, classified
// by SQLSTATE) or `pg_layer_error` (connection and decoding failures of this layer). Connection
// failure texts never carry the connection string or its password. A connection is used by one
// thread at a time; transactions borrow their connection and must not outlive it.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/sql/builder/bind.h"
#include "core/sql/url.h"

namespace korvel::sql {

// The storage error for a failed result (`res` may be null when libpq returned none) on `conn`.
CoreError pg_error(const PGresult* res, const PGconn* conn);
// A storage error raised by the access layer itself rather than by the server.
CoreError pg_layer_error(std::string message);

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// A query's rows, decoded per column read. Reads are 0-based (row, column). The rows of a statement
// that returns bytes come in binary form (see PgConnection::query), any other in text form; every
// read decodes either.
class PgResult {
 public:
  explicit PgResult(PgResultPtr res) : res_(std::move(res)) {}

  int rows() const { return PQntuples(res_.get()); }
  int columns() const { return PQnfields(res_.get()); }
  // The number of rows an INSERT, UPDATE or DELETE changed (0 for other commands).
  uint64_t affected_rows() const;

  bool is_null(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
  std::string read_text(int row, int col) const;
  // Decoding reads fail with a storage error when the text does not hold that type; NULL fails too.
  Result<int32_t> read_i32(int row, int col) const;
  Result<int64_t> read_i64(int row, int col) const;
  Result<double> read_double(int row, int col) const;
  Result<bool> read_bool(int row, int col) const;
  Result<Bytes> read_bytes(int row, int col) const;
  // The same reads with NULL as an absent value.
  std::optional<std::string> read_opt_text(int row, int col) const;
  Result<std::optional<int32_t>> read_opt_i32(int row, int col) const;
  Result<std::optional<int64_t>> read_opt_i64(int row, int col) const;
  Result<std::optional<double>> read_opt_double(int row, int col) const;
  Result<std::optional<bool>> read_opt_bool(int row, int col) const;
  Result<std::optional<Bytes>> read_opt_bytes(int row, int col) const;

  PGresult* raw() const { return res_.get(); }

 private:
  std::string_view value(int row, int col) const;
  bool binary(int col) const;

  PgResultPtr res_;
};

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

class PgConnection {
 public:
  // Connects with a connection URL or key/value string, read once (see `pg_connect_params`) and
  // handed to libpq as keywords. `timeout` bounds the connection attempt (in whole seconds, rounded
  // up) unless the URL sets its own, and every later wait for the server (see `kLeastAnswerWait`).
  // Server notices are discarded. A refusal every attempt would meet again (authentication, a
  // missing database or role, no right to connect) fails with kind Other and the server's SQLSTATE,
  // and so does a URL that can be read in more than one way (no SQLSTATE); any other failure with
  // kind ConnectionLost.
  //
  // A statement, a commit or a pipeline waits for the server as long as the server is there: once
  // a wait for its answer has been silent (the server has neither sent a byte nor taken one of
  // what is still to send) for `answer_wait` less `server_check_wait`, the server is asked on a
  // new session of its own, which must log in and answer "SELECT 1" within `server_check_wait`.
  // While it does, the wait goes on (a statement waiting for a lock or running a long trigger is
  // silent too), checked again after each further silent stretch of that length. A server that
  // answers neither within `answer_wait` of silence (a stopped process or host keeps the socket
  // open and acknowledged, so the kernel never ends it) then gets a cancel request for the
  // statement, sent from a thread of its own so that nobody waits for it; the connection is
  // dropped, and this and every later call on it fail at once with kind ConnectionLost ("the
  // PostgreSQL server did not answer within {} ms").
  // A `stop` requested meanwhile ends the connection attempt within a tenth of a second.
  static Result<PgConnection> connect(std::string_view url, std::chrono::milliseconds timeout,
                                      const std::stop_token& stop = {});
  // The shortest wait for an answer, whatever `timeout` says (the pool's default time-out): a pool
  // with a short checkout wait does not ask a loaded server whether it is there at every pause.
  static constexpr std::chrono::milliseconds kLeastAnswerWait{10000};
  // The longest wait for the new session that checks a silent server (see `connect`).
  static constexpr std::chrono::milliseconds kServerCheckWait{3000};

  // How long a wait for an answer may be silent before the server is checked (see `connect`).
  std::chrono::milliseconds answer_wait() const { return answer_wait_; }
  void set_answer_wait(std::chrono::milliseconds wait) { answer_wait_ = wait; }
  // How long the check of a silent server waits for its new session: kServerCheckWait, or half the
  // answer wait when that is shorter.
  std::chrono::milliseconds server_check_wait() const { return std::min(answer_wait_ / 2, kServerCheckWait); }

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  // Runs SQL text without parameters over the simple query protocol, discarding any rows.
  Status execute(std::string_view sql);
  // Runs one statement with parameters ($1, $2, ...) and returns its rows. The statement is
  // prepared once per connection and reused for the same text and parameter types. At most
  // `kMaxPrepared` statements stay prepared on the server: preparing one more first deallocates
  // the one used least recently (statements of many shapes, such as multi-row inserts of every
  // batch size, would otherwise pile up on the server for the connection's whole life). The
  // preparation learns the statement's result columns in the same round trip: a statement that
  // returns bytes gets its rows in binary form, so any value the server stored can be read back
  // (bytes in text form travel as hex, twice their size, and the server builds no value over 1 GB).
  Result<PgResult> query(std::string_view sql, std::span<const BindValue> params = {});
  static constexpr size_t kMaxPrepared = 256;
  // One statement of a pipeline: prepared and run as `query` does, or, with `prepare` false, sent
  // as it is (a statement without parameters such as BEGIN).
  struct Pipelined {
    std::string_view sql;
    std::span<const BindValue> params;
    bool prepare = true;
  };
  // Runs statements one after another in one round trip (libpq's pipeline mode) and returns their
  // results in order. The first failing statement's error is returned; the server skips the
  // statements after it (inside a transaction, the transaction is then failed as after any
  // failed statement). Statements not yet prepared are prepared first, each in a round trip.
  Result<std::vector<PgResult>> query_pipelined(std::span<const Pipelined> requested);
  // Runs one statement as `query` does, planned with its generic plan instead of a custom plan per
  // run (inside a transaction, it runs as `query`). Outside a transaction the session is set to
  // plan_cache_mode = force_generic_plan, in the same round trip and implicit transaction as the
  // statement, so a failure rolls the setting back with it. Without `keep_setting` a RESET
  // plan_cache_mode ends that round trip. With it the setting stays for further generic-plan runs
  // (the statement of a loop that runs little else) and for transactions opened for generic plans,
  // and any other statement on this connection, or the BEGIN of any other transaction, is preceded
  // by RESET plan_cache_mode in a transaction of its own, in the same round trip: every other
  // statement runs under the session's own setting. The connection remembers what it set, so a
  // SET or RESET is sent only when it changes the setting (and again after a failed run, which
  // leaves the setting unknown). For a hot statement whose generic plan is the plan the planner
  // picks for any values, whose planning would otherwise cost as much as running it.
  Result<PgResult> query_generic_plan(std::string_view sql, std::span<const BindValue> params,
                                      bool keep_setting = false);
  // Runs a query and returns its first column, one text per row, in row order.
  Result<std::vector<std::string>> query_texts(std::string_view sql);

  // Puts `schema` (any text; quoted here as an identifier) alone on the session's search path. The
  // "SET search_path TO" runs only when the last successful call on this connection named another
  // schema, so a pooled connection pays for it once. Call it outside a transaction: a SET that a
  // rollback undoes would leave the remembered schema wrong.
  Status use_schema(std::string_view schema);

  // The connection is lost (libpq saw it close, or a statement failed with a connection-class
  // SQLSTATE such as an administrator's termination), or was left inside a transaction that nobody
  // will finish.
  bool is_broken() const;
  // Whether an idle connection may be handed out, judged without a round trip: whatever the server
  // sent since the last call (a termination notice, the end of the stream) is read without waiting,
  // then the connection must be open, not lost and outside any transaction.
  bool check_idle();
  bool in_transaction() const;
  // The statements sent to the server so far: each statement run on its own or in a pipeline, and
  // each COMMIT (not the preparation of a statement).
  uint64_t statements_sent() const { return statements_sent_; }
  PGconn* raw() const { return conn_.get(); }
  std::string next_savepoint_name();

 private:
  friend class PgTransaction;
  PgConnection(PgConnPtr conn, std::unique_ptr<bool> ended, std::chrono::milliseconds answer_wait,
               std::shared_ptr<const PgConnectParams> params)
      : conn_(std::move(conn)), ended_(std::move(ended)), answer_wait_(answer_wait), params_(std::move(params)) {}
  // Remembers a failure that leaves the session unusable.
  void note_failure(const PGresult* res);
  // The error of a call that ended with `res` (null when libpq returned none): the server's silence
  // once it stopped answering, else pg_error.
  CoreError failure(const PGresult* res) const;
  // The next result of what was sent, as PQgetResult, waiting for it only while the server answers
  // (see `connect`); null, with `unanswered_` set, when it stopped answering.
  PGresult* next_result();
  // The last result of the one command just sent outside a pipeline, as PQexec returns it; null when
  // the connection failed or the server stopped answering.
  PgResultPtr command_result();
  // Sends what libpq holds and waits until the next result can be read without waiting; false once
  // the server stopped answering.
  bool await_answer();

  PgConnPtr conn_;
  // Deallocates the prepared statement used least recently.
  Status drop_least_recent();
  // A statement prepared on the server: its name and the format its rows are asked in (0 text,
  // 1 binary).
  struct PreparedStatement {
    std::string name;
    int result_format = 0;
  };
  // `sql` prepared for `types`, prepared first when it is not yet; `key` receives its cache key.
  Result<PreparedStatement> prepared(std::string_view sql, const std::vector<Oid>& types, std::string& key);
  // Forgets a prepared statement whose plan the server no longer accepts, so it is prepared afresh.
  void forget_prepared(const std::string& key);
  // `query` without a held-back BEGIN or plan setting to send first.
  Result<PgResult> query_prepared(std::string_view sql, std::span<const BindValue> params);
  // `query_pipelined`; with `own_plan_setting` false the session's plan setting is left as it is.
  Result<std::vector<PgResult>> pipeline(std::span<const Pipelined> requested, bool own_plan_setting);
  // Sends the held-back opening statements, and the RESET of the plan setting, on their own.
  Status flush_begin();

  struct Prepared {
    PreparedStatement statement;
    std::list<std::string>::iterator recency;  // its key's place in `recent_`
  };
  // Prepared statements by SQL text and parameter types, and their keys, most recently used first.
  std::unordered_map<std::string, Prepared> prepared_;
  std::list<std::string> recent_;
  uint64_t statements_ = 0;  // prepared statements named so far
  uint64_t savepoints_ = 0;
  std::string schema_;  // the search path set by use_schema; empty before the first
  // A top-level transaction's opening statements (its BEGIN, then any SET LOCAL), held back until
  // its first statement carries them to the server in the same round trip; empty when none wait.
  std::vector<std::string> pending_begin_;
  bool lost_ = false;   // a statement failed in a way that ends the session
  // The session's plan setting outside transactions as this connection left it: its own, forced
  // to generic plans by query_generic_plan, or unknown after a run that set it failed.
  enum class PlanSetting { Own, Generic, Unknown };
  PlanSetting plan_setting_ = PlanSetting::Own;
  // The top-level transaction open (or held back) was opened for generic plans.
  bool generic_transaction_ = false;
  // Whether the next statement must first restore the session's own plan setting: it is not known
  // to be in place, and no transaction opened for generic plans is open.
  bool needs_own_setting() const {
    return plan_setting_ != PlanSetting::Own && !(generic_transaction_ && in_transaction());
  }
  uint64_t statements_sent_ = 0;
  // Set by the notice receiver when the server announced the end of the session between
  // statements; on the heap so that its address, given to libpq, survives moves.
  std::unique_ptr<bool> ended_;
  // How long a wait for the server lasts without a byte moving either way.
  std::chrono::milliseconds answer_wait_;
  // Set once the server stopped answering: the error of this call and of every later one.
  std::string unanswered_;
  // What the connection was opened with, to check a silent server on a session of its own.
  std::shared_ptr<const PgConnectParams> params_;
};

// A transaction on one connection: "BEGIN", or a savepoint when the connection is already inside a
// transaction. Destroyed while still open it rolls back and ignores the outcome. The BEGIN of a
// top-level transaction goes to the server with the transaction's first statement (one round trip
// for both); a transaction that ran no statement ends without any.
class PgTransaction {
 public:
  // `begin_sql` opens a top-level transaction ("BEGIN" or a BEGIN with options); it is not used
  // for a savepoint. With `generic_plans`, a top-level transaction runs every statement with its
  // generic plan (SET LOCAL plan_cache_mode = force_generic_plan, sent with the BEGIN, the setting
  // ending with the transaction; nothing when query_generic_plan left the session forcing them);
  // a savepoint leaves the plans as the enclosing transaction has them.
  static Result<PgTransaction> begin(PgConnection& conn, std::string_view begin_sql = "BEGIN",
                                     bool generic_plans = false);

  PgTransaction(PgTransaction&& o) noexcept;
  PgTransaction& operator=(PgTransaction&&) = delete;
  ~PgTransaction();

  // Fails when the server rolled the transaction back instead (a statement inside it had failed).
  Status commit();
  // Runs `statements` in order as the transaction's last ones and commits, in one round trip for a
  // top-level transaction (libpq's pipeline mode; the savepoint of a nested one is released after
  // them). The first failing statement's error, or COMMIT's, is returned and the server runs
  // nothing after it; the transaction is then still open, for `rollback` or `abort`. With
  // `results`, the statements' results (not COMMIT's) are stored there.
  Status commit_after(std::span<const PgConnection::Pipelined> statements, std::vector<PgResult>* results = nullptr);
  Status rollback();
  // Rolls back after `cause` and returns the error to report: `cause` when the rollback succeeded
  // or the connection is lost, the rollback's own failure otherwise.
  CoreError abort(CoreError cause);

 private:
  PgTransaction(PgConnection& conn, std::string savepoint);

  PgConnection* conn_;
  std::string savepoint_;  // empty for a top-level transaction
  bool open_ = true;
};

}  // namespace korvel::sql
