// The server's refusal of a command that met a key holding another type of value ("WRONGTYPE
// Operation against a key holding the wrong kind of value") names nothing: these errors add the
// key, and what the command works on, so a record or index damaged by another tool can be found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/command.h"
#include "core/redis/connection.h"
#include "core/redis/pipeline.h"

namespace korvel::redis {

// Whether a server error reply is a WRONGTYPE refusal.
bool is_wrong_type(std::string_view error_text);

// The error of `command`'s server error reply `error_text` (`server_error`), a WRONGTYPE refusal of
// a command on one key followed by that key and the type the command works on:
// "WRONGTYPE Operation against a key holding the wrong kind of value (key "korvel:topic:t",
// expected a stream)".
CoreError command_error(const Command& command, std::string_view error_text);

// `all.refusal()` of `pipeline`'s replies, a WRONGTYPE first refusal of a command on one key named
// as in `command_error`.
std::optional<CoreError> named_refusal(const PipelineReplies& all, const Pipeline& pipeline);

// The error of a script's server error reply: a WRONGTYPE refusal is followed by the script's keys
// that hold a value, each with its type, asked of the server on `conn` after the refusal:
// "... (script keys: "korvel:wf:run:r1" holds a text)".
CoreError script_error(Connection& conn, const std::vector<std::string>& keys, std::string_view error_text);

}  // namespace korvel::redis
