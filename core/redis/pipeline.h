// Pipelines: commands sent in one write, their replies read in order; one round trip whatever the
// length. A plain pipeline runs every command even when an earlier one fails; an atomic one is
// wrapped in MULTI and EXEC and runs alone on the server, or not at all when a WATCHed key changed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/command.h"
#include "core/redis/connection.h"
#include "core/redis/reply.h"
#include "core/redis/script.h"

namespace korvel::redis {

// What a pipeline got back. `replies` has one view per command in order (ignored ones included),
// server error replies kept; `applied` is false only when an atomic pipeline's EXEC answered nil.
struct PipelineReplies {
  std::vector<Reply> owned;
  std::vector<ReplyView> replies;
  bool applied = true;

  // Positions (from 0) of the commands the server refused.
  std::vector<size_t> failed_positions() const;
  // `CoreError::Redis` naming the refused commands' positions and the first refusal; none when
  // nothing was refused.
  std::optional<CoreError> refusal() const;
};

class Pipeline {
 public:
  explicit Pipeline(bool atomic = false) : atomic_(atomic) {}

  // Appends a command; `ignore_reply` drops its reply from `run`'s result.
  Pipeline& add(Command command, bool ignore_reply = false);
  // Appends the script by its digest (EVALSHA). When the server does not hold the digest
  // (NOSCRIPT), `send` loads the text and sends that command once more after the rest of the
  // pipeline, outside the transaction of an atomic one: add only a script whose run after the
  // pipeline's other commands is as sound as its run in place.
  Pipeline& add_script(const Script& script, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args, bool ignore_reply = false);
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
  // The position of each script command and its script.
  std::vector<std::pair<size_t, const Script*>> scripts_;

  Status rerun_unloaded_scripts(Connection& conn, PipelineReplies& out) const;
};

}  // namespace korvel::redis
