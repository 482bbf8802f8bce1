/*
 * Parses attach addresses, dials them and splits the connected socket into parts that separate
 * threads can use. Text goes through parse_attach_address to an AttachAddress, which dial turns
 * into a RelayStream: unix sockets are connected in place, tcp goes through connect_tcp and tls
 * through dial_tls. split then duplicates the descriptor, so the reader, the writer and the
 * controls each own and close one, while all three act on the same connection.
 */
#include "core/relay/relay_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/relay/limits.h"
#include "core/relay/tls.h"

namespace korvel::relay {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Tests whether a whitespace character starts at byte i of UTF-8 text and stores its length in
// bytes; len is left alone when the answer is false.
bool is_unicode_space(std::string_view s, size_t i, size_t* len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    *len = 1;
    return true;
  }
  // U+0085, U+00A0 and the spaces of U+1680, U+2000..U+200A, U+2028/9, U+202F, U+205F, U+3000.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                               "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                               "\u3000"};
  for (std::string_view w : kWide) {
    // substr stops at the end of the text, so a sequence cut short there compares unequal.
    if (s.substr(i, w.size()) == w) {
      *len = w.size();
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, &len)) s.remove_prefix(len);
  for (bool again = true; again && !s.empty();) {
    again = false;
    // A space at the end is found by trying each start 1 to 3 bytes back, 3 being the longest
    // encoding in the list. It must also reach the end: in "a b", two bytes back there is a space
    // of length 1, which does not count.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (is_unicode_space(s, s.size() - back, &len) && len == back) {
        s.remove_suffix(back);
        again = true;
        break;
      }
    }
  }
  return s;
}

// Shared by both directions, with option choosing read or write. Without a time-out tv stays zero,
// which the socket takes as no limit; an explicit zero would mean the same, so it is refused.
std::string timeout_error(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout && timeout->count() == 0) return "a zero time-out is not allowed";
  timeval tv{};
  if (timeout) {
    // 1500 ms becomes 1 s and 500000 us, as tv_usec must stay below one million.
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return errno_text(errno);
  return {};
}

std::string format_peer(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  // The brackets keep the colons of the address apart from the one before the port, as in
  // [::1]:7000.
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// Connects `fd` within `timeout`; 0 or the errno.
int connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  // Non-blocking mode makes connect return at once, so that poll can bound the wait. The old flags
  // go back on every outcome, because later reads and writes treat "would block" as an error.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, addr, len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(timeout.count(), INT32_MAX)));
      if (r == 0) {
        err = ETIMEDOUT;
      } else if (r < 0) {
        err = errno;
      } else {
        // Writable only means that the attempt is over; SO_ERROR tells how it ended, with 0 for
        // connected.
        socklen_t l = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

std::string AttachAddress::display() const {
  switch (kind) {
    case Kind::Tcp:
      return "tcp://" + target;
    case Kind::Tls:
      return "tls://" + target;
    case Kind::Unix:
      return "unix:" + target;
  }
  return target;
}

std::variant<AttachAddress, std::string> parse_attach_address(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::string("an attach address must not be empty");
  // Tested before the schemes, and the path is kept as written, so it may hold colons.
  if (trimmed.substr(0, 5) == "unix:") {
    if (trimmed.size() == 5) return std::string("a unix attach address needs a socket path, e.g. unix:/run/korvel.sock");
    return AttachAddress{AttachAddress::Kind::Unix, std::string(trimmed.substr(5))};
  }
  AttachAddress address;
  std::string_view rest = trimmed;
  if (rest.substr(0, 6) == "tls://") {
    address.kind = AttachAddress::Kind::Tls;
    rest.remove_prefix(6);
  } else if (rest.substr(0, 6) == "tcp://") {
    rest.remove_prefix(6);
  }
  address.target = (!rest.empty() && rest[0] == ':') ? "127.0.0.1" + std::string(rest) : std::string(rest);
  // Only the presence of a colon is checked here; whether host and port are usable shows when the
  // address is dialled.
  if (address.target.find(':') == std::string::npos) {
    return fmt::format("'{}' has no port \u2014 an attach address looks like host:port or unix:/run/korvel.sock", trimmed);
  }
  return address;
}

SocketControls::~SocketControls() {
  if (fd_ >= 0) ::close(fd_);
}

// The option belongs to the socket, not to this descriptor, so it also bounds reads made through
// the reader's duplicate.
std::string SocketControls::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return timeout_error(fd_, SO_RCVTIMEO, timeout);
}

std::string SocketControls::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return timeout_error(fd_, SO_SNDTIMEO, timeout);
}

// Unlike close, this ends the connection for every duplicate, so a thread blocked in a read on
// another one wakes up.
void SocketControls::shutdown() { (void)::shutdown(fd_, SHUT_RDWR); }

