// NATS subject templates: literal text with the placeholders {namespace}, {queue}, {task} and
// {type}, compiled once per sink and rendered once per event.
//
// Rendered field values have '*', '>', white space and control characters replaced by '_' (dots
// stay: the type name carries them by design), so a job's queue or task name can never turn a
// subject into a wildcard or split it into several.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events/job_event.h"

namespace korvel::events::subject {

enum class Field : uint8_t { Namespace = 0, Queue = 1, Task = 2, Type = 3 };

using Part = std::variant<std::string, Field>;  // a non-empty literal, or a placeholder

struct Template {
  std::vector<Part> parts;
};

// Compiles a template; stops at the first error and returns its text.
std::variant<Template, std::string> compile(std::string_view text);

// Checks one literal stretch; appends it to `parts` when it is non-empty and valid. Returns the
// error text, or empty when the stretch passed.
std::string check_literal(std::string_view stretch, std::vector<Part>& parts);

// The subject of one event. Never fails.
std::string render(const Template& t, const JobEvent& event);

}  // namespace korvel::events::subject
