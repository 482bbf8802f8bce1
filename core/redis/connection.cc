/*
 * Opens a hiredis connection, runs its handshake and trades commands for replies. A single query
 * is an exchange of one command, and the handshake uses the same route, so their I/O failures end
 * in one place that marks the connection broken. Once broken, it refuses further exchanges and
 * reads. Server error replies take another path and leave that mark alone.
 */
#include "core/redis/connection.h"

#include <poll.h>
#include <strings.h>
#include <sys/time.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/redis/wrong_type.h"

namespace korvel::redis {
namespace {

// Splits whole seconds from the rest: 1500 ms becomes 1 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Names the server (no credentials), so a refused or failed connection says where it went.
CoreError open_error(const ConnectSettings& settings, std::string_view reason, bool lost, int os_error = 0) {
  return CoreError::redis(RedisError{
      fmt::format("Redis connection error: {} (server {})", reason, settings.describe()), lost, os_error});
}

// The system error behind a context's I/O failure, read before anything else can change errno.
int os_error_of(const redisContext& ctx) { return ctx.err == REDIS_ERR_IO ? errno : 0; }

// Compares names without regard to case, so "exec" matches "EXEC". The length check comes first
// because the bounded comparison alone would accept a mere prefix such as "EX".
bool named(const Command& c, const char* name) {
  return c.name().size() == std::char_traits<char>::length(name) &&
         strncasecmp(c.name().data(), name, c.name().size()) == 0;
}

}  // namespace

Result<Connection> Connection::open(const ConnectSettings& settings, const Timeouts& timeouts) {
  redisContext* raw = nullptr;
  if (!settings.unix_path.empty()) {
    raw = timeouts.connect ? redisConnectUnixWithTimeout(settings.unix_path.c_str(), to_timeval(*timeouts.connect))
                           : redisConnectUnix(settings.unix_path.c_str());
  } else {
    raw = timeouts.connect ? redisConnectWithTimeout(settings.host.c_str(), settings.port, to_timeval(*timeouts.connect))
                           : redisConnect(settings.host.c_str(), settings.port);
  }
  const int connect_errno = raw == nullptr ? 0 : os_error_of(*raw);
  if (raw == nullptr) return open_error(settings, "out of memory", true);
  // From here the connection owns the context, so every early return below frees it.
  Connection conn(raw);
  if (raw->err != 0) return open_error(settings, raw->errstr, true, connect_errno);
  if (settings.unix_path.empty()) (void)redisEnableKeepAlive(raw);
  // hiredis applies the connect timeout to later reads and writes too; set what commands get.
  const timeval command_tv = timeouts.command ? to_timeval(*timeouts.command) : timeval{};
  // Without a command timeout the zero timeval lifts the connect timeout, since a zero socket
  // timeout means waiting without limit.
  if (redisSetTimeout(raw, command_tv) != REDIS_OK) return open_error(settings, raw->errstr, true);

  auto handshake = [&](const Command& c) -> Status {
    Result<Reply> r = conn.query(c);
    if (!r.ok()) {
      const RedisError* e = r.error().redis_error();
      // Adds the server's name but carries over the lost flag and system error, so callers can
      // still tell a refusal from a network loss.
      return open_error(settings, e->text, e->connection_lost, e->os_error);
    }
    return {};
  };
  // AUTH goes before SELECT because a server that demands a password refuses other commands until
  // it has one.
  if (settings.password) {
    Command auth("AUTH");
    if (settings.user) auth.arg(*settings.user);
    auth.arg(*settings.password);
    KORVEL_TRY(handshake(auth));
  } else if (settings.user) {
    return open_error(settings, "a user name needs a password", false);
  }
  if (settings.db != 0) KORVEL_TRY(handshake(Command("SELECT").arg(settings.db)));
  return conn;
}

bool Connection::is_open() const {
  return ctx_ && !broken_ && ctx_->err == 0 && (ctx_->flags & REDIS_CONNECTED) != 0;
}

bool Connection::check_idle() {
  if (!is_open()) return false;
  const redisReader* reader = ctx_->reader;
  // Bytes hiredis has already taken off the socket are invisible to poll, so the reader's unparsed
  // remainder is checked separately.
  const bool buffered = reader != nullptr && reader->pos < reader->len;
  pollfd p{ctx_->fd, POLLIN, 0};
  // The zero timeout makes poll return at once. Only a result of 0 passes: readable data, a
  // hang-up and a poll error all fall through to broken.
  if (!buffered && ::poll(&p, 1, 0) == 0) return true;
  broken_ = true;
  return false;
}

CoreError Connection::failure() {
  const int os_error = os_error_of(*ctx_);
  broken_ = true;
  // A blocking socket whose timeout expires reports EAGAIN or EWOULDBLOCK, which would otherwise
  // read as a puzzling "temporarily unavailable".
  const bool timed_out = os_error == EAGAIN || os_error == EWOULDBLOCK;
  std::string text = timed_out ? "the server did not answer in time (timed out)" : std::string(ctx_->errstr);
  if (text.empty()) text = "connection failed";
  return CoreError::redis(RedisError{std::move(text), true, os_error});
}

// Follows commands as they are queued, not as they are answered, so a batch of WATCH, MULTI, EXEC
// ends with the flag cleared.
void Connection::track_watch(const Command& c) {
  if (named(c, "WATCH")) {
    watching_ = true;
  } else if (named(c, "EXEC") || named(c, "DISCARD") || named(c, "UNWATCH")) {
    watching_ = false;
  }
}

Result<std::vector<Reply>> Connection::exchange(const std::vector<Command>& commands) {
  if (!is_open()) {
    broken_ = true;
    return CoreError::redis(RedisError{"the connection is closed", true});
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Command& c : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& p : c.parts()) {
      argv.push_back(p.data());
      // Explicit lengths let an argument contain zero bytes.
      lens.push_back(p.size());
    }
    // hiredis formats the command into its own output buffer here, so both arrays can be reused
    // for the next one.
    if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return failure();
    }
    track_watch(c);
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  // The first call flushes the output buffer before reading, and replies arrive in command order.
  // A failure midway drops the replies already collected.
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) return failure();
    replies.emplace_back(ReplyPtr(static_cast<redisReply*>(raw)));
  }
  return replies;
}

Result<Reply> Connection::query(const Command& command) {
  std::vector<Command> one;
  one.push_back(command);
  KORVEL_ASSIGN_OR_RETURN(std::vector<Reply> replies, exchange(one));
  const ReplyView v = replies.front().view();
  // The error reply has been read in full, so the connection is still in step and is not marked
  // broken.
  if (v.is_error()) return command_error(command, v.raw_text());
  return std::move(replies.front());
}

Result<Reply> Connection::read_reply() {
  if (!is_open()) {
    broken_ = true;
    return CoreError::redis(RedisError{"the connection is closed", true});
  }
  void* raw = nullptr;
  if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) return failure();
  return Reply(ReplyPtr(static_cast<redisReply*>(raw)));
}

Result<std::optional<Reply>> Connection::take_buffered_reply() {
  void* raw = nullptr;
  // Parses only what is already in memory and never touches the socket. A null reply means no
  // complete one is there yet, which is no failure.
  if (redisGetReplyFromReader(ctx_.get(), &raw) != REDIS_OK) return failure();
  if (raw == nullptr) return std::optional<Reply>();
  return std::optional<Reply>(Reply(ReplyPtr(static_cast<redisReply*>(raw))));
}

}  // namespace korvel::redis
