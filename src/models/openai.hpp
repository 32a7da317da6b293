#pragma once
// The OpenAI-style chat-completion request as the proxy holds it. Only the modelled
// members travel upstream; every other member of the client's body is dropped.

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

  bool operator==(const ChatMessage&) const = default;

  // Error texts as "invalid type: string \"hi\", expected struct ChatMessage".
  static util::Result<ChatMessage, std::string> deserialize(const json::Value& v);
  // The same, moving the texts and the content out of v.
  static util::Result<ChatMessage, std::string> deserialize(json::Value&& v);
  // Appends the message's compact JSON object.
  void serialize(std::string& out) const;
  static std::vector<ChatMessage> clone(const std::vector<ChatMessage>& messages) { return messages; }
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;

  bool operator==(const ChatCompletionRequest&) const = default;

  static util::Result<ChatCompletionRequest, std::string> deserialize(json::Value&& v);
  // Compact JSON: "model", "messages", "stream".
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy, std::uint64_t window) const;
};

// A string unchanged; the concatenated text parts of an array; any other value as its JSON text.
std::string content_text(const json::Value& content);
// The "text" of an element {"type":"text","text":...}; nothing for any other element.
const std::string* text_part_text(const json::Value& part);
std::vector<ChatMessage> non_system_messages(std::span<const ChatMessage> run);

}  // namespace models::openai
