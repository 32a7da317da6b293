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

// Text after restoring, with the number of placeholder occurrences replaced.
struct Restored {
  std::string text;
  std::uint64_t count = 0;
};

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

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  friend Restored restore_text_counted(std::string_view text, const RedactionMap& map);

  mutable std::shared_mutex by_placeholder_lock_;
  TextMap by_placeholder_;
  mutable std::shared_mutex by_original_lock_;
  TextMap by_original_;
  std::atomic<std::uint64_t> next_index_{0};
};

using SharedRedactionMap = std::shared_ptr<RedactionMap>;

// Placeholders are tried from the highest number down: a matched text can only hold
// placeholders made before it, so nested ones are always resolved.
Restored restore_text_counted(std::string_view text, const RedactionMap& map);

// One SSE data payload (the text after "data: "). Restores "delta"."content" of every
// choice (OpenAI form) or "delta"."text" of a "content_block_delta" event (Anthropic
// form); a parsed payload is written back compact with sorted members. A payload that
// does not parse, or any payload while the map is empty, comes back unchanged.
Restored restore_payload_counted(std::string_view payload, const RedactionMap& map, bool anthropic);

}  // namespace guardrail::redaction_map
