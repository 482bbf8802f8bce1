#include "core/relay/frame.h"

#include "core/relay/limits.h"

namespace korvel::relay {

namespace {

// The trailing bytes of a frame that declared `n`.
FrameStatus read_trailing(BufferedReader& reader, uint64_t n, Bytes& out) {
  if (n > kMaxPayloadBytes) return ProtocolError::payload_too_large(n);
  if (n == 0) return std::nullopt;
  std::string error;
  if (!reader.read_exact(out, static_cast<size_t>(n), error)) return ProtocolError::io(error);
  return std::nullopt;
}

template <class Msg>
FrameStatus write_frame(BufferedWriter& writer, const Msg& message, std::string_view trailing) {
  const uint64_t declared = declared_length(message);
  if (declared != trailing.size()) return ProtocolError::payload_mismatch(declared, trailing.size());
  std::string header = encode_header(message);
  header += '\n';
  std::string error;
  if (!writer.write(header.data(), header.size(), error) || !writer.write(trailing.data(), trailing.size(), error) ||
      !writer.flush(error)) {
    return ProtocolError::io(error);
  }
  return std::nullopt;
}

// One whole frame whose header `decode` reads.
template <class Msg, class Decode>
Framed<Frame<Msg>> read_whole(BufferedReader& reader, Decode decode) {
  auto line = read_header_line(reader);
  if (!line.ok()) return line.error();
  auto message = decode(line.value());
  if (!message.ok()) return message.error();
  Frame<Msg> frame{std::move(message).value(), {}};
  if (FrameStatus st = read_trailing(reader, declared_length(frame.message), frame.trailing)) return *st;
  return frame;
}

}  // namespace

Framed<std::string> read_header_line(BufferedReader& reader) {
  std::string line;
  std::string error;
  if (!reader.read_line(line, kMaxHeaderBytes, error)) return ProtocolError::io(error);
  if (!line.empty() && line.back() == '\n') return line;
  if (line.empty()) return ProtocolError::peer_closed();
  if (line.size() >= kMaxHeaderBytes) return ProtocolError::header_too_long();
  return ProtocolError::io("peer closed mid-header");
}

Framed<Frame<ExecutorMessage>> read_frame(BufferedReader& reader) {
  return read_whole<ExecutorMessage>(reader, decode_executor_header);
}

Framed<SchedulerRead> read_scheduler_message(BufferedReader& reader) {
  auto line = read_header_line(reader);
  if (!line.ok()) return line.error();
  auto message = decode_scheduler_header(line.value());
  if (message.ok()) {
    Frame<SchedulerMessage> frame{std::move(message).value(), {}};
    if (FrameStatus st = read_trailing(reader, declared_length(frame.message), frame.trailing)) return *st;
    return SchedulerRead(std::move(frame));
  }
  auto preamble = decode_preamble(line.value());
  if (!preamble.ok()) return message.error();
  static constexpr std::string_view kKnown[] = {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"};
  for (std::string_view known : kKnown) {
    if (preamble.value().type == known) return message.error();
  }
  const uint64_t n = preamble.value().trailing_length;
  if (n > kMaxPayloadBytes) return ProtocolError::payload_too_large(n);
  std::string error;
  if (!reader.skip(n, error)) return ProtocolError::io(error);
  return SchedulerRead(UnknownFrame{std::move(preamble).value().type});
}

Framed<Frame<SchedulerMessage>> read_handshake_reply(BufferedReader& reader) {
  return read_whole<SchedulerMessage>(reader, decode_scheduler_header);
}

FrameStatus write_executor_message(BufferedWriter& writer, const ExecutorMessage& message, std::string_view trailing) {
  return write_frame(writer, message, trailing);
}

FrameStatus write_scheduler_message(BufferedWriter& writer, const SchedulerMessage& message,
                                    std::string_view trailing) {
  return write_frame(writer, message, trailing);
}

}  // namespace korvel::relay
