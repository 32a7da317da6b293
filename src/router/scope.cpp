/*
 * Resolves a request's client scope, a tenant and a session. Without gateway trust, with a peer
 * outside every trusted network, or with no usable tenant header, both fields come from the
 * credential: "cred:" plus its SHA-256 hex digest, or "default" when there is none. A trusted
 * peer's x-tenant-id sets the tenant, and the session is taken from x-session-id, else the bare
 * credential digest, else "default". The file also parses the comma-separated list of trusted
 * proxy networks.
 */
#include "router/scope.hpp"

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace router::scope {

namespace {

// A header value under the visible-ASCII rule, trimmed of blanks and tabs; none when empty.
std::optional<std::string_view> usable_value(const http::Headers& headers, std::string_view name) {
  auto v = headers.first(name);
  // A value with any byte outside visible ASCII and tab counts as absent; the check runs before
  // trimming.
  if (!v || !util::is_visible_ascii_or_tab(*v)) return std::nullopt;
  std::string_view t = util::trim_blank_tab(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string digest_hex(std::string_view credential) { return util::to_hex(util::sha256(credential)); }

}  // namespace

bool IpNetwork::contains(const boost::asio::ip::address& ip) const {
  if (address.is_v4() != ip.is_v4()) return false;
  if (address.is_v4()) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. A /24,
    // for example, gives the mask 0xFFFFFF00.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address.to_v4().to_uint() & mask) == (ip.to_v4().to_uint() & mask);
  }
  auto a = address.to_v6().to_bytes();
  auto b = ip.to_v6().to_bytes();
  unsigned bits = prefix;
  // Whole bytes are compared first, then a partial last byte. Prefix 52 checks six bytes fully and
  // the top four bits of the seventh; prefix 0 matches every IPv6 address.
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    // When take is 4, 0xFF << 4 is 0xFF0, which truncates to 0xF0; when take is 8 the mask is
    // 0xFF.
    auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

namespace {

// "Bearer" in any letter case, then at least one blank or tab: auth schemes are
// case-insensitive. The token is the rest, trimmed.
std::optional<std::string_view> bearer_token(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  // The value must be longer than "bearer" so that the separator at index 6 exists.
  if (value.size() <= kScheme.size() || !util::iequals_ascii(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const char sep = value[kScheme.size()];
  if (sep != ' ' && sep != '\t') return std::nullopt;
  // Trimming starts at the separator, so any run of blanks and tabs between the scheme and the
  // token falls away.
  std::string_view token = util::trim_blank_tab(value.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

bool is_blank(std::string_view v) { return util::trim_blank_tab(v).empty(); }

}  // namespace

std::optional<std::string> credential_header(const http::Headers& headers) {
  auto auth = headers.first("authorization");
  // An authorization value with bytes outside the visible rule skips bearer parsing here, but may
  // still be taken whole further down.
  if (auth && util::is_visible_ascii_or_tab(*auth)) {
    if (auto token = bearer_token(*auth)) return std::string(*token);
  }
  // A non-bearer authorization does not block x-api-key; the key wins over it.
  if (auto key = usable_value(headers, "x-api-key")) return std::string(*key);
  // Any other value still names its client: taken whole, so that clients the rules
  // above do not recognise never share the anonymous scope (and its cache entries).
  if (auth && !is_blank(*auth)) return std::string(*auth);
  // As the last resort the raw x-api-key is taken, untrimmed and without the visible-ASCII check.
  if (auto key = headers.first("x-api-key"); key && !is_blank(*key)) return std::string(*key);
  return std::nullopt;
}

Scope credential_scope(const http::Headers& headers) {
  auto credential = credential_header(headers);
  if (!credential) return {"default", "default"};
  // Tenant and session get the same id. The scope carries only the digest of the credential, never
  // the credential itself.
  std::string id = "cred:" + digest_hex(*credential);
  return {id, id};
}

Scope ScopeResolver::from_request(const http::Headers& headers, const boost::asio::ip::address& peer) const {
  // With trust on but an empty trusted_proxies list, no peer matches, so every request falls back
  // to its credential.
  if (!trust_upstream_gateway) return credential_scope(headers);
  bool trusted = false;
  for (const auto& net : trusted_proxies) {
    if (net.contains(peer)) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return credential_scope(headers);
  auto tenant = usable_value(headers, "x-tenant-id");
  if (!tenant) return credential_scope(headers);
  if (auto session = usable_value(headers, "x-session-id")) return {std::string(*tenant), std::string(*session)};
  // Here the session is the bare hex digest, without the "cred:" prefix that credential_scope
  // adds.
  if (auto credential = credential_header(headers)) return {std::string(*tenant), digest_hex(*credential)};
  return {std::string(*tenant), "default"};
}

}  // namespace router::scope

namespace router {

namespace {

std::optional<scope::IpNetwork> parse_network(std::string_view piece) {
  auto slash = piece.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr_text = piece.substr(0, slash);
  std::string_view prefix_text = piece.substr(slash + 1);
  // A zone suffix such as "fe80::1%1" is refused before the address is parsed.
  if (addr_text.find('%') != std::string_view::npos) return std::nullopt;  // no zone identifiers
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(addr_text), ec);
  if (ec) return std::nullopt;
  // Capping the digit count keeps the value from overflowing. "032" fails for IPv4 (two digits at
  // most), while "064" is read as 64 for IPv6.
  std::size_t max_digits = addr.is_v4() ? 2 : 3;
  unsigned max_prefix = addr.is_v4() ? 32 : 128;
  if (prefix_text.empty() || prefix_text.size() > max_digits) return std::nullopt;
  unsigned prefix = 0;
  for (char c : prefix_text) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > max_prefix) return std::nullopt;
  return scope::IpNetwork{addr, prefix};
}

}  // namespace

util::Result<std::vector<scope::IpNetwork>, std::string> parse_trusted_proxy_cidrs(std::string_view text) {
  std::vector<scope::IpNetwork> out;
  for (std::string_view raw : util::split(text, ',')) {
    std::string_view piece = util::trim_unicode(raw);
    // Pieces left empty by a stray or trailing comma are skipped, so blank text yields an empty
    // list.
    if (piece.empty()) continue;
    auto net = parse_network(piece);
    // The same message is used whether the address or the prefix is at fault.
    if (!net) return util::Err{"invalid CIDR " + std::string(piece) + ": invalid IP address syntax"};
    out.push_back(*net);
  }
  return out;
}

}  // namespace router
