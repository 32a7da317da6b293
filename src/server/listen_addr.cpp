#include "server/listen_addr.hpp"

#include <optional>
#include <string>

#include "util/text.hpp"

namespace server {

namespace {

using boost::asio::ip::tcp;

// Digits only, one leading '+' allowed, a value of at most 65535 (leading zeros count
// for nothing, however many there are).
std::optional<unsigned short> parse_port(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit prevents overflow. Leading zeros keep v at 0, so "00080" is 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(v);
}

// Dotted decimal, four parts of one to three digits, each at most 255.
bool is_dotted_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == start || v > 255) return false;
    if (i - start > 1 && s[start] == '0') return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    // The port must follow "]:", so a bracketed address with no port fails.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    if (host.find('%') != std::string::npos) return std::nullopt;
    auto addr = boost::asio::ip::make_address_v6(host, ec);
    auto port = parse_port(text.substr(close + 2), false);
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(addr, *port);
  }
  // The last colon splits host from port. An unbracketed IPv6 address then leaves a host that
  // fails the dotted check.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // A user who names the loopback by its name must not get every interface instead.
  if (util::iequals_ascii(host, "localhost")) host = "127.0.0.1";
  if (!is_dotted_ipv4(host)) return std::nullopt;
  auto addr = boost::asio::ip::make_address_v4(std::string(host), ec);
  auto port = parse_port(text.substr(colon + 1), false);
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(addr, *port);
}

}  // namespace

std::optional<tcp::endpoint> parse_listen_addr(std::string_view text) {
  if (auto ep = parse_socket_addr(text)) return *ep;
  // Only this shape accepts a '+', as in ":+8080"; ":" alone fails the size check.
  if (text.size() > 1 && text.front() == ':') {
    if (auto port = parse_port(text.substr(1), true)) return tcp::endpoint(boost::asio::ip::address_v4::any(), *port);
  }
  return std::nullopt;
}

tcp::endpoint normalize_listen_addr(std::string_view text) {
  return parse_listen_addr(text).value_or(tcp::endpoint(boost::asio::ip::address_v4::any(), 8080));
}

}  // namespace server
