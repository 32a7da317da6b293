/*
 * Removes from each prompt text the blocks that the scope's last stored text already held, where a
 * scope is a tenant and session and its memory outlives the request. Each text is cut into blocks
 * and each block is hashed with SHA-256. The text's block memory is swapped into the shared scope
 * cache, which hands back the memory it replaces. Blocks found in that memory are dropped, and the
 * rest are rejoined with blank lines. Every text replaces the scope's memory, so texts are handled
 * in request order, and each is compared only with the text stored just before it, in full.
 */
#include "compressor/state_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "compressor/blocks.hpp"
#include "util/scope_key.hpp"

namespace compressor {

namespace {

std::string scope_key(std::string_view tenant, std::string_view session) {
  return util::scope_key(tenant, session);
}

// The reserve counts two separator bytes for every block, one pair more than needed: blocks "ab"
// and "c" reserve 7 bytes for the 5-byte "ab\n\nc".
std::string join_blocks(const std::vector<std::string_view>& blocks) {
  std::size_t size = 0;
  for (auto b : blocks) size += b.size() + 2;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.append("\n\n");
    out.append(blocks[i]);
  }
  return out;
}

// A zero ttl takes kDefaultScopeTtl, and any ttl is capped at kMaxScopeTtl before conversion.
std::chrono::nanoseconds idle_time(util::Duration ttl) {
  if (ttl.is_zero()) ttl = kDefaultScopeTtl;
  return std::min(ttl, kMaxScopeTtl).to_chrono();
}

}  // namespace

StateTracker::StateTracker(std::uint64_t max_scopes, util::Duration scope_ttl)
    : StateTracker(max_scopes, scope_ttl, Clock{}, kDefaultShards) {}

// A max_scopes of zero takes kDefaultMaxScopes; the other arguments go to the cache as given.
StateTracker::StateTracker(std::uint64_t max_scopes, util::Duration scope_ttl, Clock clock,
                           std::size_t shards, std::size_t byte_budget)
    : scopes_(std::make_shared<ScopeCache>(max_scopes == 0 ? kDefaultMaxScopes : max_scopes, byte_budget,
                                           idle_time(scope_ttl), std::move(clock), shards)) {}

std::optional<std::string> StateTracker::compress_text(std::string_view key, std::string_view text) const {
  std::string scratch;
  auto blocks = split_block_views(text, scratch);
  // An empty text stores nothing and leaves the scope's memory as it was.
  if (blocks.empty()) return std::nullopt;

  // The new memory does not depend on the old one: it is built first, then swapped in
  // with one lock taken, and the comparison runs on the memory handed back, unlocked.
  std::vector<util::Digest256> digests;
  digests.reserve(blocks.size());
  for (auto block : blocks) {
    // The incremental hasher skips the digest lookup (and its lock) of the one-shot call.
    util::Sha256 hasher;
    hasher.update(block);
    digests.push_back(hasher.finish());
  }
  // The exchange comes before the comparison, so the stored memory holds every block of this text,
  // dropped ones included, and the next text is compared with this text as it came.
  BlockMemory previous = scopes_->exchange(key, BlockMemory(blocks, digests));
  // An empty memory means the scope had no live entry, so there is nothing to compare with.
  if (previous.empty()) return std::nullopt;

  std::vector<std::string_view> kept;
  kept.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!previous.contains(digests[i], blocks[i])) kept.push_back(blocks[i]);
  }
  // The buffer of previous may be reused by a memory this thread builds later.
  BlockMemory::retire(std::move(previous));
  // When no block was dropped, nullopt tells callers to keep the text as it is.
  if (kept.size() == blocks.size()) return std::nullopt;
  return join_blocks(kept);
}

Compressed StateTracker::compress_message(std::string_view tenant, std::string_view session,
                                          std::string_view text) const {
  auto result = compress_text(scope_key(tenant, session), text);
  if (!result) return {std::string(text), false};
  return {std::move(*result), true};
}

void StateTracker::compress_content(std::string_view key, json::Value& content) const {
  if (content.is_string()) {
    auto& text = content.get_ref<std::string&>();
    if (auto r = compress_text(key, text)) text = std::move(*r);
    return;
  }
  if (!content.is_array()) return;
  // Each text part is a text of its own, exchanged under the same key in order, so it is compared
  // with the text or part just before it.
  for (auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    auto& s = text->get_ref<std::string&>();
    if (auto r = compress_text(key, s)) s = std::move(*r);
  }
}

models::openai::ChatCompletionRequest StateTracker::compress_chat_request(
    std::string_view tenant, std::string_view session, models::openai::ChatCompletionRequest request) const {
  // The key is built once and shared by every message of the request.
  auto key = scope_key(tenant, session);
  for (auto& message : request.messages) {
    if (message.role != "user" && message.role != "system") continue;
    compress_content(key, message.content);
  }
  return request;
}

models::anthropic::MessagesRequest StateTracker::compress_messages_request(
    std::string_view tenant, std::string_view session, models::anthropic::MessagesRequest request) const {
  auto key = scope_key(tenant, session);
  if (request.system) compress_content(key, *request.system);
  for (auto& turn : request.messages) {
    if (turn.role != "user") continue;
    compress_content(key, turn.content);
  }
  return request;
}

std::size_t StateTracker::scope_count() const { return scopes_->size(); }

std::size_t StateTracker::remembered_bytes() const { return scopes_->bytes(); }

}  // namespace compressor
