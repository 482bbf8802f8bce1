/*
 * Turns relay messages into a header line plus trailing bytes, and back. Writing encodes the whole
 * header first, so one that cannot fit is refused before a byte reaches the stream; reading
 * decodes the header line, then reads as many bytes as the decoded message declares. A long text
 * moved out of the header travels after the kind's own bytes and is put back before the caller
 * sees the message. The stream position carries over between calls, so after a failure in
 * mid-frame the next read would not start at a header.
 */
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

// The message is copied only when its long text has to move out of the header.
template <class Msg>
Framed<EncodedFrame> encode(const Msg& message) {
  EncodedFrame frame;
  // Taken from the caller's message and not from the copy changed below, because write_encoded
  // compares it with the kind's own bytes, without the moved text.
  frame.own_length = declared_length(message);
  frame.header = encode_header(message);
  // The limit counts the newline added at the end, hence >=: with a limit of 65536, a header of
  // 65535 bytes still fits and one of 65536 does not.
  if (frame.header.size() >= kMaxHeaderBytes) {
    Msg moved = message;
    std::optional<std::string> text = give_long_text(moved);
    if (!text) return ProtocolError::header_too_long();
    frame.long_text = std::move(*text);
    frame.header = encode_header(moved);
    if (frame.header.size() >= kMaxHeaderBytes) return ProtocolError::header_too_long();
  }
  frame.header += '\n';
  return frame;
}

template <class Msg>
FrameStatus write_frame(BufferedWriter& writer, const Msg& message, std::string_view trailing) {
  auto frame = encode(message);
  if (!frame.ok()) return frame.error();
  return write_encoded(writer, frame.value(), trailing);
}

// The trailing bytes and the long text they end with, if the header moved one there.
template <class Msg>
FrameStatus read_body(BufferedReader& reader, Frame<Msg>& frame) {
  // A FrameStatus holds a value only on failure, so a true test means an error to pass on. The
  // text can be split off only once the whole trailing section is in memory, since it sits at the
  // end.
  if (FrameStatus st = read_trailing(reader, declared_length(frame.message), frame.trailing)) return st;
  return take_long_text(frame.message, frame.trailing);
}

// The rest of a frame whose header line `decode` reads.
template <class Msg, class Decode>
Framed<Frame<Msg>> read_rest(BufferedReader& reader, std::string_view line, Decode decode) {
  auto message = decode(line);
  // The trailing bytes stay unread here, since without a decoded message their length is not
  // known.
  if (!message.ok()) return message.error();
  Frame<Msg> frame{std::move(message).value(), {}};
  if (FrameStatus st = read_body(reader, frame)) return *st;
  return frame;
}

// One whole frame whose header `decode` reads.
template <class Msg, class Decode>
Framed<Frame<Msg>> read_whole(BufferedReader& reader, Decode decode) {
  auto line = read_header_line(reader);
  if (!line.ok()) return line.error();
  return read_rest<Msg>(reader, line.value(), decode);
}

}  // namespace

Framed<std::string> read_header_line(BufferedReader& reader) {
  std::string line;
  std::string error;
  if (!reader.read_line(line, kMaxHeaderBytes, error)) return ProtocolError::io(error);
  // A line without its newline means the read ended early, and its size tells why: nothing read is
  // a close between frames, a full-length line is over the limit, and anything in between is a
  // stream cut inside the header.
  if (!line.empty() && line.back() == '\n') return line;
  if (line.empty()) return ProtocolError::peer_closed();
  if (line.size() >= kMaxHeaderBytes) return ProtocolError::header_too_long();
  return ProtocolError::io("peer closed mid-header");
}

Framed<Frame<ExecutorMessage>> read_frame(BufferedReader& reader) {
  return read_whole<ExecutorMessage>(reader, decode_executor_header);
}

Framed<Frame<ExecutorMessage>> read_frame_after(BufferedReader& reader, std::string_view line) {
  return read_rest<ExecutorMessage>(reader, line, decode_executor_header);
}

Framed<SchedulerRead> read_scheduler_message(BufferedReader& reader) {
  auto line = read_header_line(reader);
  if (!line.ok()) return line.error();
  auto message = decode_scheduler_header(line.value());
  if (message.ok()) {
    Frame<SchedulerMessage> frame{std::move(message).value(), {}};
    if (FrameStatus st = read_body(reader, frame)) return *st;
    return SchedulerRead(std::move(frame));
  }
  // A header that failed the full decode may still be of a kind this side does not know, so its
  // type and trailing length are read on their own.
  auto preamble = decode_preamble(line.value());
  if (!preamble.ok()) return message.error();
  // A known kind that failed to decode is an error and must not be skipped. A new scheduler kind
  // has to be added here as well, or a broken frame of it would come back as an UnknownFrame.
  static constexpr std::string_view kKnown[] = {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"};
  for (std::string_view known : kKnown) {
    if (preamble.value().type == known) return message.error();
  }
  const uint64_t n = preamble.value().trailing_length;
  if (n > kMaxPayloadBytes) return ProtocolError::payload_too_large(n);
  std::string error;
  // Consuming the declared bytes leaves the stream at the next header line, so the caller can go
  // on reading.
  if (!reader.skip(n, error)) return ProtocolError::io(error);
  return SchedulerRead(UnknownFrame{std::move(preamble).value().type});
}

Framed<Frame<SchedulerMessage>> read_handshake_reply(BufferedReader& reader) {
  return read_whole<SchedulerMessage>(reader, decode_scheduler_header);
}

Framed<EncodedFrame> encode_frame(const ExecutorMessage& message) { return encode(message); }
Framed<EncodedFrame> encode_frame(const SchedulerMessage& message) { return encode(message); }

FrameStatus write_encoded(BufferedWriter& writer, const EncodedFrame& frame, std::string_view trailing) {
  // If 10 bytes were declared and 8 supplied, the peer would take the first 2 bytes of whatever
  // follows as payload and lose its place in the stream.
  if (frame.own_length != trailing.size()) return ProtocolError::payload_mismatch(frame.own_length, trailing.size());
  std::string error;
  // The long text goes last because the reader takes it from the end of the trailing section. The
  // chain stops at the first failure, when part of the frame may already have been sent.
  if (!writer.write(frame.header.data(), frame.header.size(), error) ||
      !writer.write(trailing.data(), trailing.size(), error) ||
      !writer.write(frame.long_text.data(), frame.long_text.size(), error) || !writer.flush(error)) {
    return ProtocolError::io(error);
  }
  return std::nullopt;
}

FrameStatus write_executor_message(BufferedWriter& writer, const ExecutorMessage& message, std::string_view trailing) {
  return write_frame(writer, message, trailing);
}

FrameStatus write_scheduler_message(BufferedWriter& writer, const SchedulerMessage& message,
                                    std::string_view trailing) {
  return write_frame(writer, message, trailing);
}

}  // namespace korvel::relay
