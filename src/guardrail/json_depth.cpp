#include "guardrail/json_depth.hpp"

#include "json/read.hpp"

namespace guardrail {

bool exceeds_json_depth(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

bool parse_bounded_json(std::string_view text, json::Value& out) {
  // The reader bounds the depth and the UTF-8 itself.
  static_assert(json::kMaxDepth == kMaxJsonDepth);
  auto value = json::read_whole(text);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

}  // namespace guardrail
