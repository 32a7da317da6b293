/*
 * Follows a response's header lines one by one. Each "HTTP/" status line opens a new block and
 * clears the headers of any earlier one, so only the last block's headers remain. Field and folded
 * lines add to that block, and a blank line closes it; the head counts as final only when its
 * status is 200 or more, and once final every later line is ignored.
 */
#include "upstream/head_parser.hpp"

#include "util/text.hpp"

namespace upstream::detail {

namespace {

// "X: y\r\n" becomes "X: y"; a bare "\r\n" becomes the empty line that ends a block.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The code is the three characters after the first space: "HTTP/1.1 204 No Content" gives 204;
// anything else gives 0.
std::uint16_t parse_status(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view code = line.substr(space + 1, 3);
  if (code.size() != 3) return 0;
  std::uint16_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
  }
  return value;
}

}  // namespace

bool HeadParser::feed(std::string_view raw) {
  if (final_) return false;
  const std::string_view line = strip_line_end(raw);
  if (line.starts_with("HTTP/")) {
    start_block(line);
    return false;
  }
  // Lines before any status line are ignored.
  if (!in_block_) return false;
  if (line.empty()) {
    in_block_ = false;
    // A 1xx or unreadable (0) status closes the block without ending the head, so the next status
    // line starts over.
    final_ = status_ >= 200;
    return final_;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous value, joined by one
    // blank; a value neither starts nor ends with one.
    const std::string_view more = util::trim_blank_tab(line);
    // A folded line with no header before it is dropped.
    if (!headers_.empty() && !more.empty()) {
      std::string& value = headers_.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return false;
  }
  add_field(line);
  return false;
}

void HeadParser::start_block(std::string_view status_line) {
  status_ = parse_status(status_line);
  headers_.clear();
  headers_.reserve(16);
  in_block_ = true;
}

void HeadParser::add_field(std::string_view line) {
  const auto colon = line.find(':');
  // A line without a colon, or with an empty name, is dropped.
  if (colon == std::string_view::npos || colon == 0) return;
  Header h;
  h.name.reserve(colon);
  for (char c : util::trim_blank_tab(line.substr(0, colon))) h.name += util::ascii_lower(c);
  h.value = std::string(util::trim_blank_tab(line.substr(colon + 1)));
  headers_.push_back(std::move(h));
}

}  // namespace upstream::detail
