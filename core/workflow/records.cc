/*
 * Maps run states and node statuses to their stored texts and back, sorts them into groups such as
 * terminal or finished, and words the workflow errors. Both directions use the same two name
 * tables, so a text written by the name functions is read back as the same value. The parse
 * functions report an unknown text as empty, and the stored variants turn that into a
 * serialization error.
 */
#include "core/workflow/records.h"

#include <array>

#include <fmt/format.h>

#include "core/storage/handle.h"

namespace korvel::workflow {
namespace {

// The position in each table is the enum's numeric value, so an entry must be added or moved in
// step with its enum. The two orders differ: "completed" is 3 here but 2 among the node statuses.
constexpr std::array<std::string_view, 10> kRunStateNames{
    "pending",   "running",   "paused",       "completed",   "completed_with_failures",
    "failed",    "cancelled", "compensating", "compensated", "compensation_failed",
};

constexpr std::array<std::string_view, 10> kNodeStatusNames{
    "pending",   "running",   "completed",    "failed",      "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed",
};

template <class E, size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  // The index of the match becomes the enum value: "paused" is found at 2 in the run states, which
  // is WorkflowRunState::Paused.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The value indexes the table without a range check, so it must be a declared enumerator.
std::string_view run_state_name(WorkflowRunState state) { return kRunStateNames[static_cast<size_t>(state)]; }
std::span<const std::string_view> run_state_names() { return kRunStateNames; }
std::string_view node_status_name(WorkflowNodeStatus status) { return kNodeStatusNames[static_cast<size_t>(status)]; }

std::optional<WorkflowRunState> parse_run_state(std::string_view text) {
  return parse_name<WorkflowRunState>(kRunStateNames, text);
}
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text) {
  return parse_name<WorkflowNodeStatus>(kNodeStatusNames, text);
}

Result<WorkflowRunState> stored_run_state(std::string_view text) {
  if (std::optional<WorkflowRunState> state = parse_run_state(text)) return *state;
  // The debug format quotes and escapes the text, so a stray space or control character shows in
  // the message.
  return CoreError::serialization(fmt::format("the stored state {:?} is none the engine knows", text));
}

Result<WorkflowNodeStatus> stored_node_status(std::string_view text) {
  if (std::optional<WorkflowNodeStatus> status = parse_node_status(text)) return *status;
  return CoreError::serialization(fmt::format("the stored status {:?} is none the engine knows", text));
}

bool is_terminal(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::Pending:
    case WorkflowRunState::Running:
    case WorkflowRunState::Paused:
    case WorkflowRunState::Compensating: return false;
    // A state added to the enum counts as terminal unless it is listed above.
    default: return true;
  }
}

bool is_finalizable(WorkflowRunState state) { return !is_terminal(state) && state != WorkflowRunState::Compensating; }

bool is_outcome(WorkflowNodeStatus status) {
  return status == WorkflowNodeStatus::Completed || status == WorkflowNodeStatus::Failed ||
         status == WorkflowNodeStatus::Skipped || status == WorkflowNodeStatus::CacheHit;
}

bool is_finished(WorkflowNodeStatus status) {
  return is_outcome(status) || status == WorkflowNodeStatus::Compensated ||
         status == WorkflowNodeStatus::CompensationFailed;
}

std::string error_message(const WorkflowError& error) {
  // There is no catch-all lambda, so a new alternative in WorkflowError does not compile until it
  // has a message here.
  return std::visit(
      storage::Overloaded{
          [](const DefinitionNotFound& e) { return fmt::format("workflow definition not found: {}", e.what); },
          [](const RunNotFound& e) { return fmt::format("workflow run not found: {}", e.run_id); },
          [](const NodeNotFound& e) {
            return fmt::format("node '{}' not found in workflow run {}", e.node_name, e.run_id);
          },
          [](const InvalidTransition& e) {
            return fmt::format("invalid workflow state transition: {} \u2192 {}", run_state_name(e.from),
                               run_state_name(e.to));
          },
          [](const InvalidDag& e) { return fmt::format("invalid workflow DAG: {}", e.what); },
          [](const DefinitionExists& e) {
            return fmt::format("workflow definition already exists: {} v{}", e.name, e.version);
          },
          [](const InvalidStepMetadata& e) { return fmt::format("invalid step_metadata: {}", e.what); },
      },
      error);
}

// Only the message survives, so code that must tell the alternatives apart has to do so before
// this call.
CoreError error_into_core(const WorkflowError& error) { return CoreError::other(error_message(error)); }

}  // namespace korvel::workflow
