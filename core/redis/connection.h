// One connection to a Redis server (RAII over hiredis' redisContext).
//
// A connection belongs to one operation at a time and is never used from two threads at once.
// Failures:
// - a network failure (refused, reset, closed by the server, timed out) fails the call with
//   `CoreError::Redis` whose `connection_lost` is set, and marks the connection broken: hiredis
//   cannot use a context after such an error, so its owner closes it instead of reusing it;
// - a server error reply is returned by `query` as `CoreError::Redis` with the server's text; the
//   connection stays usable.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "core/error/core_error.h"
#include "core/redis/command.h"
#include "core/redis/reply.h"
#include "core/redis/url.h"

namespace korvel::redis {

struct Timeouts {
  // None waits as long as the operating system does.
  std::optional<std::chrono::milliseconds> connect;
  // Time allowed for each write and each read of a reply; none waits for ever.
  std::optional<std::chrono::milliseconds> command;
};

// Connections the engine pools: connecting gives up after 10 s and a command after 30 s, so a
// silent server fails the call instead of freezing it.
inline constexpr Timeouts kPooledTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

class Connection {
 public:
  // Connects with `settings`, turns TCP keepalive on, and sends the handshake the settings ask for
  // (AUTH with the user name and password, SELECT of a database other than 0). Fails with
  // `CoreError::Redis` "Redis connection error: <reason> (server <host:port/db>)" (`connection_lost` set when the server
  // could not be reached; unset when it refused the handshake).
  static Result<Connection> open(const ConnectSettings& settings, const Timeouts& timeouts);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Sends one command and reads its reply. A server error reply is an error.
  Result<Reply> query(const Command& command);
  // Sends every command in one write and reads one reply per command, server error replies kept
  // as replies. Fails only when the connection fails (then it is broken).
  Result<std::vector<Reply>> exchange(const std::vector<Command>& commands);
  // Reads one more reply (pub/sub). A read that times out fails with `connection_lost` set.
  Result<Reply> read_reply();

  // Still connected, with no failure recorded by hiredis and not marked broken.
  bool is_open() const;
  // Whether a connection that sat idle (no reply outstanding) may be used, judged without a round
  // trip: it must be open, hold no buffered input, and its socket must have nothing to read. On an
  // idle connection anything readable is the server's doing: the end of the stream (it closed the
  // connection, or was restarted), a reset, or a message nobody asked for. Otherwise the connection
  // is marked broken.
  bool check_idle();
  bool broken() const { return broken_; }
  void mark_broken() { broken_ = true; }
  // A WATCH was sent and no EXEC, DISCARD or UNWATCH ended it yet.
  bool watching() const { return watching_; }
  // The socket, for waiting on readability (pub/sub).
  int fd() const { return ctx_->fd; }
  // Whether a complete reply is already buffered (pub/sub); takes it out when so.
  Result<std::optional<Reply>> take_buffered_reply();

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  explicit Connection(redisContext* ctx) : ctx_(ctx) {}
  // The connection's failure as an error; marks it broken.
  CoreError failure();
  void track_watch(const Command& command);

  std::unique_ptr<redisContext, ContextDeleter> ctx_;
  bool broken_ = false;
  bool watching_ = false;
};

}  // namespace korvel::redis
