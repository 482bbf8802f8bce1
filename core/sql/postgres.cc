#include "core/sql/postgres.h"

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/sql/url.h"

namespace korvel::sql {
namespace {

// The one place SQLSTATEs become kinds.
DbErrorKind db_kind_of(std::string_view sqlstate) {
  struct Entry {
    std::string_view sqlstate;
    DbErrorKind kind;
  };
  static constexpr Entry kKinds[] = {
      {"23505", DbErrorKind::UniqueViolation},       // unique_violation
      {"23503", DbErrorKind::ForeignKeyViolation},   // foreign_key_violation
      {"23502", DbErrorKind::NotNullViolation},      // not_null_violation
      {"23514", DbErrorKind::CheckViolation},        // check_violation
      {"55P03", DbErrorKind::Busy},                  // lock_not_available
      {"40001", DbErrorKind::SerializationFailure},  // serialization_failure
      {"40P01", DbErrorKind::Deadlock},              // deadlock_detected
      {"42701", DbErrorKind::DuplicateColumn},       // duplicate_column
      {"42703", DbErrorKind::UndefinedColumn},       // undefined_column
      {"57P01", DbErrorKind::ConnectionLost},        // admin_shutdown
      {"57P02", DbErrorKind::ConnectionLost},        // crash_shutdown
      {"57P03", DbErrorKind::ConnectionLost},        // cannot_connect_now
  };
  for (const Entry& e : kKinds) {
    if (e.sqlstate == sqlstate) return e.kind;
  }
  if (sqlstate.starts_with("08")) return DbErrorKind::ConnectionLost;  // connection_exception class
  return DbErrorKind::Other;
}

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// One-dimensional array without NULLs in the binary array format.
template <class T, class Put>
std::string binary_array(const std::vector<T>& items, BindType element, Put put_element) {
  std::string out;
  put_u32(out, items.empty() ? 0 : 1);  // dimensions
  put_u32(out, 0);                      // no NULL elements
  put_u32(out, pg_type_oid(element));
  if (!items.empty()) {
    put_u32(out, static_cast<uint32_t>(items.size()));
    put_u32(out, 1);  // lower bound
  }
  for (const T& item : items) put_element(out, item);
  return out;
}

// The parameters of one call in libpq's shape, every value in binary form.
struct EncodedParams {
  std::vector<std::string> data;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  explicit EncodedParams(std::span<const BindValue> params) {
    size_t n = params.size();
    data.resize(n);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 1);
    types.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const BindValue& p = params[i];
      types[i] = pg_type_oid(p.type());
      if (p.is_null()) continue;
      std::string& out = data[i];
      switch (p.type()) {
        case BindType::Text:
          out = p.as_text();
          break;
        case BindType::Int32:
          put_u32(out, static_cast<uint32_t>(p.as_i32()));
          break;
        case BindType::Int64:
          put_u64(out, static_cast<uint64_t>(p.as_i64()));
          break;
        case BindType::Bool:
          out.push_back(p.as_bool() ? 1 : 0);
          break;
        case BindType::Double:
          put_u64(out, std::bit_cast<uint64_t>(p.as_f64()));
          break;
        case BindType::Blob:
          out.assign(p.as_blob().begin(), p.as_blob().end());
          break;
        case BindType::TextList:
          out = binary_array(p.as_text_list(), BindType::Text, [](std::string& o, const std::string& v) {
            put_u32(o, static_cast<uint32_t>(v.size()));
            o += v;
          });
          break;
        case BindType::Int32List:
          out = binary_array(p.as_i32_list(), BindType::Int32, [](std::string& o, int32_t v) {
            put_u32(o, 4);
            put_u32(o, static_cast<uint32_t>(v));
          });
          break;
      }
      values[i] = out.data();
      lengths[i] = static_cast<int>(out.size());
    }
  }
};

// Failures after which the session cannot go on: the connection failed (class 08) or the server is
// ending the session (administrator or crash shutdown, or not accepting connections yet).
bool ends_session(std::string_view sqlstate) { return db_kind_of(sqlstate) == DbErrorKind::ConnectionLost; }

template <class T>
Result<T> parse_integer(std::string_view s, int row, int col) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return pg_layer_error(fmt::format("column {} of row {} does not hold an integer: {}", col, row, s));
  }
  return v;
}

// Type OIDs of the values a result in binary form may hold (pg_type.dat).
enum TypeOid : Oid {
  kBoolOid = 16, kByteaOid = 17, kNameOid = 19, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kTextOid = 25,
  kFloat4Oid = 700, kFloat8Oid = 701, kUnknownOid = 705, kBpcharOid = 1042, kVarcharOid = 1043,
};

bool is_text_type(Oid type) {
  return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kNameOid || type == kUnknownOid;
}

