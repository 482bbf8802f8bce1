// Reading and writing whole relay frames over a buffered stream.
//
// A frame is a header line (at most 65536 bytes with its "\n") and then exactly the trailing bytes
// its length field declares (at most 67108864). The readers refuse an oversized header line or
// declaration before they read or reserve anything after the header. The writers move a long text
// field to the trailing section when the header would not fit (messages.h), refuse a header that
// does not fit even so (HeaderTooLong, nothing written), check that the bytes supplied match the
// declaration, and flush once per frame.
//
// No function here takes a lock: callers hold the connection's writer mutex around a write and are
// the connection's one reader.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/records/bytes.h"
#include "core/relay/messages.h"
#include "core/relay/protocol_error.h"
#include "core/relay/stream.h"

namespace korvel::relay {

// One header line with its "\n". PeerClosed when the stream ends before its first byte.
Framed<std::string> read_header_line(BufferedReader& reader);

template <class Msg>
struct Frame {
  Msg message;
  Bytes trailing;
};

// One executor frame (the prefork parent reading a child). Unknown kinds are MalformedHeader.
Framed<Frame<ExecutorMessage>> read_frame(BufferedReader& reader);
// The same for a frame whose header line `line` (`read_header_line`) was read already.
Framed<Frame<ExecutorMessage>> read_frame_after(BufferedReader& reader, std::string_view line);

// A scheduler frame of a kind this side does not know, skipped with its declared bytes.
struct UnknownFrame {
  std::string type;
};
using SchedulerRead = std::variant<Frame<SchedulerMessage>, UnknownFrame>;

// One scheduler frame on an attached executor's connection; unknown kinds are skipped.
Framed<SchedulerRead> read_scheduler_message(BufferedReader& reader);
// The first frame of an attach: any decoding failure is MalformedHeader.
Framed<Frame<SchedulerMessage>> read_handshake_reply(BufferedReader& reader);

// A frame ready to be written: its header line with the "\n", the long text moved out of the
// header (empty when none was) and the trailing length the kind declares for its own bytes.
struct EncodedFrame {
  std::string header;
  std::string long_text;
  uint64_t own_length = 0;
};
// HeaderTooLong when the header does not fit even without its long text.
Framed<EncodedFrame> encode_frame(const ExecutorMessage& message);
Framed<EncodedFrame> encode_frame(const SchedulerMessage& message);
// Writes the frame with `trailing` as the kind's own bytes (PayloadMismatch when their length is
// not the declared one, nothing written).
FrameStatus write_encoded(BufferedWriter& writer, const EncodedFrame& frame, std::string_view trailing);

FrameStatus write_executor_message(BufferedWriter& writer, const ExecutorMessage& message, std::string_view trailing);
FrameStatus write_scheduler_message(BufferedWriter& writer, const SchedulerMessage& message, std::string_view trailing);

inline std::string_view as_chars(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace korvel::relay
