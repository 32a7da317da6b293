// Two texts in a row for one scope. The first byte picks the budget; the texts are
// split at the first 0xFF byte, which valid UTF-8 never holds. Checks the block cut
// against a plain rendering of its rules, and that the second text loses exactly the
// blocks the first one had; invalid UTF-8 must only not crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/blocks.hpp"
#include "compressor/state_tracker.hpp"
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

// What compressing `text` must give when the scope remembers `previous`.
compressor::Compressed expected(const std::vector<std::string>& previous, std::string_view text) {
  std::vector<std::string> kept;
  const auto blocks = reference_blocks(text);
  for (const auto& b : blocks) {
    if (!holds(previous, b)) kept.push_back(b);
  }
  if (kept.size() == blocks.size()) return {std::string(text), false};
  return {join(kept), true};
}

void check_result(const compressor::Compressed& got, const compressor::Compressed& want) {
  check(got.changed == want.changed);
  check(got.text == want.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool small_budget = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto cut = input.find('\xff');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  compressor::StateTracker tracker(0, util::Duration{}, compressor::Clock{}, 1,
                                   small_budget ? 512 : compressor::kScopeMemoryBudget);
  if (!util::is_valid_utf8(first) || !util::is_valid_utf8(second)) {
    (void)compressor::split_blocks(input);
    (void)tracker.compress_message("t", "s", first);
    (void)tracker.compress_message("t", "s", second);
    (void)tracker.compress_message("t", "s", input);
    return 0;
  }

  const auto first_blocks = reference_blocks(first);
  check(compressor::split_blocks(first) == first_blocks);
  check(compressor::split_blocks(second) == reference_blocks(second));

  check_result(tracker.compress_message("t", "s", first), expected({}, first));
  // Within the budget a text is always remembered; past it, never.
  const bool first_kept = tracker.remembered_bytes() > 0;
  if (!small_budget || first.empty()) check(first_kept == !first.empty());

  const std::vector<std::string> none;
  check_result(tracker.compress_message("t", "s", second),
               expected(first_kept ? first_blocks : none, second));
  // An empty text leaves the memory as it was.
  if (second.empty()) {
    check((tracker.remembered_bytes() > 0) == first_kept);
    return 0;
  }
  // Now the scope remembers the second text alone (or nothing), so repeating it drops it whole.
  const bool second_kept = tracker.remembered_bytes() > 0;
  check(second_kept || small_budget);
  check_result(tracker.compress_message("t", "s", second),
               expected(second_kept ? reference_blocks(second) : none, second));
  return 0;
}
