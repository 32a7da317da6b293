/*
 * Reads, writes and sizes OpenAI-style chat requests through the kMessage and kRequest schema
 * tables, and derives cache key material from their messages. append_content_text reduces content
 * to text, and key_material uses it to pull out the first system message and the last user
 * message. FullDigest writes every message's named members. LatestOnly joins the system text and
 * the latest user text with "||". The window strategy writes a JSON object holding the system text
 * and the trailing non-system messages. append_extra_material then adds the members outside the
 * schema.
 */
#include "models/openai.hpp"

#include <utility>

#include "json/write.hpp"
#include "models/record.hpp"

namespace models::openai {

namespace {

using detail::field;
using json::Value;

constexpr detail::Schema<ChatMessage, 5> kMessage{
    "struct ChatMessage",
    {field<&ChatMessage::role>("role", true), field<&ChatMessage::content>("content", true),
     field<&ChatMessage::name>("name"), field<&ChatMessage::tool_calls>("tool_calls"),
     field<&ChatMessage::tool_call_id>("tool_call_id")}};

constexpr detail::Schema<ChatCompletionRequest, 3> kRequest{
    "struct ChatCompletionRequest",
    {field<&ChatCompletionRequest::model>("model", true),
     field<&ChatCompletionRequest::messages>("messages", true), field<&ChatCompletionRequest::stream>("stream")}};

// Strings are taken as they are, and any value that is neither a string nor an array is written as
// compact JSON. Arrays contribute only their text parts, joined with nothing between them. For
// example, [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives "ab".
void append_content_text(std::string& out, const Value& content) {
  if (content.is_string()) {
    out += content.get_ref<const Value::string_t&>();
    return;
  }
  if (!content.is_array()) {
    json::write_compact(out, content);
    return;
  }
  for (const auto& part : content.get_ref<const Value::array_t&>()) {
    if (const std::string* text = text_part_text(part)) out += *text;
  }
}

// The key material's message arrays: named members only, so requests without other
// members keep their keys (those members follow in a part of their own).
void write_message_array(std::string& out, std::span<const ChatMessage> run, bool skip_system) {
  detail::write_named_array(out, run, kMessage, [skip_system](const ChatMessage& m) {
    return skip_system && m.role == "system";
  });
}

std::string key_material(const ChatCompletionRequest& request, cache::semantic::CacheKeyStrategy strategy,
                         std::uint64_t window) {
  using cache::semantic::CacheKeyStrategy;
  const auto& messages = request.messages;
  std::string out;
  out.reserve(128);
  // FullDigest keeps system messages inside the array, so it needs no separate system text.
  if (strategy == CacheKeyStrategy::FullDigest) {
    write_message_array(out, messages, false);
    return out;
  }
  std::string system;
  // Only the first system message counts. With none, system stays empty, and LatestOnly material
  // then starts with "||".
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    append_content_text(system, m.content);
    break;
  }
  if (strategy == CacheKeyStrategy::LatestOnly) {
    out += system;
    out += "||";
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != "user") continue;
      append_content_text(out, it->content);
      break;
    }
    return out;
  }
  const std::size_t size = messages.size();
  const std::size_t start = size >= window ? size - static_cast<std::size_t>(window) : 0;
  out += "{\"system\":";
  json::write_string(out, system);
  out += ",\"window\":";
  // Same messages as non_system_messages() of the run, written without copying them.
  write_message_array(out, std::span<const ChatMessage>(messages).subspan(start), true);
  out.push_back('}');
  return out;
}

}  // namespace

util::Result<ChatMessage, std::string> ChatMessage::deserialize(const json::Value& v) {
  // Reads from a copy of v, so the caller's value is untouched.
  return deserialize(json::Value(v));
}

util::Result<ChatMessage, std::string> ChatMessage::deserialize(json::Value&& v) {
  return detail::read_record(std::move(v), kMessage);
}

void ChatMessage::serialize(std::string& out) const { detail::write_record(out, *this, kMessage); }

std::size_t ChatMessage::size_hint() const { return detail::size_hint(*this, kMessage); }

std::size_t ChatMessage::written_size() const { return detail::written_size(*this, kMessage); }

util::Result<ChatCompletionRequest, std::string> ChatCompletionRequest::deserialize(json::Value&& v) {
  return detail::read_record(std::move(v), kRequest);
}

void ChatCompletionRequest::serialize(std::string& out) const { detail::write_record(out, *this, kRequest); }

std::string ChatCompletionRequest::serialize() const { return detail::write_sized(*this, kRequest); }

std::size_t ChatCompletionRequest::written_size() const { return detail::written_size(*this, kRequest); }

std::string ChatCompletionRequest::extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy,
                                                              std::uint64_t window) const {
  std::string out = key_material(*this, strategy, window);
  detail::append_extra_material(out, *this);
  return out;
}

std::string content_text(const json::Value& content) {
  std::string out;
  append_content_text(out, content);
  return out;
}

// Returns a pointer into part, which is valid only while part lives unchanged. The result is null
// unless part is an object whose "type" is the string "text" and whose "text" is a string.
const std::string* text_part_text(const json::Value& part) {
  if (!part.is_object()) return nullptr;
  const auto& members = part.get_ref<const Value::object_t&>();
  const auto type = members.find("type");
  if (type == members.end() || !type->second.is_string()) return nullptr;
  if (type->second.get_ref<const Value::string_t&>() != "text") return nullptr;
  const auto text = members.find("text");
  if (text == members.end() || !text->second.is_string()) return nullptr;
  return &text->second.get_ref<const Value::string_t&>();
}

// Copies each non-system message in order. An empty run gives an empty vector.
std::vector<ChatMessage> non_system_messages(std::span<const ChatMessage> run) {
  std::vector<ChatMessage> out;
  for (const auto& m : run) {
    if (m.role != "system") out.push_back(m);
  }
  return out;
}

}  // namespace models::openai
