/*
 * Decides whether a URL can be sent by the direct road and, if so, splits it into the parts the
 * request needs. parse_direct_url removes the scheme, cuts the authority from the path and query,
 * drops any fragment, and checks the host with is_plain_ipv6, is_plain_ipv4 or is_plain_name, the
 * port with parse_port and the target with is_plain_target. If any check fails, it returns
 * nothing. Otherwise it builds host, authority, origin and target from the checked pieces.
 */
#include "upstream/direct_url.hpp"

#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "util/text.hpp"

namespace upstream::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_'; }

// Four decimal parts without leading zeros: the only address form curl does not rewrite.
bool is_plain_ipv4(std::string_view s) {
  // Empty parts are kept, so "1..2.3" has four parts and is then refused for its empty one, and
  // "1.2.3" fails the count.
  const std::vector<std::string_view> parts = util::split(s, '.');
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    // At most three digits keeps v below 1000, so it cannot overflow; "01" is refused for its
    // leading zero and "256" by the range check below.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

// A host name curl takes as it is. A name whose labels all start with a digit may be
// an address in a form curl rewrites ("127.1", "0x7f.1"), so it is not one.
bool is_plain_name(std::string_view s) {
  // Rejects empty labels at either end or in the middle.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  bool named = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_name_char(s[i])) return false;
    // A label starting with a non-digit makes the name plain: "a1.2" passes, while "127.1" and
    // "0x7f.1" never set it.
    if ((i == 0 || s[i - 1] == '.') && !is_digit(s[i])) named = true;
  }
  return named;
}

// The IPv6 text curl writes back unchanged: the canonical form, without a zone.
bool is_plain_ipv6(std::string_view s) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v6(std::string(s), ec);
  if (ec || s.find('%') != std::string_view::npos) return false;
  std::string lower;
  for (char c : s) lower += util::ascii_lower(c);
  // Only canonical text matches: "::1" passes, "0:0::1" prints as "::1" and is refused.
  return a.to_string() == lower;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Port 0 and any leading zero are refused; five digits at most keep v within unsigned range
  // before the 65535 check.
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Bytes curl sends as they are in a path or query: visible ASCII but the backslash.
bool is_plain_target(std::string_view s) {
  for (char c : s) {
    // Any byte outside 0x21..0x7e fails whether char is signed or not: a high byte is either
    // negative or at least 0x7f.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  // curl removes dot segments from the path.
  std::string_view path = s.substr(0, s.find('?'));
  // The path starts with '/' (the authority ends there), so each turn drops one '/' and one
  // segment: "/a/./b" stops at ".".
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    const std::string_view seg = path.substr(0, path.find('/'));
    if (seg == "." || seg == "..") return false;
    path.remove_prefix(seg.size());
  }
  return true;
}

}  // namespace

std::optional<DirectUrl> parse_direct_url(std::string_view url) {
  DirectUrl out;
  // The scheme is matched in any case and must be followed by at least one byte.
  if (url.size() > 7 && util::iequals_ascii(url.substr(0, 7), "http://")) {
    url.remove_prefix(7);
  } else if (url.size() > 8 && util::iequals_ascii(url.substr(0, 8), "https://")) {
    out.tls = true;
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const std::size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));  // a fragment never travels

  std::string_view host;
  std::string_view port_text;
  // After ']' only ":port" may follow; "[::1]:" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (!is_plain_ipv6(host)) return std::nullopt;
    out.ip_literal = true;
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
    if (!authority.empty()) port_text = authority.substr(1);
    if (!authority.empty() && port_text.empty()) return std::nullopt;
  } else {
    // A second colon stays in port_text, where parse_port refuses it; an '@' from user info fails
    // the host check.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    out.ip_literal = is_plain_ipv4(host);
    if (!out.ip_literal && !is_plain_name(host)) return std::nullopt;
  }
  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  if (!rest.empty() && !is_plain_target(rest)) return std::nullopt;

  out.host = std::string(host);
  // Only an IPv6 address contains ':', so only it gets its brackets back.
  const bool bracketed = host.find(':') != std::string_view::npos;
  const std::string written = bracketed ? "[" + out.host + "]" : out.host;
  out.authority = written;
  if (out.port != default_port) out.authority += ":" + std::to_string(out.port);
  out.origin = out.tls ? "https://" : "http://";
  for (char c : written) out.origin += util::ascii_lower(c);
  out.origin += ":" + std::to_string(out.port);
  if (rest.empty() || rest.front() == '?') out.target = "/";
  out.target += rest;
  return out;
}

}  // namespace upstream::detail
