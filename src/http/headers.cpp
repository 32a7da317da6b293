/*
 * Replaces and looks up header fields by case-insensitive name, scanning the vector in order on
 * each call.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace http {

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return util::iequals_ascii(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // The first match keeps its slot, so field order holds, and later fields of that name are
  // dropped. No element before the first match is removed, so that element never moves and its
  // address stays usable inside the predicate.
  std::erase_if(fields_, [&, keep = &*it](const Field& f) { return &f != keep && util::iequals_ascii(f.first, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (util::iequals_ascii(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

}  // namespace http
