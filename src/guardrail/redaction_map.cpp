/*
 * Keeps the two-way table between matched texts and numbered placeholders, and puts the texts
 * back. placeholder_for takes a number from an atomic counter, then enters the pair into the
 * placeholder-keyed table before the text-keyed one, each table under its own shared mutex.
 * restore_in_place holds the placeholder table's lock while it walks the numbers downward.
 */
#include "guardrail/redaction_map.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "json/escape.hpp"

namespace guardrail::redaction_map {

namespace {

// Formats "[REDACTED_SECRET_{n}]" without allocating; valid while the writer lives.
class PlaceholderText {
 public:
  // The prefix is 17 bytes and a 64-bit number has at most 20 digits, so with the bracket at most
  // 38 of the 48 bytes are used and to_chars never runs out of room; n = 3 gives
  // "[REDACTED_SECRET_3]", 19 bytes.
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

// Replaces every non-overlapping occurrence from the first at pos, left to right;
// returns how many.
std::uint64_t replace_all(std::string& text, std::size_t pos, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + to.size());
  std::size_t start = 0;
  std::uint64_t count = 0;
  // Occurrences are searched in the unchanged input while replacements go to out, so a replacement
  // that itself holds the placeholder is not replaced again by this call.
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

}  // namespace

std::shared_ptr<RedactionMap> RedactionMap::create() { return std::make_shared<RedactionMap>(); }

std::string RedactionMap::placeholder_for(std::string_view matched) {
  {
    std::shared_lock lock(by_original_lock_);
    if (auto it = by_original_.find(matched); it != by_original_.end()) return it->second;
  }
  // fetch_add returns the value before the increment, so numbering starts at 1.
  std::string placeholder(PlaceholderText(next_index_.fetch_add(1, std::memory_order_relaxed) + 1).view());
  {
    // Entered here first, so any placeholder another caller can get from by_original_ can already
    // be restored.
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

// The counter equals the highest number handed out: 12 gives 2 digits.
std::size_t RedactionMap::number_digits() const {
  std::size_t digits = 0;
  for (std::uint64_t n = next_index_.load(std::memory_order_relaxed); n != 0; n /= 10) ++digits;
  return digits;
}

std::uint64_t restore_in_place(std::string& text, const RedactionMap& map, Insert insert) {
  // No placeholder can occur in a text without the common prefix.
  if (text.find(kPlaceholderPrefix) == std::string::npos) return 0;
  std::shared_lock lock(map.by_placeholder_lock_);
  std::uint64_t count = 0;
  // Numbers run 1..next_index; a number handed out but not yet inserted is skipped.
  for (std::uint64_t n = map.next_index_.load(std::memory_order_relaxed); n > 0; --n) {
    // Example: if secret 2's text holds "[REDACTED_SECRET_1]", replacing 2 first brings that
    // placeholder into the text, and the later pass for 1 replaces it.
    auto it = map.by_placeholder_.find(PlaceholderText(n).view());
    if (it == map.by_placeholder_.end()) continue;
    const std::size_t pos = text.find(it->first);
    if (pos == std::string::npos) continue;
    if (insert == Insert::AsIs) {
      count += replace_all(text, pos, it->first, it->second);
      continue;
    }
    std::string quoted;
    json::write_string(quoted, it->second);
    // write_string emits the value with its surrounding quotes; dropping the first and last byte
    // keeps only the escaped inside, so a"b goes in as a\"b.
    count += replace_all(text, pos, it->first, std::string_view(quoted).substr(1, quoted.size() - 2));
  }
  return count;
}

Restored restore_text_counted(std::string_view text, const RedactionMap& map) {
  Restored result{std::string(text), 0};
  result.count = restore_in_place(result.text, map);
  return result;
}

std::size_t unfinished_placeholder_size(std::string_view text, std::size_t max_digits) noexcept {
  if (max_digits == 0) return 0;
  // What could still grow starts at the last "[": the rest of a placeholder holds none.
  const std::size_t window = std::min(text.size(), kPlaceholderPrefix.size() + max_digits);
  // Example with max_digits 2: the window is the last 19 bytes; a text ending
  // "[REDACTED_SECRET_12" gives 19, one ending "[REDACT" gives 7, and a finished
  // "[REDACTED_SECRET_12]" gives 0 because its "[" falls outside the window.
  const std::string_view end_window = text.substr(text.size() - window);
  const std::size_t open = end_window.rfind('[');
  if (open == std::string_view::npos) return 0;
  const std::string_view end = end_window.substr(open);
  if (end.size() <= kPlaceholderPrefix.size()) return kPlaceholderPrefix.starts_with(end) ? end.size() : 0;
  if (!end.starts_with(kPlaceholderPrefix)) return 0;
  const std::string_view digits = end.substr(kPlaceholderPrefix.size());
  const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
  return all_digits ? end.size() : 0;
}

}  // namespace guardrail::redaction_map
