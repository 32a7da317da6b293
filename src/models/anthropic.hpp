#pragma once
// The Anthropic-style messages request as the proxy holds it. A member the client left
// out is not sent upstream (only "stream" is always written); what it sent, null
// included, goes as it came, and the members the model does not name follow.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/cache_key_strategy.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace models::anthropic {

struct AnthropicTurn {
  std::string role;
  json::Value content;  // any kind, null included
  json::Value::object_t extra{};  // the members not named above

  bool operator==(const AnthropicTurn&) const = default;

  static util::Result<AnthropicTurn, std::string> deserialize(const json::Value& v);
  // The same, moving the role and the content out of v.
  static util::Result<AnthropicTurn, std::string> deserialize(json::Value&& v);
  void serialize(std::string& out) const;
  // About the length of the serialized turn, to size a buffer.
  std::size_t size_hint() const;
  // Exactly the length of what serialize writes.
  std::size_t written_size() const;
  static std::vector<AnthropicTurn> clone(const std::vector<AnthropicTurn>& turns) { return turns; }
};

struct MessagesRequest {
  std::string model;
  std::optional<json::Value> system;  // absent when left out; a null sent is kept
  std::vector<AnthropicTurn> messages;
  bool stream = false;
  std::optional<std::uint32_t> max_tokens;
  json::Value::object_t extra{};  // the members not named above

  bool operator==(const MessagesRequest&) const = default;

  static util::Result<MessagesRequest, std::string> deserialize(json::Value&& v);
  // Compact JSON: "model", "system", "messages", "stream", "max_tokens" (those present),
  // then the other members.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // Exactly the length of what serialize writes, found without writing it.
  std::size_t written_size() const;
  std::string extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy, std::uint64_t window) const;
};

}  // namespace models::anthropic
