#pragma once
// The OpenAI-style chat-completion request as the proxy holds it. Members the model
// does not name (tools, sampling settings, ...) are kept as they came and travel
// upstream after the named ones.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/cache_key_strategy.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace models::openai {

struct ChatMessage {
  std::string role;
  json::Value content;  // any kind, null included
  std::optional<std::string> name;
  std::optional<json::Value> tool_calls;
  std::optional<std::string> tool_call_id;
  json::Value::object_t extra{};  // the members not named above

  bool operator==(const ChatMessage&) const = default;

  // Error texts as "invalid type: string \"hi\", expected struct ChatMessage".
  static util::Result<ChatMessage, std::string> deserialize(const json::Value& v);
  // The same, moving the texts and the content out of v.
  static util::Result<ChatMessage, std::string> deserialize(json::Value&& v);
  // Appends the message's compact JSON object, the other members after the named ones.
  void serialize(std::string& out) const;
  // About the length of the serialized message, to size a buffer.
  std::size_t size_hint() const;
  // Exactly the length of what serialize writes.
  std::size_t written_size() const;
  static std::vector<ChatMessage> clone(const std::vector<ChatMessage>& messages) { return messages; }
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  json::Value::object_t extra{};  // the members not named above

  bool operator==(const ChatCompletionRequest&) const = default;

  static util::Result<ChatCompletionRequest, std::string> deserialize(json::Value&& v);
  // Compact JSON: "model", "messages", "stream", then the other members.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // Exactly the length of what serialize writes, found without writing it.
  std::size_t written_size() const;
  std::string extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy, std::uint64_t window) const;
};

// A string unchanged; the concatenated text parts of an array; any other value as its JSON text.
std::string content_text(const json::Value& content);
// The "text" of an element {"type":"text","text":...}; nothing for any other element.
const std::string* text_part_text(const json::Value& part);
std::vector<ChatMessage> non_system_messages(std::span<const ChatMessage> run);

}  // namespace models::openai