// The result format of a prepared statement whose result columns `described` describes: binary
// when a column holds bytes, so a value reaches the client as stored (in text form bytes travel as
// hex, twice their size, and the server refuses to build a value over 1 GB: a payload of half that
// could be stored but never read back), and every other column is of a type read here in binary
// form; text otherwise.
int result_format_for(const PGresult* described) {
  bool bytes = false;
  for (int c = 0; c < PQnfields(described); ++c) {
    const Oid type = PQftype(described, c);
    if (type == kByteaOid) {
      bytes = true;
    } else if (!is_text_type(type) && type != kBoolOid && type != kInt2Oid && type != kInt4Oid && type != kInt8Oid &&
               type != kFloat4Oid && type != kFloat8Oid) {
      return 0;
    }
  }
  return bytes ? 1 : 0;
}

uint64_t big_endian(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A value in binary form as an integer: an integer column of any width, or a text holding one.
Result<int64_t> binary_integer(Oid type, std::string_view s, int row, int col) {
  if (type == kInt2Oid && s.size() == 2) return static_cast<int16_t>(big_endian(s));
  if (type == kInt4Oid && s.size() == 4) return static_cast<int32_t>(big_endian(s));
  if (type == kInt8Oid && s.size() == 8) return static_cast<int64_t>(big_endian(s));
  if (type == kBoolOid && s.size() == 1) return s[0] != 0 ? 1 : 0;
  if (is_text_type(type)) return parse_integer<int64_t>(s, row, col);
  return pg_layer_error(fmt::format("column {} of row {} does not hold an integer (type {})", col, row, type));
}

}  // namespace

CoreError pg_error(const PGresult* res, const PGconn* conn) {
  SqlError e;
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr && *state != '\0') {
    e.database = true;
    e.code = state;
    e.db_kind = db_kind_of(e.code);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    e.message = trimmed(primary != nullptr ? primary : PQresultErrorMessage(res));
    return CoreError::storage(std::move(e));
  }
  e.message = res != nullptr ? trimmed(PQresultErrorMessage(res)) : "";
  if (e.message.empty()) e.message = trimmed(conn != nullptr ? PQerrorMessage(conn) : "");
  if (e.message.empty()) e.message = "PostgreSQL request failed";
  if (conn != nullptr && PQstatus(conn) == CONNECTION_BAD) e.db_kind = DbErrorKind::ConnectionLost;
  return CoreError::storage(std::move(e));
}

CoreError pg_layer_error(std::string message) {
  SqlError e;
  e.message = std::move(message);
  return CoreError::storage(std::move(e));
}

// --- PgResult ----------------------------------------------------------------------------------

uint64_t PgResult::affected_rows() const {
  const char* n = PQcmdTuples(res_.get());
  uint64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

std::string_view PgResult::value(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

bool PgResult::binary(int col) const { return PQfformat(res_.get(), col) == 1; }

std::string PgResult::read_text(int row, int col) const {
  const Oid type = PQftype(res_.get(), col);
  if (!binary(col) || is_text_type(type) || type == kByteaOid) return std::string(value(row, col));
  if (type == kFloat4Oid || type == kFloat8Oid) {
    Result<double> v = read_double(row, col);
    return v.ok() ? fmt::format("{}", *v) : std::string();
  }
  Result<int64_t> v = binary_integer(type, value(row, col), row, col);
  if (!v.ok()) return {};
  if (type == kBoolOid) return *v != 0 ? "t" : "f";
  return std::to_string(*v);
}

Result<int32_t> PgResult::read_i32(int row, int col) const {
  if (is_null(row, col)) return pg_layer_error(fmt::format("column {} of row {} is NULL", col, row));
  if (!binary(col)) return parse_integer<int32_t>(value(row, col), row, col);
  KORVEL_ASSIGN_OR_RETURN(int64_t v, binary_integer(PQftype(res_.get(), col), value(row, col), row, col));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return pg_layer_error(fmt::format("column {} of row {} does not hold a 32-bit integer: {}", col, row, v));
  }
  return static_cast<int32_t>(v);
}

Result<int64_t> PgResult::read_i64(int row, int col) const {
  if (is_null(row, col)) return pg_layer_error(fmt::format("column {} of row {} is NULL", col, row));
  if (!binary(col)) return parse_integer<int64_t>(value(row, col), row, col);
  return binary_integer(PQftype(res_.get(), col), value(row, col), row, col);
}

Result<double> PgResult::read_double(int row, int col) const {
  if (is_null(row, col)) return pg_layer_error(fmt::format("column {} of row {} is NULL", col, row));
  const std::string_view s = value(row, col);
  const Oid type = PQftype(res_.get(), col);
  if (binary(col) && type == kFloat8Oid && s.size() == 8) return std::bit_cast<double>(big_endian(s));
  if (binary(col) && type == kFloat4Oid && s.size() == 4) {
    return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(big_endian(s))));
  }
  if (binary(col) && !is_text_type(type)) {
    KORVEL_ASSIGN_OR_RETURN(int64_t v, binary_integer(type, s, row, col));
    return static_cast<double>(v);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return pg_layer_error(fmt::format("column {} of row {} does not hold a number: {}", col, row, s));
  }
  return v;
}

