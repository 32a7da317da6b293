#include "models/openai.hpp"

#include <utility>

#include "json/write.hpp"
#include "models/read_errors.hpp"
#include "models/size_hint.hpp"

namespace models::openai {

namespace {

using detail::invalid_length;
using detail::invalid_type;
using detail::missing_field;
using json::Value;

constexpr std::string_view kRequestStruct = "struct ChatCompletionRequest";
constexpr std::string_view kRequestLength = "struct ChatCompletionRequest with 3 elements";
constexpr std::string_view kMessageStruct = "struct ChatMessage";
constexpr std::string_view kMessageLength = "struct ChatMessage with 5 elements";

util::Status<std::string> take_name(Value& v, std::optional<std::string>& field) {
  auto r = detail::take_optional_string(v);
  if (!r) return util::Err{std::move(r).error()};
  field = std::move(*r);
  return util::kOk;
}

void take_tool_calls(Value& v, std::optional<Value>& field) {
  if (v.is_null()) return;
  field = std::move(v);
}

util::Result<ChatMessage, std::string> message_from_object(Value::object_t& members) {
  ChatMessage m;
  bool has_role = false;
  bool has_content = false;
  // Members come in name order, so the first failing one in that order is reported.
  for (auto& [name, value] : members) {
    if (name == "content") {
      m.content = std::move(value);
      has_content = true;
    } else if (name == "name") {
      if (auto s = take_name(value, m.name); !s) return util::Err{std::move(s).error()};
    } else if (name == "role") {
      auto r = detail::take_string(value);
      if (!r) return util::Err{std::move(r).error()};
      m.role = std::move(*r);
      has_role = true;
    } else if (name == "tool_call_id") {
      if (auto s = take_name(value, m.tool_call_id); !s) return util::Err{std::move(s).error()};
    } else if (name == "tool_calls") {
      take_tool_calls(value, m.tool_calls);
    }
  }
  if (!has_role) return util::Err{missing_field("role")};
  if (!has_content) return util::Err{missing_field("content")};
  return m;
}

util::Result<ChatMessage, std::string> message_from_array(Value::array_t& elements) {
  const std::size_t n = elements.size();
  if (n == 0) return util::Err{invalid_length(0, kMessageLength)};
  ChatMessage m;
  auto role = detail::take_string(elements[0]);
  if (!role) return util::Err{std::move(role).error()};
  m.role = std::move(*role);
  if (n == 1) return util::Err{invalid_length(1, kMessageLength)};
  m.content = std::move(elements[1]);
  if (n > 2) {
    if (auto s = take_name(elements[2], m.name); !s) return util::Err{std::move(s).error()};
  }
  if (n > 3) take_tool_calls(elements[3], m.tool_calls);
  if (n > 4) {
    if (auto s = take_name(elements[4], m.tool_call_id); !s) return util::Err{std::move(s).error()};
  }
  if (n > 5) return util::Err{invalid_length(n, detail::kFewerElements)};
  return m;
}

util::Result<ChatCompletionRequest, std::string> request_from_object(Value::object_t& members) {
  ChatCompletionRequest req;
  bool has_model = false;
  bool has_messages = false;
  for (auto& [name, value] : members) {
    if (name == "messages") {
      auto r = detail::take_sequence<ChatMessage>(value);
      if (!r) return util::Err{std::move(r).error()};
      req.messages = std::move(*r);
      has_messages = true;
    } else if (name == "model") {
      auto r = detail::take_string(value);
      if (!r) return util::Err{std::move(r).error()};
      req.model = std::move(*r);
      has_model = true;
    } else if (name == "stream") {
      auto r = detail::take_bool(value);
      if (!r) return util::Err{std::move(r).error()};
      req.stream = *r;
    }
  }
  if (!has_model) return util::Err{missing_field("model")};
  if (!has_messages) return util::Err{missing_field("messages")};
  return req;
}

util::Result<ChatCompletionRequest, std::string> request_from_array(Value::array_t& elements) {
  const std::size_t n = elements.size();
  if (n == 0) return util::Err{invalid_length(0, kRequestLength)};
  ChatCompletionRequest req;
  auto model = detail::take_string(elements[0]);
  if (!model) return util::Err{std::move(model).error()};
  req.model = std::move(*model);
  if (n == 1) return util::Err{invalid_length(1, kRequestLength)};
  auto messages = detail::take_sequence<ChatMessage>(elements[1]);
  if (!messages) return util::Err{std::move(messages).error()};
  req.messages = std::move(*messages);
  if (n > 2) {
    auto stream = detail::take_bool(elements[2]);
    if (!stream) return util::Err{std::move(stream).error()};
    req.stream = *stream;
  }
  if (n > 3) return util::Err{invalid_length(n, detail::kFewerElements)};
  return req;
}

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

void write_message_array(std::string& out, std::span<const ChatMessage> run, bool skip_system) {
  out.push_back('[');
  bool first = true;
  for (const auto& m : run) {
    if (skip_system && m.role == "system") continue;
    if (!first) out.push_back(',');
    first = false;
    m.serialize(out);
  }
  out.push_back(']');
}

}  // namespace

util::Result<ChatMessage, std::string> ChatMessage::deserialize(const json::Value& v) {
  return deserialize(json::Value(v));
}

util::Result<ChatMessage, std::string> ChatMessage::deserialize(json::Value&& v) {
  if (v.is_object()) return message_from_object(v.get_ref<Value::object_t&>());
  if (v.is_array()) return message_from_array(v.get_ref<Value::array_t&>());
  return util::Err{invalid_type(v, kMessageStruct)};
}

void ChatMessage::serialize(std::string& out) const {
  out += "{\"role\":";
  json::write_string(out, role);
  out += ",\"content\":";
  json::write_compact(out, content);
  if (name) {
    out += ",\"name\":";
    json::write_string(out, *name);
  }
  if (tool_calls) {
    out += ",\"tool_calls\":";
    json::write_compact(out, *tool_calls);
  }
  if (tool_call_id) {
    out += ",\"tool_call_id\":";
    json::write_string(out, *tool_call_id);
  }
  out.push_back('}');
}

util::Result<ChatCompletionRequest, std::string> ChatCompletionRequest::deserialize(json::Value&& v) {
  if (v.is_object()) return request_from_object(v.get_ref<Value::object_t&>());
  if (v.is_array()) return request_from_array(v.get_ref<Value::array_t&>());
  return util::Err{invalid_type(v, kRequestStruct)};
}

void ChatCompletionRequest::serialize(std::string& out) const {
  out += "{\"model\":";
  json::write_string(out, model);
  out += ",\"messages\":";
  write_message_array(out, messages, false);
  out += stream ? ",\"stream\":true}" : ",\"stream\":false}";
}

std::string ChatCompletionRequest::serialize() const {
  std::size_t hint = 48 + model.size();
  for (const auto& m : messages) {
    hint += 32 + m.role.size() + detail::compact_size_hint(m.content);
    if (m.name) hint += 12 + m.name->size();
    if (m.tool_calls) hint += 16 + detail::compact_size_hint(*m.tool_calls);
    if (m.tool_call_id) hint += 20 + m.tool_call_id->size();
  }
  std::string out;
  out.reserve(hint + hint / 16);  // the slack covers escapes
  serialize(out);
  return out;
}

std::string ChatCompletionRequest::extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy,
                                                              std::uint64_t window) const {
  using cache::semantic::CacheKeyStrategy;
  std::string out;
  out.reserve(128);
  if (strategy == CacheKeyStrategy::FullDigest) {
    write_message_array(out, messages, false);
    return out;
  }
  std::string system;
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

std::string content_text(const json::Value& content) {
  std::string out;
  append_content_text(out, content);
  return out;
}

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

std::vector<ChatMessage> non_system_messages(std::span<const ChatMessage> run) {
  std::vector<ChatMessage> out;
  for (const auto& m : run) {
    if (m.role != "system") out.push_back(m);
  }
  return out;
}

}  // namespace models::openai
