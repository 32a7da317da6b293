#pragma once
// Reordering of chat messages so that stable content leads: system messages, then
// file attachments and long code blocks in sorted order, then the conversation, and
// the final user message last. Messages of a tool exchange are never moved ahead.

#include <string>

#include "json/value.hpp"
#include "models/openai.hpp"

namespace optimizer {

// Moves messages within the request; none is added, dropped or changed.
void enforce_cache_matrix(models::openai::ChatCompletionRequest& request);

// A string as is; any other value as its compact JSON text (an array of parts too,
// unlike models::openai::content_text).
std::string content_string(const json::Value& content);

// Byte-wise order of the two messages' content strings.
bool by_content_string(const models::openai::ChatMessage& a, const models::openai::ChatMessage& b);

}  // namespace optimizer
