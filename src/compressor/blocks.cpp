#include "compressor/blocks.hpp"

#include "util/text.hpp"

namespace compressor {

namespace {

constexpr std::string_view kBlockBreak = "\n\n";

// rest is what follows a line feed.
bool opens_block(std::string_view rest) {
  return rest.starts_with('<') || rest.starts_with("```") || rest.starts_with("===");
}

std::size_t first_opening_line(std::string_view text) {
  for (auto i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (opens_block(text.substr(i + 1))) return i;
  }
  return std::string_view::npos;
}

// One extra line feed before every opening line, so the split below cuts there. Doing
// the three kinds in one pass gives the same text as three successive replacements,
// as an inserted line feed is always followed by another line feed.
void put_blank_lines(std::string_view text, std::size_t first, std::string& out) {
  out.clear();
  out.reserve(text.size() + text.size() / 32 + 8);
  std::size_t copied = 0;
  for (auto i = first; i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (!opens_block(text.substr(i + 1))) continue;
    out.append(text.substr(copied, i - copied));
    out.push_back('\n');
    copied = i;
  }
  out.append(text.substr(copied));
}

// Like util::trim_unicode, but reads only the white space at the two ends instead of
// walking the whole block.
std::string_view trim(std::string_view s) {
  s = util::trim_start_unicode(s);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    if (!util::is_unicode_space(util::next_code_point(s, next))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

void split_block_views(std::string_view text, std::string& scratch, std::vector<std::string_view>& blocks) {
  blocks.clear();
  std::string_view work = text;
  if (auto first = first_opening_line(text); first != std::string_view::npos) {
    put_blank_lines(text, first, scratch);
    work = scratch;
  }
  std::size_t start = 0;
  while (true) {
    auto end = work.find(kBlockBreak, start);
    auto piece = work.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    piece = trim(piece);
    if (!piece.empty()) blocks.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + kBlockBreak.size();
  }
  // White space only: kept whole so that repeating it is still noticed.
  if (blocks.empty() && !text.empty()) blocks.push_back(text);
}

std::vector<std::string> split_blocks(std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> views;
  split_block_views(text, scratch, views);
  return {views.begin(), views.end()};
}

}  // namespace compressor
