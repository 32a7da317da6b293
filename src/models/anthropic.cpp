#include "models/anthropic.hpp"

#include <limits>
#include <span>
#include <utility>

#include "json/write.hpp"
#include "models/openai.hpp"
#include "models/read_errors.hpp"
#include "models/size_hint.hpp"

namespace models::anthropic {

namespace {

using detail::invalid_length;
using detail::invalid_type;
using detail::missing_field;
using json::Value;

constexpr std::string_view kRequestStruct = "struct MessagesRequest";
constexpr std::string_view kRequestLength = "struct MessagesRequest with 5 elements";
constexpr std::string_view kTurnStruct = "struct AnthropicTurn";
constexpr std::string_view kTurnLength = "struct AnthropicTurn with 2 elements";

util::Result<std::uint32_t, std::string> take_max_tokens(const Value& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get_ref<const Value::number_unsigned_t&>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    // Values built in code may hold small non-negative numbers in the signed kind.
    const auto n = v.get_ref<const Value::number_integer_t&>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  } else {
    return util::Err{invalid_type(v, "u32")};
  }
  return util::Err{"invalid value: " + detail::unexpected(v) + ", expected u32"};
}

util::Result<AnthropicTurn, std::string> turn_from_object(Value::object_t& members) {
  AnthropicTurn t;
  bool has_role = false;
  bool has_content = false;
  for (auto& [name, value] : members) {
    if (name == "content") {
      t.content = std::move(value);
      has_content = true;
    } else if (name == "role") {
      auto r = detail::take_string(value);
      if (!r) return util::Err{std::move(r).error()};
      t.role = std::move(*r);
      has_role = true;
    }
  }
  if (!has_role) return util::Err{missing_field("role")};
  if (!has_content) return util::Err{missing_field("content")};
  return t;
}

util::Result<AnthropicTurn, std::string> turn_from_array(Value::array_t& elements) {
  const std::size_t n = elements.size();
  if (n == 0) return util::Err{invalid_length(0, kTurnLength)};
  AnthropicTurn t;
  auto role = detail::take_string(elements[0]);
  if (!role) return util::Err{std::move(role).error()};
  t.role = std::move(*role);
  if (n == 1) return util::Err{invalid_length(1, kTurnLength)};
  t.content = std::move(elements[1]);
  if (n > 2) return util::Err{invalid_length(n, detail::kFewerElements)};
  return t;
}

util::Result<MessagesRequest, std::string> request_from_object(Value::object_t& members) {
  MessagesRequest req;
  bool has_model = false;
  bool has_messages = false;
  // Name order: max_tokens, messages, model, stream, system.
  for (auto& [name, value] : members) {
    if (name == "max_tokens") {
      auto r = take_max_tokens(value);
      if (!r) return util::Err{std::move(r).error()};
      req.max_tokens = *r;
    } else if (name == "messages") {
      auto r = detail::take_sequence<AnthropicTurn>(value);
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
    } else if (name == "system") {
      req.system = std::move(value);
    }
  }
  if (!has_model) return util::Err{missing_field("model")};
  if (!has_messages) return util::Err{missing_field("messages")};
  return req;
}

util::Result<MessagesRequest, std::string> request_from_array(Value::array_t& elements) {
  const std::size_t n = elements.size();
  if (n == 0) return util::Err{invalid_length(0, kRequestLength)};
  MessagesRequest req;
  auto model = detail::take_string(elements[0]);
  if (!model) return util::Err{std::move(model).error()};
  req.model = std::move(*model);
  if (n > 1) req.system = std::move(elements[1]);
  // The system element has a default, so a short array lacks the messages at position 2.
  if (n < 3) return util::Err{invalid_length(2, kRequestLength)};
  auto turns = detail::take_sequence<AnthropicTurn>(elements[2]);
  if (!turns) return util::Err{std::move(turns).error()};
  req.messages = std::move(*turns);
  if (n > 3) {
    auto stream = detail::take_bool(elements[3]);
    if (!stream) return util::Err{std::move(stream).error()};
    req.stream = *stream;
  }
  if (n > 4) {
    auto max_tokens = take_max_tokens(elements[4]);
    if (!max_tokens) return util::Err{std::move(max_tokens).error()};
    req.max_tokens = *max_tokens;
  }
  if (n > 5) return util::Err{invalid_length(n, detail::kFewerElements)};
  return req;
}

void write_turn_array(std::string& out, std::span<const AnthropicTurn> run) {
  out.push_back('[');
  bool first = true;
  for (const auto& t : run) {
    if (!first) out.push_back(',');
    first = false;
    t.serialize(out);
  }
  out.push_back(']');
}

}  // namespace

util::Result<AnthropicTurn, std::string> AnthropicTurn::deserialize(const json::Value& v) {
  return deserialize(json::Value(v));
}

util::Result<AnthropicTurn, std::string> AnthropicTurn::deserialize(json::Value&& v) {
  if (v.is_object()) return turn_from_object(v.get_ref<Value::object_t&>());
  if (v.is_array()) return turn_from_array(v.get_ref<Value::array_t&>());
  return util::Err{invalid_type(v, kTurnStruct)};
}

void AnthropicTurn::serialize(std::string& out) const {
  out += "{\"role\":";
  json::write_string(out, role);
  out += ",\"content\":";
  json::write_compact(out, content);
  out.push_back('}');
}

util::Result<MessagesRequest, std::string> MessagesRequest::deserialize(json::Value&& v) {
  if (v.is_object()) return request_from_object(v.get_ref<Value::object_t&>());
  if (v.is_array()) return request_from_array(v.get_ref<Value::array_t&>());
  return util::Err{invalid_type(v, kRequestStruct)};
}

void MessagesRequest::serialize(std::string& out) const {
  out += "{\"model\":";
  json::write_string(out, model);
  out += ",\"system\":";
  json::write_compact(out, system);
  out += ",\"messages\":";
  write_turn_array(out, messages);
  out += stream ? ",\"stream\":true" : ",\"stream\":false";
  out += ",\"max_tokens\":";
  json::write_uint(out, max_tokens);
  out.push_back('}');
}

std::string MessagesRequest::serialize() const {
  std::size_t hint = 80 + model.size() + detail::compact_size_hint(system);
  for (const auto& t : messages) hint += 24 + t.role.size() + detail::compact_size_hint(t.content);
  std::string out;
  out.reserve(hint + hint / 16);  // the slack covers escapes
  serialize(out);
  return out;
}

std::string MessagesRequest::extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy,
                                                        std::uint64_t window) const {
  using cache::semantic::CacheKeyStrategy;
  std::string out;
  out.reserve(128);
  // An absent system is null, whose text is "null".
  const std::string system_text = openai::content_text(system);
  if (strategy == CacheKeyStrategy::LatestOnly) {
    out += system_text;
    out += "||";
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != "user") continue;
      out += openai::content_text(it->content);
      break;
    }
    return out;
  }
  out += "{\"system\":";
  json::write_string(out, system_text);
  if (strategy == CacheKeyStrategy::FullDigest) {
    out += ",\"messages\":";
    write_turn_array(out, messages);
  } else {
    const std::size_t size = messages.size();
    const std::size_t start = size >= window ? size - static_cast<std::size_t>(window) : 0;
    out += ",\"window\":";
    write_turn_array(out, std::span<const AnthropicTurn>(messages).subspan(start));
  }
  out.push_back('}');
  return out;
}

}  // namespace models::anthropic
