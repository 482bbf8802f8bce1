// Byte streams under the relay's frames: a source and a sink of raw bytes (a pipe, a socket, a TLS
// session), and the buffered reader and writer every connection reads and writes frames through.
//
// Thread-safety: one reader at a time per BufferedReader and one writer at a time per
// BufferedWriter (connections guard their writer with a mutex of their own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::relay {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes: the count read, 0 at the end of the stream, or -1 with `error` set.
  virtual long read_some(char* buf, size_t n, std::string& error) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all `n` bytes, or fails with `error` set (part may have been written).
  virtual bool write_all(const char* buf, size_t n, std::string& error) = 0;
  // Hands what the sink itself buffers to the transport.
  virtual bool flush(std::string& error) { (void)error; return true; }
};

// A file descriptor (pipe end or socket) read with read(2). Owns the descriptor when `owned`.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  long read_some(char* buf, size_t n, std::string& error) override;
  // Reads wait at most until `deadline` (then fail with "timed out"); none means no limit.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A file descriptor written with write(2) (send(2) without SIGPIPE for sockets).
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  bool write_all(const char* buf, size_t n, std::string& error) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

class BufferedReader {
 public:
  explicit BufferedReader(std::unique_ptr<ByteSource> source, size_t capacity = 8192);

  // Appends bytes up to and including the first "\n", reading at most `limit` bytes in all.
  // Returns false only on a source error (`error` set); check the last byte for the "\n".
  bool read_line(std::string& out, size_t limit, std::string& error);
  // Fills `out` with exactly `n` bytes; false on a short stream ("peer closed mid-payload") or an error.
  bool read_exact(std::vector<uint8_t>& out, size_t n, std::string& error);
  // Reads and drops exactly `n` bytes.
  bool skip(uint64_t n, std::string& error);

  ByteSource& source() { return *source_; }

 private:
  // Hands exactly `n` bytes to `take`, chunk by chunk.
  bool consume(uint64_t n, const std::function<void(const char*, size_t)>& take, std::string& error);
  // Refills an empty buffer: the count read, 0 at the end, -1 on error.
  long fill(std::string& error);

  std::unique_ptr<ByteSource> source_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(std::unique_ptr<ByteSink> sink, size_t capacity = 8192);

  bool write(const char* data, size_t n, std::string& error);
  // Writes out the buffer, then flushes the sink.
  bool flush(std::string& error);

  ByteSink& sink() { return *sink_; }

 private:
  std::unique_ptr<ByteSink> sink_;
  std::vector<char> buf_;
  size_t used_ = 0;
};

}  // namespace korvel::relay