RelayStream::~RelayStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RelayStream::peer_label() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const bool ok = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  if (kind_ == AttachAddress::Kind::Unix) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // An unnamed peer gives a length that stops before sun_path, and an abstract name starts with
    // a NUL; both are labelled unnamed.
    if (!ok || len <= offsetof(sockaddr_un, sun_path) || un->sun_path[0] == '\0') return "unix:unnamed";
    return std::string("unix:") + un->sun_path;
  }
  const char* prefix = kind_ == AttachAddress::Kind::Tls ? "tls:" : "tcp:";
  if (!ok || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) return std::string(prefix) + "unknown";
  return prefix + format_peer(ss);
}

std::variant<RelayHalves, std::string> RelayStream::split() {
  // The stream gives up the descriptor first, so its destructor closes nothing and each path below
  // must close fd or hand it over.
  const int fd = std::exchange(fd_, -1);
  const int read_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The second duplicate is not tried once the first has failed, so errno below still belongs to
  // the call that failed.
  const int control_fd = read_fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0 || control_fd < 0) {
    const std::string error = errno_text(errno);
    if (read_fd >= 0) ::close(read_fd);
    ::close(fd);
    return error;
  }
  RelayHalves halves;
  if (tls_) {
    // The reader takes a shared reference before the writer takes over the stream's own, so both
    // halves drive one TLS session.
    halves.reader = std::make_unique<BufferedReader>(tls_source(tls_, read_fd), kStreamBufferBytes);
    halves.writer = tls_sink(std::move(tls_), fd);
  } else {
    halves.reader = std::make_unique<BufferedReader>(std::make_unique<FdSource>(read_fd, true), kStreamBufferBytes);
    halves.writer = std::make_unique<FdSink>(fd, true);
  }
  halves.controls = std::make_shared<SocketControls>(control_fd);
  return halves;
}

std::variant<int, std::string> connect_tcp(const std::string& host_port, std::chrono::milliseconds timeout) {
  // The last colon splits host from port: "[::1]:7000" gives "[::1]" and "7000", and the brackets
  // are then removed for the lookup.
  const size_t colon = host_port.rfind(':');
  std::string host = colon == std::string::npos ? host_port : host_port.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names such as "http" are refused.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host or port skips the lookup and takes the same error return, with a text of its
  // own.
  const int rc = (host.empty() || port.empty()) ? EAI_NONAME : ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return fmt::format("'{}' is not a valid host:port: {}", host_port,
                       host.empty() || port.empty() ? "expected host:port" : ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  if (!found) return fmt::format("'{}' resolved to no address", host_port);
  // The first address that connects wins, and if none does, the error of the last one is returned.
  // Three addresses with a 5 s time-out can take 15 s.
  std::string last;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    const int err = connect_within(fd, a->ai_addr, a->ai_addrlen, timeout);
    if (err == 0) return fd;
    last = errno_text(err);
    ::close(fd);
  }
  return last;
}

std::variant<RelayStream, std::string> dial(const AttachAddress& address, std::chrono::milliseconds timeout,
                                            const TlsOptions& tls) {
  switch (address.kind) {
    case AttachAddress::Kind::Unix: {
      if (tls.set()) {
        return fmt::format("TLS options are set, but unix:{} is a local socket that TLS does not apply to",
                           address.target);
      }
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      // The path must be shorter than sun_path, so that the zeroed struct still supplies the
      // closing NUL.
      if (address.target.size() >= sizeof un.sun_path) return errno_text(ENAMETOOLONG);
      std::memcpy(un.sun_path, address.target.data(), address.target.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return errno_text(errno);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        const std::string error = errno_text(errno);
        ::close(fd);
        return error;
      }
      return RelayStream(fd, AttachAddress::Kind::Unix);
    }
    case AttachAddress::Kind::Tcp: {
      // Refused rather than ignored, since the caller would otherwise get an unencrypted
      // connection despite the TLS options.
      if (tls.set()) {
        return fmt::format("TLS options are set, but 'tcp://{}' is a plaintext address \u2014 dial tls://{} instead",
                           address.target, address.target);
      }
      auto connected = connect_tcp(address.target, timeout);
      if (auto* error = std::get_if<std::string>(&connected)) return *error;
      const int fd = std::get<int>(connected);
      const int one = 1;
      // Turns off Nagle's algorithm, so small frames are not held back to be joined with later
      // ones.
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const std::string error = errno_text(errno);
        ::close(fd);
        return error;
      }
      return RelayStream(fd, AttachAddress::Kind::Tcp);
    }
    case AttachAddress::Kind::Tls:
      break;
  }
  return dial_tls(address.target, timeout, tls);
}

}  // namespace korvel::relay
