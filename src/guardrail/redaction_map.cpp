#include "guardrail/redaction_map.hpp"

#include <array>
#include <charconv>
#include <mutex>

#include "guardrail/json_depth.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace guardrail::redaction_map {

namespace {

constexpr std::string_view kPlaceholderPrefix = "[REDACTED_SECRET_";

// Formats "[REDACTED_SECRET_{n}]" without allocating; valid while the writer lives.
class PlaceholderText {
 public:
  explicit PlaceholderText(std::uint64_t n) {
    kPlaceholderPrefix.copy(buf_.data(), kPlaceholderPrefix.size());
    char* end = std::to_chars(buf_.data() + kPlaceholderPrefix.size(), buf_.data() + buf_.size(), n).ptr;
    *end++ = ']';
    size_ = static_cast<std::size_t>(end - buf_.data());
  }
  std::string_view view() const { return {buf_.data(), size_}; }

 private:
  std::array<char, 48> buf_{};  // prefix (17) + 20 digits + bracket
  std::size_t size_ = 0;
};

// Replaces every non-overlapping occurrence, left to right; returns how many.
std::uint64_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return 0;
  std::string out;
  out.reserve(text.size() + to.size());
  std::size_t start = 0;
  std::uint64_t count = 0;
  while (pos != std::string::npos) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
    ++count;
    pos = text.find(from, start);
  }
  out.append(text, start);
  text.swap(out);
  return count;
}

// Restores one string member in place; the caller only passes non-empty strings.
std::uint64_t restore_member(json::Value& member, const RedactionMap& map) {
  auto& s = member.get_ref<json::Value::string_t&>();
  Restored r = restore_text_counted(s, map);
  s = std::move(r.text);
  return r.count;
}

bool is_nonempty_string(const json::Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

std::uint64_t restore_anthropic(json::Value& v, const RedactionMap& map) {
  if (!v.is_object()) return 0;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || *type != "content_block_delta") return 0;
  auto delta = v.find("delta");
  if (delta == v.end() || !delta->is_object()) return 0;
  auto text = delta->find("text");
  if (text == delta->end() || !is_nonempty_string(*text)) return 0;
  return restore_member(*text, map);
}

std::uint64_t restore_openai(json::Value& v, const RedactionMap& map) {
  if (!v.is_object()) return 0;
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array()) return 0;
  std::uint64_t total = 0;
  for (auto& choice : *choices) {
    if (!choice.is_object()) continue;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) continue;
    auto content = delta->find("content");
    if (content == delta->end() || !is_nonempty_string(*content)) continue;
    total += restore_member(*content, map);
  }
  return total;
}

// At most 127 levels of nesting, as the program's JSON reader: the writer recurses, and
// an upstream payload is outside input. Numbers beyond the double range do not parse.
bool parse_payload(std::string_view payload, json::Value& out) {
  if (exceeds_json_depth(payload, kMaxJsonDepth)) return false;
  out = json::Value::parse(payload, nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

}  // namespace

std::shared_ptr<RedactionMap> RedactionMap::create() { return std::make_shared<RedactionMap>(); }

std::string RedactionMap::placeholder_for(std::string_view matched) {
  {
    std::shared_lock lock(by_original_lock_);
    if (auto it = by_original_.find(matched); it != by_original_.end()) return it->second;
  }
  std::string placeholder(PlaceholderText(next_index_.fetch_add(1, std::memory_order_relaxed) + 1).view());
  {
    std::unique_lock lock(by_placeholder_lock_);
    by_placeholder_.emplace(placeholder, std::string(matched));
  }
  {
    std::unique_lock lock(by_original_lock_);
    by_original_.emplace(std::string(matched), placeholder);
  }
  return placeholder;
}

bool RedactionMap::is_empty() const {
  std::shared_lock lock(by_placeholder_lock_);
  return by_placeholder_.empty();
}

Restored restore_text_counted(std::string_view text, const RedactionMap& map) {
  std::shared_lock lock(map.by_placeholder_lock_);
  Restored result{std::string(text), 0};
  // No placeholder can occur in a text without the common prefix.
  if (map.by_placeholder_.empty() || text.find(kPlaceholderPrefix) == std::string_view::npos) return result;
  // Numbers run 1..next_index; a number handed out but not yet inserted is skipped.
  for (std::uint64_t n = map.next_index_.load(std::memory_order_relaxed); n > 0; --n) {
    auto it = map.by_placeholder_.find(PlaceholderText(n).view());
    if (it == map.by_placeholder_.end()) continue;
    result.count += replace_all(result.text, it->first, it->second);
  }
  return result;
}

Restored restore_payload_counted(std::string_view payload, const RedactionMap& map, bool anthropic) {
  if (map.is_empty()) return {std::string(payload), 0};
  json::Value value;
  if (!parse_payload(payload, value)) return {std::string(payload), 0};
  const std::uint64_t count = anthropic ? restore_anthropic(value, map) : restore_openai(value, map);
  Restored result{{}, count};
  result.text.reserve(payload.size());
  json::write_compact(result.text, value);
  return result;
}

}  // namespace guardrail::redaction_map