Result<bool> PgResult::read_bool(int row, int col) const {
  if (is_null(row, col)) return pg_layer_error(fmt::format("column {} of row {} is NULL", col, row));
  const std::string_view s = value(row, col);
  if (binary(col) && !is_text_type(PQftype(res_.get(), col))) {
    KORVEL_ASSIGN_OR_RETURN(int64_t v, binary_integer(PQftype(res_.get(), col), s, row, col));
    return v != 0;
  }
  if (s == "t") return true;
  if (s == "f") return false;
  // Flags kept in integer columns (cancel_requested) read as C does: any number but 0 is true.
  int64_t number = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec == std::errc() && end == s.data() + s.size()) return number != 0;
  return pg_layer_error(fmt::format("column {} of row {} does not hold a boolean: {}", col, row, s));
}

Result<Bytes> PgResult::read_bytes(int row, int col) const {
  if (is_null(row, col)) return pg_layer_error(fmt::format("column {} of row {} is NULL", col, row));
  const std::string_view s = value(row, col);
  if (binary(col)) return Bytes(s.begin(), s.end());
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s.data()), &n);
  if (raw == nullptr) return pg_layer_error(fmt::format("column {} of row {} does not hold bytes", col, row));
  Bytes out(raw, raw + n);
  PQfreemem(raw);
  return out;
}

std::optional<std::string> PgResult::read_opt_text(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return read_text(row, col);
}

namespace {
template <class T, class F>
Result<std::optional<T>> optional_read(const PgResult& r, int row, int col, F read) {
  if (r.is_null(row, col)) return std::optional<T>();
  KORVEL_ASSIGN_OR_RETURN(T v, read());
  return std::optional<T>(std::move(v));
}
}  // namespace

Result<std::optional<int32_t>> PgResult::read_opt_i32(int row, int col) const {
  return optional_read<int32_t>(*this, row, col, [&] { return read_i32(row, col); });
}
Result<std::optional<int64_t>> PgResult::read_opt_i64(int row, int col) const {
  return optional_read<int64_t>(*this, row, col, [&] { return read_i64(row, col); });
}
Result<std::optional<double>> PgResult::read_opt_double(int row, int col) const {
  return optional_read<double>(*this, row, col, [&] { return read_double(row, col); });
}
Result<std::optional<bool>> PgResult::read_opt_bool(int row, int col) const {
  return optional_read<bool>(*this, row, col, [&] { return read_bool(row, col); });
}
Result<std::optional<Bytes>> PgResult::read_opt_bytes(int row, int col) const {
  return optional_read<Bytes>(*this, row, col, [&] { return read_bytes(row, col); });
}

// --- PgConnection ------------------------------------------------------------------------------

