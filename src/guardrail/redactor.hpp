#pragma once
// Replaces secrets in every text the model reads by numbered placeholders before a
// request leaves: message contents, tool-call arguments and tool input, tool output and a
// chat prediction. Tool definitions, metadata and thinking blocks are not touched.
// Numbering: system value first, then messages in order (each one's content before its
// tool calls), a chat prediction last; within one text pattern by pattern, each left to
// right; a text seen again keeps its first number.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "guardrail/redaction_map.hpp"
#include "json/value.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"

namespace guardrail::redactor {

struct RedactedChat {
  models::openai::ChatCompletionRequest request;
  std::shared_ptr<redaction_map::RedactionMap> map;
};

struct RedactedMessages {
  models::anthropic::MessagesRequest request;
  std::shared_ptr<redaction_map::RedactionMap> map;
};

// Runs the patterns in turn, each over the previous one's output, so a key assignment
// can take in a placeholder made by an earlier pattern.
std::string redact_text(std::string_view text, redaction_map::RedactionMap& map);

// The content with its text redacted, shape kept: a string is redacted; each text part
// of an array on its own, in array order (other parts untouched); every string inside
// an object; null, booleans and numbers are returned as they are.
json::Value set_content_text(json::Value content, redaction_map::RedactionMap& map);

// `grown`, when given: how many bytes longer the request's JSON text is after redaction.

// Every message's content (string, text parts, or every string of an object), every
// tool_calls[].function.arguments, and the content of "prediction".
RedactedChat redact_chat_request(models::openai::ChatCompletionRequest request, std::int64_t* grown = nullptr);
// The system value and every turn's content: a string, or of an array its "text" blocks,
// the string values of "tool_use" input wherever they sit, and "tool_result" content
// (a string or text blocks). Other blocks, thinking among them, stay as they came.
RedactedMessages redact_messages_request(models::anthropic::MessagesRequest request,
                                         std::int64_t* grown = nullptr);

}  // namespace guardrail::redactor
