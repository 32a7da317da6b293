#pragma once
// Duration values of the environment: "90" (seconds), "250" in a *_MS variable
// (milliseconds), or unit groups written back to back ("1h30m", "1500ms", "2µs").

#include <optional>
#include <string_view>

#include "util/duration.hpp"

namespace config {

// One group's amount (its text must end with `unit`) converted to a duration.
std::optional<util::Duration> parse_duration_amount(std::string_view group, std::string_view unit);

// The duration a variable's value gives, or nothing when it does not parse (or is
// zero in the grouped form). `millis_form` is set for variables whose name ends in "_MS".
std::optional<util::Duration> parse_duration_value(std::string_view value, bool millis_form);

}  // namespace config