namespace {

// The SQLSTATE of a refusal the server gives every connection attempt alike, told by its message
// (libpq keeps no error fields of a failed connection): the user, its password or its right to log
// in, the client's address, the database or the right to connect to it. None for anything a later
// attempt may pass: the server unreachable, starting up, shutting down or out of connection slots.
std::optional<std::string_view> refusal_sqlstate(std::string_view message) {
  struct Entry {
    std::string_view text;
    std::string_view sqlstate;
  };
  static constexpr Entry kRefusals[] = {
      {"password authentication failed for user", "28P01"},  // invalid_password
      {"authentication failed for user", "28000"},           // any other refusal of the login
      {"no pg_hba.conf entry", "28000"},
      {"is not permitted to log in", "28000"},
      {"\" does not exist", "3D000"},  // invalid_catalog_name; a missing role's text, 28000, reads alike
      {"permission denied for database", "42501"},  // insufficient_privilege
  };
  for (const Entry& e : kRefusals) {
    if (message.find(e.text) == std::string_view::npos) continue;
    if (e.sqlstate == "3D000" && message.find("role \"") != std::string_view::npos) return "28000";
    return e.sqlstate;
  }
  return std::nullopt;
}

// A failed connection's error. A refusal every attempt would meet again (see `refusal_sqlstate`,
// and a server asking for a password the URL does not give) has kind Other; anything else is
// ConnectionLost, and another attempt may succeed.
CoreError connect_error(PGconn* conn, std::string_view url) {
  std::string message = scrub_secrets(trimmed(PQerrorMessage(conn)), url);
  if (std::optional<std::string_view> sqlstate = refusal_sqlstate(message)) {
    return CoreError::storage(
        SqlError{.database = true, .db_kind = DbErrorKind::Other, .code = std::string(*sqlstate), .message = message});
  }
  const bool no_password = PQconnectionNeedsPassword(conn) != 0;
  return CoreError::storage(SqlError{.database = false,
                                     .db_kind = no_password ? DbErrorKind::Other : DbErrorKind::ConnectionLost,
                                     .code = {},
                                     .message = std::move(message)});
}

// Asks the server to cancel what `conn` runs, from a thread of its own: the request travels on a
// connection of its own, which a server that stopped answering holds unanswered like any other, so
// the caller never waits for it. While kMaxCancels requests wait at once, the next is not sent: they
// all wait on a server that answers none of them.
void cancel_in_background(PGconn* conn) {
  constexpr int kMaxCancels = 16;
  static std::atomic<int> waiting{0};
  if (waiting.fetch_add(1) >= kMaxCancels) {
    waiting.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    waiting.fetch_sub(1);
    return;
  }
  try {
    std::thread([cancel] {
      pthread_setname_np(pthread_self(), "korvel-pg-cancel");
      char reason[256];
      (void)PQcancel(cancel, reason, sizeof reason);
      PQfreeCancel(cancel);
      waiting.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    waiting.fetch_sub(1);
  }
}

// The connect_timeout the connection attempt `conn` goes by, in seconds: the URL's own when it sets
// one above 0, else the one given with it.
int64_t connect_timeout_of(PGconn* conn) {
  int64_t seconds = 0;
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    const std::string_view v(o->val);
    std::from_chars(v.data(), v.data() + v.size(), seconds);
  }
  PQconninfoFree(options);
  return seconds;
}

enum class Attempt { Open, Failed, TimedOut, Stopped };

// Drives the connection attempt `conn` (PQconnectStartParams) to its end, waiting on its socket at
// most `limit` in all, and no longer once `stop` is requested.
Attempt finish_connect(PGconn* conn, std::chrono::milliseconds limit, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  // How often a wait looks at `stop`.
  constexpr std::chrono::milliseconds kStopCheck{100};
  const auto deadline = Clock::now() + limit;
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  for (;;) {
    if (polled == PGRES_POLLING_OK) return Attempt::Open;
    if (polled == PGRES_POLLING_FAILED) return Attempt::Failed;
    pollfd p{PQsocket(conn), static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (p.fd < 0) return Attempt::Failed;
    for (;;) {
      if (stop.stop_requested()) return Attempt::Stopped;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Attempt::TimedOut;
      if (stop.stop_possible()) left = std::min(left, kStopCheck);
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return Attempt::Failed;
    }
    polled = PQconnectPoll(conn);
  }
}

// Starts a connection attempt with `params`, going by `timeout` seconds unless they set their own.
PgConnPtr start_connect(const PgConnectParams& params, const std::string& timeout) {
  std::vector<const char*> keywords{"connect_timeout"};
  std::vector<const char*> values{timeout.c_str()};
  for (const auto& [keyword, value] : params.keywords) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PgConnPtr(PQconnectStartParams(keywords.data(), values.data(), params.expand_dbname ? 1 : 0));
}

// Whether the server answers a new session of its own within `limit`: it logs the session in and
// answers "SELECT 1", or says it is full (an answer too). A server whose processes stopped, or a
// host gone from the network, answers neither.
bool server_answers(const PgConnectParams& params, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const std::string timeout =
      std::to_string(std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count(), 1));
  PgConnPtr conn = start_connect(params, timeout);
  if (conn == nullptr || PQstatus(conn.get()) == CONNECTION_BAD) return false;
  const Attempt attempt = finish_connect(conn.get(), limit, {});
  if (attempt == Attempt::Failed) {
    const std::string_view message = PQerrorMessage(conn.get());
    return message.find("too many clients") != std::string_view::npos ||
           message.find("connection slots are reserved") != std::string_view::npos;
  }
  if (attempt != Attempt::Open || PQsetnonblocking(conn.get(), 1) != 0 || PQsendQuery(conn.get(), "SELECT 1") != 1) {
    return false;
  }
  for (;;) {
    const bool unsent = PQflush(conn.get()) == 1;
    if (PQisBusy(conn.get()) == 0) break;
    pollfd p{PQsocket(conn.get()), static_cast<short>(unsent ? POLLIN | POLLOUT : POLLIN), 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (p.fd < 0 || left.count() <= 0) return false;
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (p.revents & ~POLLOUT) != 0 && PQconsumeInput(conn.get()) == 0) return false;
  }
  PgResultPtr res(PQgetResult(conn.get()));
  return res != nullptr && PQresultStatus(res.get()) == PGRES_TUPLES_OK;
}

}  // namespace

Result<PgConnection> PgConnection::connect(std::string_view url, std::chrono::milliseconds timeout_ms,
                                           const std::stop_token& stop) {
  Result<PgConnectParams> read = pg_connect_params(url);
  if (!read.ok()) {
    return CoreError::storage(SqlError{.database = false, .db_kind = DbErrorKind::Other, .code = {},
                                       .message = *read.error().text_payload()});
  }
  auto params = std::make_shared<const PgConnectParams>(std::move(read).value());
  const std::string timeout =
      std::to_string(std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(timeout_ms).count(), 1));
  PgConnPtr conn = start_connect(*params, timeout);
  if (conn == nullptr) return pg_layer_error("out of memory while connecting to PostgreSQL");
  if (PQstatus(conn.get()) == CONNECTION_BAD) return connect_error(conn.get(), url);
  const std::chrono::seconds limit(std::max<int64_t>(connect_timeout_of(conn.get()), 1));
  switch (finish_connect(conn.get(), limit, stop)) {
    case Attempt::Open:
      break;
    case Attempt::Failed:
      return connect_error(conn.get(), url);
    case Attempt::TimedOut: {
      // Past CONNECTION_STARTED the address took the connection: something listens there that
      // does not answer as PostgreSQL does (another service's port, or a stopped server).
      const bool taken = PQstatus(conn.get()) != CONNECTION_STARTED;
      return CoreError::storage(SqlError{
          .database = false, .db_kind = DbErrorKind::ConnectionLost, .code = {},
          .message = fmt::format("could not connect to the PostgreSQL server within {} s: timeout expired{}",
                                 limit.count(),
                                 taken ? " (the server took the connection but never answered the PostgreSQL "
                                         "startup: is a PostgreSQL server listening on that port?)"
                                       : "")});
    }
    case Attempt::Stopped:
      return CoreError::storage(SqlError{.database = false, .db_kind = DbErrorKind::ConnectionLost, .code = {},
                                         .message = "connecting to the PostgreSQL server was given up: the pool "
                                                    "stopped"});
  }
  // Sends never block: what the socket does not take waits in libpq until await_answer sends it.
  if (PQsetnonblocking(conn.get(), 1) != 0) return connect_error(conn.get(), url);
  // Notices are discarded, except that an error arriving between statements is the server's reason
  // for closing the session (libpq hands it to the notice receiver).
  auto ended = std::make_unique<bool>(false);
  PQsetNoticeReceiver(
      conn.get(),
      [](void* flag, const PGresult* res) {
        const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const bool fatal = severity != nullptr && (std::string_view(severity) == "FATAL" ||
                                                   std::string_view(severity) == "PANIC");
        if (fatal || (state != nullptr && ends_session(state))) *static_cast<bool*>(flag) = true;
      },
      ended.get());
  return PgConnection(std::move(conn), std::move(ended), std::max(timeout_ms, kLeastAnswerWait), std::move(params));
}

