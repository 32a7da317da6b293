#pragma once
// The per-request placeholder map: each distinct matched text gets one placeholder
// "[REDACTED_SECRET_{n}]", numbered from 1 in order of first sight. Shared between the
// request's redaction and the restore in its response stream or replay.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace guardrail::redaction_map {

// Every placeholder starts with it; the number and "]" follow.
inline constexpr std::string_view kPlaceholderPrefix = "[REDACTED_SECRET_";

// Text after restoring, with the number of placeholder occurrences replaced.
struct Restored {
  std::string text;
  std::uint64_t count = 0;
};

// How a matched text goes in: as it is, or escaped for the inside of a JSON string
// (for text that is itself JSON, such as tool-call arguments, which a quote or
// backslash in a secret would break).
enum class Insert : unsigned char { AsIs, JsonEscaped };

class RedactionMap;

// Replaces the map's placeholders in text; returns how many. Placeholders are tried
// from the highest number down: a matched text can only hold placeholders made before
// it, so nested ones are always resolved.
std::uint64_t restore_in_place(std::string& text, const RedactionMap& map, Insert insert = Insert::AsIs);

class RedactionMap {
 public:
  RedactionMap() = default;
  RedactionMap(const RedactionMap&) = delete;
  RedactionMap& operator=(const RedactionMap&) = delete;

  static std::shared_ptr<RedactionMap> create();

  // Existing placeholder for the text, or a new one. Not atomic as a whole: one
  // request's texts are redacted sequentially, so one text never races itself.
  std::string placeholder_for(std::string_view matched);

  bool is_empty() const;

  // Decimal digits of the highest placeholder number handed out; 0 while empty.
  std::size_t number_digits() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  friend std::uint64_t restore_in_place(std::string& text, const RedactionMap& map, Insert insert);

  mutable std::shared_mutex by_placeholder_lock_;
  TextMap by_placeholder_;
  mutable std::shared_mutex by_original_lock_;
  TextMap by_original_;
  std::atomic<std::uint64_t> next_index_{0};
};

using SharedRedactionMap = std::shared_ptr<RedactionMap>;

Restored restore_text_counted(std::string_view text, const RedactionMap& map);

// How many bytes at the end of text could still grow into a placeholder numbered with
// at most max_digits digits: a start of kPlaceholderPrefix, or all of it followed by
// up to max_digits digits. 0 when max_digits is 0.
std::size_t unfinished_placeholder_size(std::string_view text, std::size_t max_digits) noexcept;

}  // namespace guardrail::redaction_map
