/*
 * Performs the client side of the handshake that turns a fresh relay stream into an ExecutorLink.
 * It splits the stream, sets time limits, sends the hello, checks the reply and its protocol
 * version, and only then fills in what the scheduler reported. Each failure returns early with a
 * kind telling transport trouble, protocol trouble and refusal apart.
 */
#include <fmt/format.h>

#include "core/log/log.h"
#include "core/records/uuid.h"
#include "core/relay/frame.h"
#include "core/relay/limits.h"
#include "core/worker/executor/executor.h"

namespace korvel::worker::executor {

ExecutorSettings default_settings(std::string sdk, std::string version) {
  ExecutorSettings s;
  // Built before sdk is moved from on the next line.
  s.executor_id = sdk + "-executor-" + records::new_uuid_v7();
  s.sdk = std::move(sdk);
  s.version = std::move(version);
  return s;
}

relay::Hello hello_of(const ExecutorSettings& settings) {
  relay::Hello hello;
  hello.executor_id = settings.executor_id;
  hello.sdk = settings.sdk;
  hello.version = settings.version;
  hello.tasks = settings.tasks;
  hello.slots = settings.slots;
  hello.protocol_version = relay::kProtocolVersion;
  hello.capabilities = settings.capabilities;
  // Added only when missing, so settings that already list the lease capability do not send it
  // twice.
  if (!relay::has_capability(hello.capabilities, relay::kCapLease)) hello.capabilities.emplace_back(relay::kCapLease);
  hello.token = settings.token;
  return hello;
}

std::variant<ExecutorLink, AttachError> attach(relay::RelayStream stream, ExecutorSettings settings) {
  using Kind = AttachError::Kind;
  ExecutorLink link;
  link.peer = stream.peer_label();
  auto halves = stream.split();
  if (auto* error = std::get_if<std::string>(&halves)) return AttachError{Kind::Transport, "attach transport failed: " + *error};
  relay::RelayHalves& h = std::get<relay::RelayHalves>(halves);
  link.controls = h.controls;
  // Both calls run while the list is built, before either result is looked at; an empty string
  // means success. The read limit set here bounds the wait for the hello_ack.
  for (const std::string& error : {h.controls->set_write_timeout(settings.write_timeout),
                                   h.controls->set_read_timeout(settings.handshake_read_timeout)}) {
    if (!error.empty()) return AttachError{Kind::Transport, "attach transport failed: " + error};
  }
  link.writer = std::make_unique<relay::BufferedWriter>(std::move(h.writer), relay::kStreamBufferBytes);
  link.reader = std::move(h.reader);
  if (auto st = relay::write_executor_message(*link.writer, hello_of(settings), {})) {
    return AttachError{Kind::Protocol, st->to_string()};
  }
  auto reply = relay::read_handshake_reply(*link.reader);
  if (!reply.ok()) {
    // A scheduler that closes without replying is reported as a refusal; every other read error
    // counts as a protocol error.
    if (reply.error().kind == relay::ProtocolErrorKind::PeerClosed) return AttachError{Kind::Refused, std::string(AttachError::kRefused)};
    return AttachError{Kind::Protocol, reply.error().to_string()};
  }
  auto* ack = std::get_if<relay::HelloAck>(&reply.value().message);
  if (!ack) return AttachError{Kind::Protocol, relay::ProtocolError::unexpected_frame("hello_ack").to_string()};
  if (ack->protocol_version != relay::kProtocolVersion) {
    return AttachError{Kind::Protocol,
                       relay::ProtocolError::version_mismatch(relay::kProtocolVersion, ack->protocol_version).to_string()};
  }
  // Lifts the handshake's read limit, which would otherwise go on applying to reads during the
  // session, when the scheduler may have nothing to send for a long time.
  if (std::string error = h.controls->set_read_timeout(std::nullopt); !error.empty()) {
    return AttachError{Kind::Transport, "attach transport failed: " + error};
  }
  link.scheduler_id = ack->scheduler_id;
  link.scheduler_capabilities = ack->capabilities;
  KORVEL_LOG_INFO(kTarget, "[korvel] executor {} attached to scheduler {} at {} with {} slot(s)", settings.executor_id,
                  link.scheduler_id, link.peer, settings.slots);
  // LinkState tests the same capability and discards progress and log lines without it, so this is
  // the one notice an operator gets.
  if (!relay::has_capability(link.scheduler_capabilities, relay::kCapSideChannel)) {
    KORVEL_LOG_INFO(kTarget,
                    "[korvel] scheduler {} advertises no side-channel; progress and task logs from tasks on executor {} "
                    "will be dropped",
                    link.scheduler_id, settings.executor_id);
  }
  // Moved last because the log lines above still read settings.
  link.settings = std::move(settings);
  return link;
}

}  // namespace korvel::worker::executor