void PgConnection::note_failure(const PGresult* res) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr && ends_session(state)) lost_ = true;
}

CoreError PgConnection::failure(const PGresult* res) const {
  if (unanswered_.empty()) return pg_error(res, conn_.get());
  return CoreError::storage(SqlError{.database = false, .db_kind = DbErrorKind::ConnectionLost, .code = {},
                                     .message = unanswered_});
}

bool PgConnection::await_answer() {
  if (!unanswered_.empty()) return false;
  using Clock = std::chrono::steady_clock;
  PGconn* c = conn_.get();
  // The silence after which the server is checked, so that a server that answers neither here nor
  // on a new session is given up after `answer_wait_` in all.
  const auto quiet = answer_wait_ - server_check_wait();
  // Taken when the wait begins, and again once a byte moved: an answer already read takes no clock.
  std::optional<Clock::time_point> quiet_until;
  for (;;) {
    // A failed send is reported by the result libpq makes of it, once the server's own reason, if
    // any, has been read.
    const bool unsent = PQflush(c) == 1;
    if (PQisBusy(c) == 0 || PQstatus(c) == CONNECTION_BAD) return true;
    pollfd p{PQsocket(c), static_cast<short>(unsent ? POLLIN | POLLOUT : POLLIN), 0};
    if (p.fd < 0) return true;
    const auto now = Clock::now();
    if (!quiet_until) quiet_until = now + quiet;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*quiet_until - now);
    if (left.count() <= 0) {
      // Silence alone is no outage: a statement waiting for a lock, or running a long trigger,
      // sends nothing either. The server is asked on a session of its own; while it answers there,
      // this call goes on waiting (the statement's own statement_timeout or lock_timeout still
      // ends it).
      if (!server_answers(*params_, server_check_wait())) break;
      quiet_until = Clock::now() + quiet;
      continue;
    }
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    quiet_until.reset();
    if ((p.revents & ~POLLOUT) != 0 && PQconsumeInput(c) == 0) return true;
  }
  // The server stopped answering. Its statement is cancelled where it can still be, and the
  // connection ended here: nothing more goes to it, and what it may still send is never read.
  unanswered_ = fmt::format("the PostgreSQL server did not answer within {} ms", answer_wait_.count());
  lost_ = true;
  cancel_in_background(c);
  ::shutdown(PQsocket(c), SHUT_RDWR);
  return false;
}

PGresult* PgConnection::next_result() { return await_answer() ? PQgetResult(conn_.get()) : nullptr; }

PgResultPtr PgConnection::command_result() {
  PgResultPtr last;
  while (PGresult* res = next_result()) last.reset(res);
  if (!unanswered_.empty()) last.reset();
  return last;
}

Status PgConnection::execute(std::string_view sql) {
  if (!pending_begin_.empty() || needs_own_setting()) KORVEL_TRY(flush_begin());
  if (!unanswered_.empty() || PQsendQuery(conn_.get(), std::string(sql).c_str()) != 1) return failure(nullptr);
  ++statements_sent_;
  PgResultPtr res = command_result();
  ExecStatusType st = res != nullptr ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return {};
  note_failure(res.get());
  return failure(res.get());
}

