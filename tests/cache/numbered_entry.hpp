#pragma once
// Entries whose content follows from their number, so a reader can tell a whole one.

#include <string>

#include "cache/entry.hpp"

namespace cache::testing {

inline entry::Entry numbered_entry(int i) {
  std::string raw = "data: {\"n\":" + std::to_string(i) + "}\n\n";
  while (raw.size() < 2000 + static_cast<std::size_t>(i % 7) * 1500) raw += raw.substr(0, 97);
  return entry::Entry{"key-" + std::to_string(i), raw, "model-" + std::to_string(i % 3), i};
}

}  // namespace cache::testing
