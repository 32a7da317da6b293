#pragma once
// A configuration value that does not parse keeps its default; the operator hears of
// it at a level every log filter admits, or a typo would go unnoticed.

#include <string_view>

namespace config {

// The ERROR event "invalid NAME; using the default" with the value as given and the
// one used in its place.
void report_rejected(std::string_view name, std::string_view value, std::string_view used);

}  // namespace config