Result<PgConnection::PreparedStatement> PgConnection::prepared(std::string_view sql, const std::vector<Oid>& types,
                                                      std::string& key) {
  key.assign(sql);
  key.push_back('\0');
  for (Oid t : types) key += fmt::format("{},", t);
  auto it = prepared_.find(key);
  if (it != prepared_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.recency);
    return it->second.statement;
  }
  if (prepared_.size() >= kMaxPrepared) KORVEL_TRY(drop_least_recent());
  PreparedStatement statement{fmt::format("korvel_{}", ++statements_), 0};
  // Parse and Describe in one round trip. libpq takes a description of parameters no longer than
  // 30,000 bytes (it reads a longer one as a broken stream), so a statement of more parameters (a
  // multi-row insert, which returns no bytes) is not described and its rows come as text.
  constexpr size_t kMaxDescribedParams = 4096;
  const bool describe = types.size() <= kMaxDescribedParams;
  PGconn* c = conn_.get();
  if (!unanswered_.empty() || PQenterPipelineMode(c) != 1) return failure(nullptr);
  if (PQsendPrepare(c, statement.name.c_str(), std::string(sql).c_str(), static_cast<int>(types.size()),
                    types.data()) != 1 ||
      (describe && PQsendDescribePrepared(c, statement.name.c_str()) != 1) || PQpipelineSync(c) != 1) {
    lost_ = true;
    return failure(nullptr);
  }
  PgResultPtr steps[2];
  for (PgResultPtr& step : std::span(steps, describe ? 2 : 1)) {
    step.reset(next_result());
    if (step == nullptr) {  // the connection failed before the step's result came
      lost_ = true;
      return failure(nullptr);
    }
    while (PGresult* rest = next_result()) PQclear(rest);
  }
  PgResultPtr sync(next_result());
  if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(c) != 1) {
    lost_ = true;
    return failure(sync.get());
  }
  for (const PgResultPtr& step : std::span(steps, describe ? 2 : 1)) {
    if (PQresultStatus(step.get()) != PGRES_COMMAND_OK) {
      note_failure(step.get());
      return failure(step.get());
    }
  }
  if (describe) statement.result_format = result_format_for(steps[1].get());
  recent_.push_front(key);
  prepared_.emplace(key, Prepared{statement, recent_.begin()});
  return statement;
}

void PgConnection::forget_prepared(const std::string& key) {
  const auto it = prepared_.find(key);
  if (it == prepared_.end()) return;
  recent_.erase(it->second.recency);
  prepared_.erase(it);
}

Result<PgResult> PgConnection::query(std::string_view sql, std::span<const BindValue> params) {
  if (!pending_begin_.empty() || needs_own_setting()) {
    const Pipelined one[] = {{sql, params, true}};
    KORVEL_ASSIGN_OR_RETURN(std::vector<PgResult> results, query_pipelined(one));
    return std::move(results.back());
  }
  return query_prepared(sql, params);
}

Result<PgResult> PgConnection::query_prepared(std::string_view sql, std::span<const BindValue> params) {
  EncodedParams enc(params);
  std::string key;
  KORVEL_ASSIGN_OR_RETURN(PreparedStatement prepared_statement, prepared(sql, enc.types, key));
  if (!unanswered_.empty() ||
      PQsendQueryPrepared(conn_.get(), prepared_statement.name.c_str(), static_cast<int>(params.size()),
                          enc.values.data(), enc.lengths.data(), enc.formats.data(),
                          prepared_statement.result_format) != 1) {
    return failure(nullptr);
  }
  ++statements_sent_;
  PgResultPtr res = command_result();
  ExecStatusType st = res != nullptr ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return PgResult(std::move(res));
  note_failure(res.get());
  CoreError e = failure(res.get());
  // A plan invalidated by a change of the table's row type: prepare afresh next time.
  if (e.sql()->code == "0A000") forget_prepared(key);
  return e;
}

Result<std::vector<PgResult>> PgConnection::query_pipelined(std::span<const Pipelined> requested) {
  return pipeline(requested, true);
}

