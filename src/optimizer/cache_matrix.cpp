#include "optimizer/cache_matrix.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "json/write.hpp"
#include "util/text.hpp"

namespace optimizer {

namespace {

constexpr std::size_t kCodeBlockMinBytes = 501;

// An attachment, or a long text that opens with a code fence.
bool is_static(std::string_view text) {
  if (text.find("<file") != std::string_view::npos && text.find("</file>") != std::string_view::npos) {
    return true;
  }
  return text.size() >= kCodeBlockMinBytes && util::trim_start_unicode(text).starts_with("```");
}

bool in_tool_exchange(const models::openai::ChatMessage& m) {
  return m.role == "tool" || m.tool_calls.has_value() || m.tool_call_id.has_value();
}

struct StaticMessage {
  std::string key;
  std::size_t index;
};

}  // namespace

std::string content_string(const json::Value& content) {
  if (content.is_string()) return content.get_ref<const std::string&>();
  return json::to_compact(content);
}

bool by_content_string(const models::openai::ChatMessage& a, const models::openai::ChatMessage& b) {
  // std::string compares as unsigned bytes; a prefix sorts first.
  return content_string(a.content) < content_string(b.content);
}

void enforce_cache_matrix(models::openai::ChatCompletionRequest& request) {
  auto& messages = request.messages;
  if (messages.size() < 2) return;

  const std::size_t last = messages.size() - 1;
  const bool final_user = messages[last].role == "user";
  const std::size_t grouped = final_user ? last : messages.size();

  std::vector<std::size_t> system;
  std::vector<StaticMessage> statics;
  std::vector<std::size_t> dynamic;
  for (std::size_t i = 0; i < grouped; ++i) {
    if (messages[i].role == "system") {
      system.push_back(i);
      continue;
    }
    // A tool call and its answer must keep their order in the conversation.
    if (in_tool_exchange(messages[i])) {
      dynamic.push_back(i);
      continue;
    }
    // Each content string is computed once and kept as the sort key.
    auto text = content_string(messages[i].content);
    if (is_static(text)) {
      statics.push_back({std::move(text), i});
    } else {
      dynamic.push_back(i);
    }
  }
  std::stable_sort(statics.begin(), statics.end(),
                   [](const StaticMessage& a, const StaticMessage& b) { return a.key < b.key; });

  std::vector<models::openai::ChatMessage> ordered;
  ordered.reserve(messages.size());
  for (auto i : system) ordered.push_back(std::move(messages[i]));
  for (auto& s : statics) ordered.push_back(std::move(messages[s.index]));
  for (auto i : dynamic) ordered.push_back(std::move(messages[i]));
  if (final_user) ordered.push_back(std::move(messages[last]));
  messages = std::move(ordered);
}

}  // namespace optimizer
