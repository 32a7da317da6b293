// The texts of one request, split at each 0xFF byte (which valid UTF-8 never holds),
// as its user messages. Checks the block cut against a plain rendering of its rules,
// and each text against a plain rendering of the comparison with the text before it;
// invalid UTF-8 must only not crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/blocks.hpp"
#include "compressor/repeats.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto i = s.find(from); i != std::string_view::npos; i = s.find(from, at)) {
    out.append(s.substr(at, i - at)).append(to);
    at = i + from.size();
  }
  out.append(s.substr(at));
  return out;
}

std::vector<std::string> reference_blocks(std::string_view text) {
  std::string s = replace_all(text, "\n<", "\n\n<");
  s = replace_all(s, "\n```", "\n\n```");
  s = replace_all(s, "\n===", "\n\n===");
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (true) {
    const auto end = s.find("\n\n", at);
    const auto piece =
        util::trim_unicode(std::string_view(s).substr(at, end == std::string::npos ? end : end - at));
    if (!piece.empty()) blocks.emplace_back(piece);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  if (blocks.empty() && !text.empty()) blocks.emplace_back(text);
  return blocks;
}

bool holds(const std::vector<std::string>& blocks, const std::string& block) {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

std::string join(const std::vector<std::string>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.append("\n\n");
    out.append(blocks[i]);
  }
  return out;
}

// What `text` must become when the text before it had `earlier`: as it came, unless some
// but not all of its blocks stood there.
std::string expected(const std::vector<std::string>& earlier, std::string_view text) {
  std::vector<std::string> kept;
  const auto blocks = reference_blocks(text);
  for (const auto& b : blocks) {
    if (!holds(earlier, b)) kept.push_back(b);
  }
  if (kept.empty() || kept.size() == blocks.size()) return std::string(text);
  return join(kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  models::openai::ChatCompletionRequest request;
  for (std::size_t at = 0;;) {
    const auto cut = input.find('\xff', at);
    models::openai::ChatMessage m;
    m.role = "user";
    m.content = std::string(input.substr(at, cut == std::string_view::npos ? cut : cut - at));
    request.messages.push_back(std::move(m));
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  const auto texts = request.messages;
  compressor::compress_chat_request(request);
  for (const auto& m : texts) {
    if (!util::is_valid_utf8(m.content.get_ref<const std::string&>())) return 0;
  }

  std::vector<std::string> earlier;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& text = texts[i].content.get_ref<const std::string&>();
    check(compressor::split_blocks(text) == reference_blocks(text));
    check(request.messages[i].content.get_ref<const std::string&>() == expected(earlier, text));
    if (!text.empty()) earlier = reference_blocks(text);
  }
  return 0;
}