Result<std::vector<PgResult>> PgConnection::pipeline(std::span<const Pipelined> requested, bool own_plan_setting) {
  PGconn* c = conn_.get();
  // The session's own plan setting comes back first, in a transaction of its own (its own Sync):
  // what follows may open a transaction, and its rollback must not undo the RESET.
  const bool reset = own_plan_setting && needs_own_setting();
  if (requested.empty() && pending_begin_.empty() && !reset) return std::vector<PgResult>();
  // Prepared before anything is sent; then held-back opening statements go first, their results
  // not returned.
  std::vector<Pipelined> statements;
  statements.reserve(requested.size() + pending_begin_.size() + 1);
  if (reset) statements.push_back(Pipelined{"RESET plan_cache_mode", {}, false});
  for (const std::string& opening : pending_begin_) statements.push_back(Pipelined{opening, {}, false});
  statements.insert(statements.end(), requested.begin(), requested.end());
  std::vector<EncodedParams> encoded;
  std::vector<PreparedStatement> prepared_statements(statements.size());
  std::vector<std::string> keys(statements.size());
  std::vector<std::string> texts(statements.size());
  encoded.reserve(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    encoded.emplace_back(statements[i].params);
    if (statements[i].prepare) {
      KORVEL_ASSIGN_OR_RETURN(prepared_statements[i], prepared(statements[i].sql, encoded[i].types, keys[i]));
    } else {
      texts[i].assign(statements[i].sql);
    }
  }
  const size_t began = pending_begin_.size();
  pending_begin_.clear();
  if (!unanswered_.empty() || PQenterPipelineMode(c) != 1) return failure(nullptr);
  for (size_t i = 0; i < statements.size(); ++i) {
    const EncodedParams& enc = encoded[i];
    const PreparedStatement& p = prepared_statements[i];
    const int sent = statements[i].prepare
                         ? PQsendQueryPrepared(c, p.name.c_str(), static_cast<int>(enc.values.size()),
                                               enc.values.data(), enc.lengths.data(), enc.formats.data(),
                                               p.result_format)
                         : PQsendQueryParams(c, texts[i].c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    const bool sync = i + 1 == statements.size() || (reset && i == 0);
    if (sent != 1 || (sync && PQpipelineSync(c) != 1)) {
      // What the server has of the pipeline is unknown: the session cannot be used again.
      lost_ = true;
      return failure(nullptr);
    }
    ++statements_sent_;
  }
  std::vector<PgResult> out;
  out.reserve(statements.size());
  std::optional<CoreError> failed;
  for (size_t i = 0; i < statements.size(); ++i) {
    PgResultPtr res(next_result());
    if (res == nullptr) {  // the connection failed before the statement's result came
      lost_ = true;
      return failed ? std::move(*failed) : failure(nullptr);
    }
    const ExecStatusType st = PQresultStatus(res.get());
    if (reset && i == 0) {
      // What follows runs whatever became of the RESET: a session whose setting could not be
      // restored is not handed out again.
      if (st == PGRES_COMMAND_OK) {
        plan_setting_ = PlanSetting::Own;
      } else {
        lost_ = true;
      }
      while (PGresult* rest = next_result()) PQclear(rest);
      if (i + 1 == statements.size()) continue;  // its Sync is the pipeline's last, read below
      PgResultPtr sync(next_result());
      if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
        lost_ = true;
        return failure(sync.get());
      }
      continue;
    }
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      out.emplace_back(std::move(res));
    } else if (st != PGRES_PIPELINE_ABORTED && !failed) {
      note_failure(res.get());
      failed = failure(res.get());
      if (failed->sql()->code == "0A000" && statements[i].prepare) forget_prepared(keys[i]);
    }
    while (PGresult* rest = next_result()) PQclear(rest);  // the end of this statement's results
  }
  PgResultPtr sync(next_result());
  if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(c) != 1) {
    lost_ = true;
    return failed ? std::move(*failed) : failure(sync.get());
  }
  if (failed) return std::move(*failed);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(began));
  return out;
}

Result<PgResult> PgConnection::query_generic_plan(std::string_view sql, std::span<const BindValue> params,
                                                  bool keep_setting) {
  if (in_transaction()) return query(sql, params);
  if (plan_setting_ == PlanSetting::Generic) return query_prepared(sql, params);
  // One implicit transaction up to the pipeline's end: a failure rolls the SET back with it. What
  // the server made of a failed run is not known here, so the setting is sent again next time.
  const Pipelined steps[] = {{"SET plan_cache_mode = force_generic_plan", {}, false},
                             {sql, params, true},
                             {"RESET plan_cache_mode", {}, false}};
  Result<std::vector<PgResult>> results = pipeline(std::span(steps, keep_setting ? 2 : 3), false);
  if (!results.ok()) {
    plan_setting_ = PlanSetting::Unknown;
    return std::move(results).error();
  }
  plan_setting_ = keep_setting ? PlanSetting::Generic : PlanSetting::Own;
  return std::move((*results)[1]);
}

Status PgConnection::flush_begin() {
  KORVEL_TRY(query_pipelined({}));
  return {};
}

Status PgConnection::drop_least_recent() {
  const auto it = prepared_.find(recent_.back());
  KORVEL_TRY(execute("DEALLOCATE " + it->second.statement.name));
  prepared_.erase(it);
  recent_.pop_back();
  return {};
}

Result<std::vector<std::string>> PgConnection::query_texts(std::string_view sql) {
  KORVEL_ASSIGN_OR_RETURN(PgResult res, query(sql));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(res.rows()));
  for (int r = 0; r < res.rows(); ++r) out.push_back(res.read_text(r, 0));
  return out;
}

bool PgConnection::is_broken() const {
  if (lost_ || !pending_begin_.empty() || (ended_ && *ended_) || PQstatus(conn_.get()) != CONNECTION_OK) return true;
  return PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

bool PgConnection::check_idle() {
  // libpq keeps the socket non-blocking, so reading what has arrived never waits. Whatever an idle
  // session receives is a notice, a parameter change, a notification, or the server's goodbye: a
  // FATAL error (seen by the notice receiver) and then the end of the stream, which may still be
  // on its way.
  constexpr int kMaxReads = 8;
  for (int i = 0; i < kMaxReads && !is_broken(); ++i) {
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (p.fd < 0) return false;
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) break;
    if (ready < 0 || PQconsumeInput(conn_.get()) == 0) return false;
    (void)PQisBusy(conn_.get());  // parses what arrived, so a termination notice is read here
    while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
  }
  return !is_broken();
}

