// Pipelines: commands sent in one write, their replies read in order; one round trip whatever the
// length. A plain pipeline runs every command even when an earlier one fails; an atomic one is
// wrapped in MULTI and EXEC and runs alone on the server, or not at all when a WATCHed key changed.
#pragma once

#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/command.h"
#include "core/redis/connection.h"
#include "core/redis/reply.h"

namespace korvel::redis {

// What a pipeline got back. `replies` has one view per command in order (ignored ones included),
// server error replies kept; `applied` is false only when an atomic pipeline's EXEC answered nil.
struct PipelineReplies {
  std::vector<Reply> owned;
  std::vector<ReplyView> replies;
  bool applied = true;

  // Positions (from 0) of the commands the server refused.
  std::vector<size_t> failed_positions() const;
};

class Pipeline {
 public:
  explicit Pipeline(bool atomic = false) : atomic_(atomic) {}

  // Appends a command; `ignore_reply` drops its reply from `run`'s result.
  Pipeline& add(Command command, bool ignore_reply = false);
  size_t size() const { return commands_.size(); }
  bool empty() const { return commands_.empty(); }
  const Command& command(size_t i) const { return commands_[i]; }

  // Sends the pipeline and returns every reply, refused commands included. Fails only when the
  // connection fails, or when the server refuses MULTI or EXEC (EXECABORT) of an atomic pipeline.
  Result<PipelineReplies> send(Connection& conn) const;

  // Sends the pipeline and returns the replies not marked ignored, in order. Any refused command
  // fails the call with `CoreError::Redis` naming the positions of the failed commands and the
  // first refusal; commands the server ran stay applied. An atomic pipeline that was not applied
  // returns `applied` false and no replies.
  Result<PipelineReplies> run(Connection& conn) const;

 private:
  bool atomic_;
  std::vector<Command> commands_;
  std::vector<bool> ignored_;
};

}  // namespace korvel::redis
