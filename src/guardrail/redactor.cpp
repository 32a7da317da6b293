#include "guardrail/redactor.hpp"

#include <utility>
#include <vector>

#include "guardrail/json_depth.hpp"
#include "guardrail/patterns.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace guardrail::redactor {

namespace {

using redaction_map::RedactionMap;

// The map placeholders go to, and how many bytes longer the rewritten strings are, as
// JSON text, than they came: the request's text changes by as much.
struct Redaction {
  RedactionMap& map;
  std::int64_t grown = 0;

  void rewrote(std::size_t before, std::string_view after) {
    grown += static_cast<std::int64_t>(json::written_size(after)) - static_cast<std::int64_t>(before);
  }
};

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

// Whether anything was replaced.
// Only the patterns that may match run: a pattern's replacements never make another
// one match where it could not before (placeholders hold none of what they need).
bool redact_in_place(std::string& text, Redaction& r) {
  const unsigned candidates = pattern_candidates(text);
  if (candidates == 0) return false;
  const std::size_t before = json::written_size(text);
  bool changed = false;
  for (std::size_t i = 0; i < kPatternCount; ++i) {
    if ((candidates >> i) & 1u) changed = redact_pattern(*patterns()[i], text, r.map) || changed;
  }
  if (changed) r.rewrote(before, text);
  return changed;
}

// A text part's text, to be rewritten in place.
std::string* text_of(json::Value& part) {
  return const_cast<std::string*>(models::openai::text_part_text(part));
}

// Every string value inside, members in name order, depth first; names stay. An explicit
// stack: client JSON can nest deeply. Whether anything was replaced.
bool redact_strings(json::Value& root, Redaction& r) {
  bool changed = false;
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      changed = redact_in_place(v->get_ref<json::Value::string_t&>(), r) || changed;
    } else if (v->is_object() || v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
  return changed;
}

// A string, or each element of an array handed to `element`; an object has every string
// inside redacted; other values stay.
template <class Element>
void redact_content(json::Value& content, Redaction& r, Element element) {
  if (content.is_string()) {
    redact_in_place(content.get_ref<json::Value::string_t&>(), r);
  } else if (content.is_array()) {
    for (auto& part : content) element(part, r);
  } else if (content.is_object()) {
    redact_strings(content, r);
  }
}

void redact_text_part(json::Value& part, Redaction& r) {
  if (std::string* text = text_of(part)) redact_in_place(*text, r);
}

// Whether a string of JSON text that holds an escape may hold a secret once read. The
// other strings are stretches of the text as they stand.
bool escaped_string_may_hold_secret(std::string_view text) {
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    std::size_t close = open + 1;
    bool escaped = false;
    for (; close < text.size() && text[close] != '"'; ++close) {
      if (text[close] == '\\') {
        escaped = true;
        ++close;
      }
    }
    if (close >= text.size()) return false;
    if (escaped) {
      const auto value = json::read(text.substr(open, close + 1 - open));
      if (value && value->is_string() && may_hold_secret(value->get_ref<const std::string&>())) return true;
    }
    open = close + 1;
  }
  return false;
}

// Tool-call arguments are JSON text: its strings are read as the model reads them, so a
// secret matches whatever escapes it was written with, and the restore, which puts
// secrets back escaped, finds the same text. The text is written anew only when a secret
// was in it. Text that is not JSON is redacted as it stands.
void redact_json_text(std::string& text, Redaction& r) {
  // Most arguments hold no secret: found without building their document.
  if (!may_hold_secret(text) && !escaped_string_may_hold_secret(text)) return;
  json::Value value;
  if (!parse_bounded_json(text, value)) {
    redact_in_place(text, r);
    return;
  }
  // The strings inside count only through the text they are written back into.
  Redaction inner{r.map};
  if (redact_strings(value, inner)) {
    const std::size_t before = json::written_size(text);
    text = json::to_compact(value);
    r.rewrote(before, text);
  }
}

json::Value* member(json::Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool has_type(const json::Value& block, std::string_view type) {
  auto it = block.find("type");
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

void redact_tool_calls(json::Value& calls, Redaction& r) {
  if (!calls.is_array()) return;
  for (auto& call : calls) {
    if (!call.is_object()) continue;
    json::Value* function = member(call, "function");
    if (function == nullptr || !function->is_object()) continue;
    json::Value* arguments = member(*function, "arguments");
    if (arguments != nullptr && arguments->is_string()) {
      redact_json_text(arguments->get_ref<std::string&>(), r);
    }
  }
}

// Text, tool input and tool output; thinking blocks are signed and stay as they came.
void redact_block(json::Value& block, Redaction& r) {
  if (!block.is_object()) return;
  if (has_type(block, "text")) {
    redact_text_part(block, r);
  } else if (has_type(block, "tool_use")) {
    if (json::Value* input = member(block, "input")) redact_strings(*input, r);
  } else if (has_type(block, "tool_result")) {
    json::Value* content = member(block, "content");
    if (content == nullptr) return;
    if (content->is_string()) {
      redact_in_place(content->get_ref<std::string&>(), r);
    } else if (content->is_array()) {
      for (auto& part : *content) redact_text_part(part, r);
    }
  }
}

}  // namespace

std::string redact_text(std::string_view text, RedactionMap& map) {
  Redaction r{map};
  std::string current(text);
  redact_in_place(current, r);
  return current;
}

json::Value set_content_text(json::Value content, RedactionMap& map) {
  Redaction r{map};
  redact_content(content, r, redact_text_part);
  return content;
}

RedactedChat redact_chat_request(models::openai::ChatCompletionRequest request, std::int64_t* grown) {
  auto map = RedactionMap::create();
  Redaction r{*map};
  for (auto& message : request.messages) {
    redact_content(message.content, r, redact_text_part);
    if (message.tool_calls) redact_tool_calls(*message.tool_calls, r);
  }
  if (auto prediction = request.extra.find("prediction");
      prediction != request.extra.end() && prediction->second.is_object()) {
    if (json::Value* content = member(prediction->second, "content")) {
      redact_content(*content, r, redact_text_part);
    }
  }
  if (grown != nullptr) *grown = r.grown;
  return {std::move(request), std::move(map)};
}

RedactedMessages redact_messages_request(models::anthropic::MessagesRequest request, std::int64_t* grown) {
  auto map = RedactionMap::create();
  Redaction r{*map};
  if (request.system) redact_content(*request.system, r, redact_block);
  for (auto& turn : request.messages) redact_content(turn.content, r, redact_block);
  if (grown != nullptr) *grown = r.grown;
  return {std::move(request), std::move(map)};
}

}  // namespace guardrail::redactor
