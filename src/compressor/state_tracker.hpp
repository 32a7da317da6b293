#pragma once
// Per-scope removal of prompt blocks that already stood in the scope's previous text.
// A scope is keyed by "tenant:session" exactly as written, so two scopes whose joined
// texts agree share one memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compressor/scope_cache.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "util/duration.hpp"

namespace compressor {

inline constexpr std::uint64_t kDefaultMaxScopes = 10000;
inline constexpr util::Duration kDefaultScopeTtl = util::Duration::from_secs(3600);
// 1000 years of 365 days: longer idle times are cut to this.
inline constexpr util::Duration kMaxScopeTtl = util::Duration::from_secs(31'536'000'000);
inline constexpr std::size_t kDefaultShards = 32;
// What all scopes' memories may weigh together; past it the least recently used give way.
inline constexpr std::size_t kScopeMemoryBudget = std::size_t{256} << 20;

struct Compressed {
  std::string text;
  bool changed = false;
};

// A shared handle: copies use one memory of scopes, which synchronises itself.
class StateTracker {
 public:
  // max_scopes 0 means kDefaultMaxScopes, a zero scope_ttl kDefaultScopeTtl.
  StateTracker(std::uint64_t max_scopes, util::Duration scope_ttl);
  // For tests: a clock of their own, one shard for an exact LRU order, a small budget.
  StateTracker(std::uint64_t max_scopes, util::Duration scope_ttl, Clock clock, std::size_t shards,
               std::size_t byte_budget = kScopeMemoryBudget);

  // The text without the blocks the scope's previous text also had; the scope then
  // remembers this text's blocks. An empty text leaves the scope's memory alone; a text
  // whose blocks alone outweigh the whole budget is not remembered, and the scope then
  // remembers nothing.
  Compressed compress_message(std::string_view tenant, std::string_view session, std::string_view text) const;

  // Every "user" and "system" text in order, each a text of its own.
  models::openai::ChatCompletionRequest compress_chat_request(
      std::string_view tenant, std::string_view session, models::openai::ChatCompletionRequest request) const;
  // The system value first, then every "user" turn.
  models::anthropic::MessagesRequest compress_messages_request(
      std::string_view tenant, std::string_view session, models::anthropic::MessagesRequest request) const;

  // Scopes whose memory has not expired.
  std::size_t scope_count() const;
  // What the scopes' memories weigh against the budget.
  std::size_t remembered_bytes() const;

 private:
  // Nothing when no block was dropped (the caller keeps its text).
  std::optional<std::string> compress_text(std::string_view key, std::string_view text) const;
  void compress_content(std::string_view key, json::Value& content) const;

  std::shared_ptr<ScopeCache> scopes_;
};

}  // namespace compressor