Status PgConnection::use_schema(std::string_view schema) {
  if (!schema_.empty() && schema_ == schema) return {};
  std::string sql = "SET search_path TO \"";
  for (char c : schema) {
    if (c == '"') sql.push_back('"');
    sql.push_back(c);
  }
  sql.push_back('"');
  KORVEL_TRY(execute(sql));
  schema_ = schema;
  return {};
}

bool PgConnection::in_transaction() const {
  if (!pending_begin_.empty()) return true;
  PGTransactionStatusType t = PQtransactionStatus(conn_.get());
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

std::string PgConnection::next_savepoint_name() { return fmt::format("korvel_sp_{}", ++savepoints_); }

// --- PgTransaction -----------------------------------------------------------------------------

PgTransaction::PgTransaction(PgConnection& conn, std::string savepoint)
    : conn_(&conn), savepoint_(std::move(savepoint)) {}

PgTransaction::PgTransaction(PgTransaction&& o) noexcept
    : conn_(o.conn_), savepoint_(std::move(o.savepoint_)), open_(std::exchange(o.open_, false)) {}

PgTransaction::~PgTransaction() {
  if (open_) (void)rollback();
}

Result<PgTransaction> PgTransaction::begin(PgConnection& conn, std::string_view begin_sql, bool generic_plans) {
  if (conn.in_transaction()) {
    std::string name = conn.next_savepoint_name();
    KORVEL_TRY(conn.execute(fmt::format("SAVEPOINT {}", name)));
    return PgTransaction(conn, std::move(name));
  }
  conn.pending_begin_.assign(1, std::string(begin_sql));
  conn.generic_transaction_ = generic_plans;
  if (generic_plans && conn.plan_setting_ != PgConnection::PlanSetting::Generic) {
    conn.pending_begin_.emplace_back("SET LOCAL plan_cache_mode = force_generic_plan");
  }
  return PgTransaction(conn, {});
}

Status PgTransaction::commit() {
  if (!open_) return pg_layer_error("transaction already finished");
  open_ = false;
  if (!savepoint_.empty()) return conn_->execute(fmt::format("RELEASE SAVEPOINT {}", savepoint_));
  if (!conn_->pending_begin_.empty()) {  // no statement ran: there is nothing to commit
    conn_->pending_begin_.clear();
    return {};
  }
  if (!conn_->unanswered_.empty() || PQsendQuery(conn_->raw(), "COMMIT") != 1) return conn_->failure(nullptr);
  ++conn_->statements_sent_;
  PgResultPtr res = conn_->command_result();
  conn_->generic_transaction_ = false;
  if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    conn_->note_failure(res.get());
    return conn_->failure(res.get());
  }
  // The server answers COMMIT of a failed transaction with a ROLLBACK.
  if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK") {
    return pg_layer_error("the transaction was rolled back because a statement inside it failed");
  }
  return {};
}

Status PgTransaction::commit_after(std::span<const PgConnection::Pipelined> statements,
                                   std::vector<PgResult>* results) {
  if (!open_) return pg_layer_error("transaction already finished");
  if (!savepoint_.empty()) {
    if (!statements.empty()) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<PgResult> ran, conn_->query_pipelined(statements));
      if (results != nullptr) *results = std::move(ran);
    }
    return commit();
  }
  if (statements.empty()) return commit();
  std::vector<PgConnection::Pipelined> steps(statements.begin(), statements.end());
  steps.push_back(PgConnection::Pipelined{"COMMIT", {}, false});
  KORVEL_ASSIGN_OR_RETURN(std::vector<PgResult> ran, conn_->query_pipelined(steps));
  open_ = false;
  conn_->generic_transaction_ = false;
  // The server answers COMMIT of a failed transaction with a ROLLBACK.
  if (std::string_view(PQcmdStatus(ran.back().raw())) == "ROLLBACK") {
    return pg_layer_error("the transaction was rolled back because a statement inside it failed");
  }
  if (results != nullptr) {
    ran.pop_back();
    *results = std::move(ran);
  }
  return {};
}

Status PgTransaction::rollback() {
  if (!open_) return {};
  open_ = false;
  if (savepoint_.empty() && !conn_->pending_begin_.empty()) {
    conn_->pending_begin_.clear();
    return {};
  }
  if (savepoint_.empty()) {
    Status rolled_back = conn_->execute("ROLLBACK");  // runs under the transaction's plan setting
    conn_->generic_transaction_ = false;
    return rolled_back;
  }
  KORVEL_TRY(conn_->execute(fmt::format("ROLLBACK TO SAVEPOINT {}", savepoint_)));
  return conn_->execute(fmt::format("RELEASE SAVEPOINT {}", savepoint_));
}

CoreError PgTransaction::abort(CoreError cause) {
  Status rb = rollback();
  if (rb.ok() || PQstatus(conn_->raw()) != CONNECTION_OK || !conn_->unanswered_.empty()) return cause;
  return std::move(rb).error();
}

}  // namespace korvel::sql
