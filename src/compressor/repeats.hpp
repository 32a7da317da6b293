#pragma once
// Removal of prompt blocks that the model already reads earlier in the same request.
// Each "user" or "system" text is compared with the text processed just before it in
// the request; the first text is compared with nothing. A block is dropped only when
// that earlier text had it too, and a text that would lose every block goes as it
// came, so every dropped block keeps a copy the model still reads. Nothing is kept
// between requests.

#include <cstdint>

#include "models/anthropic.hpp"
#include "models/openai.hpp"

namespace compressor {

// Both return how many bytes longer the request's JSON text became (negative: shorter).

// Every "user" and "system" message in order; each string content, and each text part
// of an array content, is a text of its own.
std::int64_t compress_chat_request(models::openai::ChatCompletionRequest& request);
// The system value first, then every "user" turn, their contents read as above.
std::int64_t compress_messages_request(models::anthropic::MessagesRequest& request);

}  // namespace compressor
