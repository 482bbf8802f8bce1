/*
 * Moves raw bytes between file descriptors and the buffers that frames pass through.
 * BufferedReader asks its ByteSource for more only when the range from pos_ to end_ is used up, so
 * line, exact and skipping reads can follow each other without losing bytes. BufferedWriter
 * collects small writes and passes them on when the next one does not fit, so the end of a message
 * may leave only at flush.
 */
#include "core/relay/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::relay {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

FdSource::~FdSource() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

long FdSource::read_some(char* buf, size_t n, std::string& error) {
  for (;;) {
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                              std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so under 1 ms already counts as timed out.
      if (left.count() <= 0) {
        error = "timed out";
        return -1;
      }
      pollfd p{fd_, POLLIN, 0};
      // Each wait lasts at most 1000 ms before the deadline is looked at again: 2500 ms left takes
      // waits of about 1000, 1000 and 500.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno != EINTR) {
        error = errno_text(errno);
        return -1;
      }
      if (r <= 0) continue;
    }
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    error = errno_text(errno);
    return -1;
  }
}

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool FdSink::write_all(const char* buf, size_t n, std::string& error) {
  struct stat st {};
  // send works only on sockets, so pipes get write. With MSG_NOSIGNAL a closed peer shows up as an
  // EPIPE error instead of a signal that could end the process.
  const bool socket = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  while (n > 0) {
    const ssize_t put = socket ? ::send(fd_, buf, n, MSG_NOSIGNAL) : ::write(fd_, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// A capacity of 0 becomes 1, since a read into an empty buffer would return 0 and look like the
// end of the stream.
BufferedReader::BufferedReader(std::unique_ptr<ByteSource> source, size_t capacity)
    : source_(std::move(source)), buf_(capacity == 0 ? 1 : capacity) {}

long BufferedReader::fill(std::string& error) {
  // Cleared before the read, so that an error or the end of the stream leaves an empty buffer
  // instead of old bytes.
  pos_ = 0;
  end_ = 0;
  const long got = source_->read_some(buf_.data(), buf_.size(), error);
  if (got > 0) end_ = static_cast<size_t>(got);
  return got;
}

bool BufferedReader::read_line(std::string& out, size_t limit, std::string& error) {
  size_t taken = 0;
  while (taken < limit) {
    if (pos_ == end_) {
      const long got = fill(error);
      if (got < 0) return false;
      if (got == 0) return true;
    }
    // With a limit of 5, "abcdefgh\n" gives "abcde", and the rest stays buffered for the next
    // read.
    const size_t room = std::min(end_ - pos_, limit - taken);
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', room);
    const size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : room;
    out.append(start, n);
    pos_ += n;
    taken += n;
    if (nl) return true;
  }
  return true;
}

bool BufferedReader::consume(uint64_t n, const std::function<void(const char*, size_t)>& take, std::string& error) {
  while (n > 0) {
    if (pos_ == end_) {
      const long got = fill(error);
      if (got < 0) return false;
      if (got == 0) {
        error = "peer closed mid-payload";
        return false;
      }
    }
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end_ - pos_, n));
    take(buf_.data() + pos_, chunk);
    pos_ += chunk;
    n -= chunk;
  }
  return true;
}

bool BufferedReader::read_exact(std::vector<uint8_t>& out, size_t n, std::string& error) {
  out.clear();
  out.reserve(n);
  // After a failure, out holds the bytes that did arrive.
  return consume(n, [&](const char* p, size_t k) { out.insert(out.end(), p, p + k); }, error);
}

bool BufferedReader::skip(uint64_t n, std::string& error) {
  return consume(n, [](const char*, size_t) {}, error);
}

BufferedWriter::BufferedWriter(std::unique_ptr<ByteSink> sink, size_t capacity)
    : sink_(std::move(sink)), buf_(capacity == 0 ? 1 : capacity) {}

bool BufferedWriter::write(const char* data, size_t n, std::string& error) {
  if (n == 0) return true;  // an empty payload may come as a null pointer
  // With 8192 bytes of room and 8000 held, a write of 500 sends the 8000 and buffers the 500,
  // while one of 9000 sends the 8000 and then goes straight to the sink. Held bytes go first to
  // keep the order.
  if (used_ + n > buf_.size()) {
    if (used_ > 0) {
      if (!sink_->write_all(buf_.data(), used_, error)) {
        // Part of the buffer may already be out, so it is dropped rather than sent twice; flush
        // clears used_ early for the same reason.
        used_ = 0;
        return false;
      }
      used_ = 0;
    }
    if (n >= buf_.size()) return sink_->write_all(data, n, error);
  }
  std::memcpy(buf_.data() + used_, data, n);
  used_ += n;
  return true;
}

bool BufferedWriter::flush(std::string& error) {
  if (used_ > 0) {
    const size_t n = used_;
    used_ = 0;
    if (!sink_->write_all(buf_.data(), n, error)) return false;
  }
  return sink_->flush(error);
}

}  // namespace korvel::relay
