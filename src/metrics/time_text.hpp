#pragma once
// The dashboard's time text: "UTC days since epoch: 1 01:01:01.500Z".

#include <string>

#include "util/clock.hpp"

namespace metrics {

// Appends the time text of t; a time before the epoch reads as the epoch itself.
void append_time_text(std::string& out, util::UnixTime t);
std::string time_text(util::UnixTime t);

}  // namespace metrics
