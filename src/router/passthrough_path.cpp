#include "router/passthrough_path.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace router::handlers {

namespace {

// An upstream decoding more often than this is not plausible; a path that still
// decodes further after these rounds is refused.
constexpr int kDecodeRounds = 4;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding; nothing when there is no valid escape to decode.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
      if (!changed) out.assign(s.substr(0, i));
      changed = true;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (changed) {
      out.push_back(s[i]);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// How many dots a segment starts with, %2e read as "." unless `literal`, and the rest after them.
std::size_t leading_dots(std::string_view seg, std::string_view& rest, bool literal = false) {
  std::size_t dots = 0;
  std::size_t i = 0;
  while (i < seg.size()) {
    if (seg[i] == '.') {
      i += 1;
    } else if (!literal && seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' &&
               (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      break;
    }
    ++dots;
  }
  rest = seg.substr(i);
  return dots;
}

// "." is 1, ".." is 2, anything else 0.
int dot_segment(std::string_view seg, bool literal) {
  std::string_view rest;
  std::size_t dots = leading_dots(seg, rest, literal);
  return rest.empty() && dots <= 2 ? static_cast<int>(dots) : 0;
}

// An upstream that merges "//" before it resolves ".." counts empty segments for
// nothing; one that does not (`keep_empty`) has ".." remove an empty segment instead
// of the one before it. One that resolves dots before it decodes (`literal`) takes
// "%2e" for a name, so "/v1/../%2e/v1/" is "/%2e/v1/" there. A path must stay under
// "/v1/" every way.
bool resolves_under_v1(std::string_view path, bool keep_empty, bool literal) {
  std::vector<std::string_view> out;
  std::size_t pos = 1;  // path begins with "/"
  bool trailing = false;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string_view::npos;
    if (last) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    int dots = dot_segment(seg, literal);
    trailing = dots != 0 || seg.empty();
    if (dots == 2) {
      if (!out.empty()) out.pop_back();
    } else if (dots == 0 && (!seg.empty() || (keep_empty && !last))) {
      out.push_back(seg);
    }
    pos = slash + 1;
  }
  // "/v1/" followed by anything: the first segment is "v1" and a slash follows it.
  return !out.empty() && out[0] == "v1" && (out.size() >= 2 || trailing);
}

bool has_dots_then_semicolon(std::string_view path) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view rest;
    if (leading_dots(path.substr(pos, slash - pos), rest) > 0 && rest.starts_with(';')) return true;
    pos = slash + 1;
  }
  return false;
}

// Each segment cut at its first ";": how an upstream that takes path parameters reads
// it, where "/v1/;/../x" is "/v1//../x".
std::string without_parameters(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool in_parameter = false;
  for (char c : path) {
    if (c == '/') in_parameter = false;
    if (c == ';') in_parameter = true;
    if (!in_parameter) out.push_back(c);
  }
  return out;
}

bool form_is_safe(std::string_view path) {
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  if (has_dots_then_semicolon(path) || !stays_under_v1(path)) return false;
  return path.find(';') == std::string_view::npos || stays_under_v1(without_parameters(path));
}

}  // namespace

std::string_view origin_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos) return target;
  std::string_view rest = target.substr(scheme_end + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);
}

bool stays_under_v1(std::string_view path) {
  for (bool literal : {false, true}) {
    if (!resolves_under_v1(path, false, literal) || !resolves_under_v1(path, true, literal)) return false;
  }
  return true;
}

bool may_pass_through(std::string_view path) {
  if (!path.starts_with("/v1/") || !form_is_safe(path)) return false;
  std::string form(path);
  for (int round = 0; round < kDecodeRounds; ++round) {
    std::optional<std::string> decoded = percent_decode(form);
    if (!decoded) return true;
    if (!form_is_safe(*decoded)) return false;
    form = std::move(*decoded);
  }
  return !percent_decode(form).has_value();
}

}  // namespace router::handlers
