/*
 * Reads, writes and sizes Anthropic-style requests through schema tables, and builds their cache
 * key material. kTurn and kRequest list each named member with its reader, writer and sizers.
 * Every method passes its record and its table to the shared detail routines. key_material builds
 * the key text for the chosen strategy, and append_extra_material then adds the members outside
 * the schema.
 */
#include "models/anthropic.hpp"

#include <span>
#include <utility>

#include "json/write.hpp"
#include "models/openai.hpp"
#include "models/record.hpp"

namespace models::anthropic {

namespace {

using detail::field;

constexpr detail::Schema<AnthropicTurn, 2> kTurn{
    "struct AnthropicTurn",
    {field<&AnthropicTurn::role>("role", true), field<&AnthropicTurn::content>("content", true)}};

// system uses nullable_field, so a null the client sent is stored as a value and written back. An
// absent system stays empty and is not written.
constexpr detail::Schema<MessagesRequest, 5> kRequest{
    "struct MessagesRequest",
    {field<&MessagesRequest::model>("model", true),
     detail::nullable_field<&MessagesRequest::system>("system"),
     field<&MessagesRequest::messages>("messages", true), field<&MessagesRequest::stream>("stream"),
     field<&MessagesRequest::max_tokens>("max_tokens")}};

// The key material's turn arrays: named members only, so requests without other
// members keep their keys (those members follow in a part of their own).
void write_turn_array(std::string& out, std::span<const AnthropicTurn> run) {
  // The skip predicate always returns false, so every turn in the run is written.
  detail::write_named_array(out, run, kTurn, [](const AnthropicTurn&) { return false; });
}

std::string key_material(const MessagesRequest& request, cache::semantic::CacheKeyStrategy strategy,
                         std::uint64_t window) {
  using cache::semantic::CacheKeyStrategy;
  const auto& messages = request.messages;
  std::string out;
  out.reserve(128);
  // An absent system counts as null, whose text is "null".
  const std::string system_text = request.system ? openai::content_text(*request.system) : "null";
  // LatestOnly material is plain text: the system text, then "||", then the content text of the
  // last user turn. With no user turn, the material ends at "||".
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
    // Comparing before the cast keeps the subtraction from wrapping. With 5 turns, window 2 starts
    // at 3 and keeps the last two, window 9 keeps all five, and window 0 gives an empty array.
    const std::size_t start = size >= window ? size - static_cast<std::size_t>(window) : 0;
    out += ",\"window\":";
    write_turn_array(out, std::span<const AnthropicTurn>(messages).subspan(start));
  }
  out.push_back('}');
  return out;
}

}  // namespace

util::Result<AnthropicTurn, std::string> AnthropicTurn::deserialize(const json::Value& v) {
  // Reads from a copy of v, so the caller's value is left as it was.
  return deserialize(json::Value(v));
}

util::Result<AnthropicTurn, std::string> AnthropicTurn::deserialize(json::Value&& v) {
  return detail::read_record(std::move(v), kTurn);
}

void AnthropicTurn::serialize(std::string& out) const { detail::write_record(out, *this, kTurn); }

std::size_t AnthropicTurn::size_hint() const { return detail::size_hint(*this, kTurn); }

std::size_t AnthropicTurn::written_size() const { return detail::written_size(*this, kTurn); }

util::Result<MessagesRequest, std::string> MessagesRequest::deserialize(json::Value&& v) {
  return detail::read_record(std::move(v), kRequest);
}

void MessagesRequest::serialize(std::string& out) const { detail::write_record(out, *this, kRequest); }

std::string MessagesRequest::serialize() const { return detail::write_sized(*this, kRequest); }

std::size_t MessagesRequest::written_size() const { return detail::written_size(*this, kRequest); }

std::string MessagesRequest::extract_cache_key_material(cache::semantic::CacheKeyStrategy strategy,
                                                        std::uint64_t window) const {
  std::string out = key_material(*this, strategy, window);
  detail::append_extra_material(out, *this);
  return out;
}

}  // namespace models::anthropic
