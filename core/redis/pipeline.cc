/*
 * Sends queued commands in one batch, plainly or wrapped in MULTI and EXEC, and hands back their
 * replies by position. Scripts the server does not know are loaded and their commands sent again,
 * with the new replies put in the old places. Only then are refusals looked for and ignored
 * replies dropped, because both steps rely on reply positions matching command positions.
 */
#include "core/redis/pipeline.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/redis/wrong_type.h"

namespace korvel::redis {

std::vector<size_t> PipelineReplies::failed_positions() const {
  std::vector<size_t> failed;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].is_error()) failed.push_back(i);
  }
  return failed;
}

// Positions count from 0: if the second and fourth commands fail, the text lists [1, 3]. The first
// failure alone supplies the quoted text and decides whether the error counts as transient.
std::optional<CoreError> PipelineReplies::refusal() const {
  const std::vector<size_t> failed = failed_positions();
  if (failed.empty()) return std::nullopt;
  const std::string_view first = replies[failed.front()].raw_text();
  return CoreError::redis(RedisError{fmt::format("pipeline commands at positions [{}] failed; first: {}",
                                                 fmt::join(failed, ", "), first),
                                     is_transient_reply(first)});
}

Pipeline& Pipeline::add(Command command, bool ignore_reply) {
  commands_.push_back(std::move(command));
  ignored_.push_back(ignore_reply);
  return *this;
}

Pipeline& Pipeline::add_script(const Script& script, const std::vector<std::string>& keys,
                               const std::vector<std::string>& args, bool ignore_reply) {
  // The size is taken before the command is added, so it is that command's index. Only the
  // script's address is kept, so the script must outlive the pipeline's last send.
  scripts_.emplace_back(commands_.size(), &script);
  return add(evalsha_command(script, keys, args), ignore_reply);
}

Status Pipeline::rerun_unloaded_scripts(Connection& conn, PipelineReplies& out) const {
  std::vector<size_t> positions;
  std::vector<Command> again;
  std::vector<const Script*> loaded;
  for (const auto& [at, script] : scripts_) {
    if (at >= out.replies.size() || !out.replies[at].is_error() || !is_noscript(out.replies[at].raw_text())) continue;
    // Several commands may share a script; it is loaded once, at the first of them.
    if (std::find(loaded.begin(), loaded.end(), script) == loaded.end()) {
      KORVEL_TRY(script_load(conn, *script));
      loaded.push_back(script);
    }
    positions.push_back(at);
    again.push_back(commands_[at]);
  }
  if (again.empty()) return {};
  KORVEL_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.exchange(again));
  for (size_t i = 0; i < replies.size(); ++i) {
    // The view replaces the error at the command's original position, and the reply behind it
    // moves into the owned list to stay alive as long as the result.
    out.replies[positions[i]] = replies[i].view();
    out.owned.push_back(std::move(replies[i]));
  }
  return {};
}

Result<PipelineReplies> Pipeline::send(Connection& conn) const {
  PipelineReplies out;
  if (!atomic_) {
    KORVEL_ASSIGN_OR_RETURN(out.owned, conn.exchange(commands_));
    for (const Reply& r : out.owned) out.replies.push_back(r.view());
    KORVEL_TRY(rerun_unloaded_scripts(conn, out));
    return out;
  }
  std::vector<Command> wrapped;
  wrapped.reserve(commands_.size() + 2);
  wrapped.emplace_back("MULTI");
  wrapped.insert(wrapped.end(), commands_.begin(), commands_.end());
  wrapped.emplace_back("EXEC");
  KORVEL_ASSIGN_OR_RETURN(out.owned, conn.exchange(wrapped));
  // The first reply answers MULTI; if that was refused, no transaction was opened and the call
  // fails here.
  KORVEL_TRY(out.owned.front().view().as_status());
  ReplyView exec = out.owned.back().view();
  KORVEL_TRY(exec.as_status());
  // EXEC answers nil when a watched key changed. Nothing was executed, so the result has no
  // replies and is flagged as not applied.
  if (exec.is_nil()) {
    out.applied = false;
    return out;
  }
  // One element per queued command is required, or the positions used below would point at the
  // wrong commands.
  if (!exec.is_array() || exec.size() != commands_.size()) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected the replies of EXEC"});
  }
  for (size_t i = 0; i < exec.size(); ++i) out.replies.push_back(exec[i]);
  KORVEL_TRY(rerun_unloaded_scripts(conn, out));
  return out;
}

Result<PipelineReplies> Pipeline::run(Connection& conn) const {
  KORVEL_ASSIGN_OR_RETURN(PipelineReplies all, send(conn));
  // Gets the full reply list, ignored replies included, while indexes still match the commands.
  if (std::optional<CoreError> refused = named_refusal(all, *this)) return std::move(*refused);
  std::vector<ReplyView> kept;
  // After a transaction that was not applied the list is empty, so nothing is kept.
  for (size_t i = 0; i < all.replies.size(); ++i) {
    if (!ignored_[i]) kept.push_back(all.replies[i]);
  }
  all.replies = std::move(kept);
  return all;
}

}  // namespace korvel::redis
