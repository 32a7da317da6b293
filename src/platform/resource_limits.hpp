#pragma once
// Limits the operating system sets on the process.

#include <string>

#include "util/result.hpp"

namespace platform {

// Lifts the soft limit on open descriptors to the hard one, so that many idle
// connections do not lock out new ones. Nothing to do where there is no such limit.
util::Status<std::string> raise_open_file_limit();

}  // namespace platform
