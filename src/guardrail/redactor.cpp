#include "guardrail/redactor.hpp"

#include <utility>
#include <vector>

#include "guardrail/patterns.hpp"

namespace guardrail::redactor {

namespace {

using redaction_map::RedactionMap;

// Replaces every match of one pattern; returns false (text untouched) without a match.
bool redact_pattern(const re2::RE2& re, std::string& text, RedactionMap& map) {
  re2::StringPiece input(text);
  re2::StringPiece match;
  std::size_t pos = 0;
  std::string out;
  bool matched = false;
  while (pos < text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const auto begin = static_cast<std::size_t>(match.data() - text.data());
    if (!matched) out.reserve(text.size() + 16);
    matched = true;
    out.append(text, pos, begin - pos);
    out.append(map.placeholder_for(std::string_view(match.data(), match.size())));
    // No pattern matches an empty text; stepping one byte keeps the scan finite regardless.
    pos = begin + (match.empty() ? 1 : match.size());
  }
  if (!matched) return false;
  if (pos < text.size()) out.append(text, pos);
  text.swap(out);
  return true;
}

void redact_in_place(std::string& text, RedactionMap& map) {
  if (text.empty() || !may_hold_secret(text)) return;
  for (const re2::RE2* re : patterns()) redact_pattern(*re, text, map);
}

bool is_text_part(const json::Value& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  auto text = part.find("text");
  return type != part.end() && type->is_string() && *type == "text" && text != part.end() && text->is_string();
}

// Every string value inside, members in name order, depth first. An explicit stack:
// client JSON can nest deeply.
void redact_strings(json::Value& root, RedactionMap& map) {
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      redact_in_place(v->get_ref<json::Value::string_t&>(), map);
    } else if (v->is_object() || v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
}

}  // namespace

std::string redact_text(std::string_view text, RedactionMap& map) {
  std::string current(text);
  redact_in_place(current, map);
  return current;
}

json::Value set_content_text(json::Value content, RedactionMap& map) {
  if (content.is_string()) {
    redact_in_place(content.get_ref<json::Value::string_t&>(), map);
  } else if (content.is_array()) {
    for (auto& part : content) {
      if (is_text_part(part)) redact_in_place(part["text"].get_ref<json::Value::string_t&>(), map);
    }
  } else if (content.is_object()) {
    redact_strings(content, map);
  }
  return content;
}

RedactedChat redact_chat_request(models::openai::ChatCompletionRequest request) {
  auto map = RedactionMap::create();
  for (auto& message : request.messages) message.content = set_content_text(std::move(message.content), *map);
  return {std::move(request), std::move(map)};
}

RedactedMessages redact_messages_request(models::anthropic::MessagesRequest request) {
  auto map = RedactionMap::create();
  if (request.system) request.system = set_content_text(std::move(*request.system), *map);
  for (auto& turn : request.messages) turn.content = set_content_text(std::move(turn.content), *map);
  return {std::move(request), std::move(map)};
}

}  // namespace guardrail::redactor
