// Attach addresses and the connection an attached executor reaches its scheduler over.
//
// An attach address is "unix:" and a socket path, "tcp://" or "tls://" and host:port, a plain
// host:port (tcp), or ":" and a port (127.0.0.1). A RelayStream is one connected socket; split, it
// gives a buffered reader, a writer and socket controls (time-outs, shutdown) that act on the
// connection itself, so the executor's threads can read, write, bound and cut it independently.
//
// Every failure here is an invalid-input text that callers show as it is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/relay/stream.h"

namespace korvel::relay {

struct AttachAddress {
  enum class Kind { Tcp, Tls, Unix } kind = Kind::Tcp;
  std::string target;  // host:port, or the socket path

  // "tcp://", "tls://" or "unix:" and the target.
  std::string display() const;
};

// The address, or one of the parse messages.
std::variant<AttachAddress, std::string> parse_attach_address(std::string_view text);

struct TlsOptions {
  std::optional<std::string> ca;    // PEM bundle of trust anchors
  std::optional<std::string> cert;  // PEM client certificate chain
  std::optional<std::string> key;   // PEM private key of the client
  bool set() const { return ca || cert || key; }
};

// Controls over a further duplicate of the socket; shared by every thread of a connection.
class SocketControls {
 public:
  explicit SocketControls(int fd) : fd_(fd) {}
  ~SocketControls();
  SocketControls(const SocketControls&) = delete;
  SocketControls& operator=(const SocketControls&) = delete;

  // None removes the time-out; a zero duration is refused. Empty on success, else the error text.
  std::string set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  std::string set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
  // Shuts the connection down in both directions; errors are ignored.
  void shutdown();

 private:
  int fd_;
};

struct RelayHalves {
  std::unique_ptr<BufferedReader> reader;
  std::unique_ptr<ByteSink> writer;
  std::shared_ptr<SocketControls> controls;
};

// The TLS connection state of a tls:// stream (core/relay/tls.cc) and the halves over it.
struct TlsState;
std::unique_ptr<ByteSource> tls_source(std::shared_ptr<TlsState> state, int fd);
std::unique_ptr<ByteSink> tls_sink(std::shared_ptr<TlsState> state, int fd);

class RelayStream {
 public:
  RelayStream(int fd, AttachAddress::Kind kind, std::shared_ptr<TlsState> tls = nullptr)
      : fd_(fd), kind_(kind), tls_(std::move(tls)) {}
  ~RelayStream();
  RelayStream(RelayStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)), kind_(o.kind_), tls_(std::move(o.tls_)) {}
  RelayStream& operator=(RelayStream&&) = delete;
  RelayStream(const RelayStream&) = delete;

  // Hands the socket over to the caller (the stream then closes nothing).
  int release() { return std::exchange(fd_, -1); }
  // "tcp:" and the peer's address, "unix:" and its path ("tcp:unknown", "unix:unnamed").
  std::string peer_label() const;
  // The halves, or the system's error; consumes the stream either way.
  std::variant<RelayHalves, std::string> split();

 private:
  int fd_;
  AttachAddress::Kind kind_;
  std::shared_ptr<TlsState> tls_;
};

// A connected TCP socket to host:port, each resolved address tried with the full time-out.
std::variant<int, std::string> connect_tcp(const std::string& host_port, std::chrono::milliseconds timeout);

// Dials the address. TLS options are refused for unix and tcp addresses.
std::variant<RelayStream, std::string> dial(const AttachAddress& address, std::chrono::milliseconds timeout,
                                            const TlsOptions& tls);

}  // namespace korvel::relay
