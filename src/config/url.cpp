#include "config/url.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"

namespace config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool valid_ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && s[i] == '.') {  // trailing dotted IPv4
      std::string_view v4 = s.substr(start);
      int parts = 0;
      std::size_t j = 0;
      while (j <= v4.size()) {
        std::size_t dot = std::min(v4.find('.', j), v4.size());
        auto n = util::parse_u64(v4.substr(j, dot - j));
        if (!n || *n > 255 || dot == j || v4[j] == '+') return false;
        ++parts;
        j = dot + 1;
      }
      return parts == 4 && (groups + 2 == 8 || (compressed && groups + 2 < 8));
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.size() >= 2 && host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
  for (unsigned char c : host) {
    if (forbidden_host_char(c)) return false;
  }
  // A host whose last label is numeric must be a valid IPv4 address.
  std::string_view h = host;
  if (h.back() == '.') h.remove_suffix(1);
  auto last_dot = h.rfind('.');
  std::string_view last = last_dot == std::string_view::npos ? h : h.substr(last_dot + 1);
  bool numeric = !last.empty() && std::all_of(last.begin(), last.end(), is_digit);
  if (!numeric) return true;
  int parts = 0;
  std::size_t j = 0;
  while (j <= h.size()) {
    std::size_t dot = std::min(h.find('.', j), h.size());
    auto n = util::parse_u64(h.substr(j, dot - j));
    if (!n || dot == j || h[j] == '+') return false;
    ++parts;
    if (parts > 4) return false;
    if (dot == h.size() && *n >= (1ULL << (8 * (5 - parts)))) return false;
    if (dot != h.size() && *n > 255) return false;
    j = dot + 1;
  }
  return true;
}

bool is_special_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "ws", "wss", "ftp"}) {
    if (util::iequals_ascii(scheme, s)) return true;
  }
  return false;
}

}  // namespace

std::string url_for_log(std::string_view text) {
  // URL parsing drops tabs and line breaks wherever they stand, so they must not hide
  // a password from the search below; the text logged goes without them.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  std::size_t start = 0;
  while (start < out.size() && static_cast<unsigned char>(out[start]) <= 0x20) ++start;
  std::size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon == start || !is_alpha(out[start])) return out;
  std::string_view scheme = std::string_view(out).substr(start, colon - start);
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return out;
  }
  // Where the authority starts: special schemes take any run of slashes, others need two.
  std::size_t from = colon + 1;
  const bool special = is_special_scheme(scheme);
  if (special) {
    while (from < out.size() && (out[from] == '/' || out[from] == '\\')) ++from;
  } else if (std::string_view(out).substr(from, 2) == "//") {
    from += 2;
  } else {
    return out;
  }
  const std::size_t end = out.find_first_of(special ? "/\\?#" : "/?#", from);
  const std::size_t at = std::string_view(out).substr(from, end == std::string::npos ? end : end - from).rfind('@');
  if (at == std::string::npos) return out;
  // The password is masked; without one the user part is, as it may be a token itself.
  const std::size_t sep = std::string_view(out).substr(from, at).find(':');
  if (sep != std::string::npos && sep + 1 < at) {
    out.replace(from + sep + 1, at - sep - 1, "***");
  } else {
    const std::size_t user = sep == std::string::npos ? at : sep;
    if (user > 0) out.replace(from, user, "***");
  }
  return out;
}

bool is_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and newlines removed.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  if (s.empty() || !is_alpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return false;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme.push_back(util::ascii_lower(s[k]));
  std::string_view rest = std::string_view(s).substr(i + 1);
  bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (!special) return true;  // file: and opaque schemes accept any remainder
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
      auto n = util::parse_u64(port);
      if (!n || *n > 65535) return false;
    }
  }
  return valid_host(host);
}

}  // namespace config
