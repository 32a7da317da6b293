// The credential and gateway header rules on arbitrary header values, and the join of a
// scope into cache keys. A scope is never empty, clients with different credentials never
// share one, and no two scopes share a key namespace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/scope_key.hpp"
#include "router/scope.hpp"
#include "util/text.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::array<std::string_view, 4> kNames = {"authorization", "x-api-key", "x-tenant-id", "x-session-id"};

// Up to four values separated by NUL bytes; the first byte says which are present and
// where the peer comes from.
struct Input {
  http::Headers headers;
  bool trusted_peer = false;
};

Input split(std::string_view data) {
  Input in;
  if (data.empty()) return in;
  const auto flags = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  in.trusted_peer = (flags & 0x10) != 0;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::size_t end = data.find('\0');
    std::string_view value = data.substr(0, end);
    if ((flags & (1u << i)) != 0) in.headers.add(std::string(kNames[i]), std::string(value));
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  }
  return in;
}

bool holds_value(const http::Headers& h, std::string_view name) {
  auto v = h.first(name);
  return v && !util::trim_blank_tab(*v).empty();
}

bool is_digest_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto peer = boost::asio::ip::make_address(in.trusted_peer ? "10.1.2.3" : "192.168.1.1");
  router::scope::ScopeResolver resolver{*router::parse_trusted_proxy_cidrs("10.0.0.0/8"), true};
  const router::scope::Scope scope = resolver.from_request(in.headers, peer);
  require(!scope.tenant.empty() && !scope.session.empty());

  const router::scope::Scope by_credential = router::scope::credential_scope(in.headers);
  const auto credential = router::scope::credential_header(in.headers);
  // Anonymous only without any credential header value.
  const bool any_credential = holds_value(in.headers, "authorization") || holds_value(in.headers, "x-api-key");
  require(credential.has_value() == any_credential);
  if (credential) {
    require(by_credential.tenant.starts_with("cred:") && is_digest_hex(by_credential.tenant.substr(5)));
  } else {
    require(by_credential.tenant == "default");
  }
  require(by_credential.session == by_credential.tenant);
  if (!in.trusted_peer) require(scope == by_credential);

  // Scope values are trimmed, so the join must tell every pair apart, also the pairs
  // whose plain join with ":" is the same text.
  auto tenant = util::trim_blank_tab(in.headers.first("x-tenant-id").value_or(""));
  auto session = util::trim_blank_tab(in.headers.first("x-session-id").value_or(""));
  if (!tenant.empty() && !session.empty()) {
    const std::string ns = util::scope_key(tenant, session);
    require((ns == util::scope_key(session, tenant)) == (tenant == session));
    const std::string joined = std::string(tenant) + ":" + std::string(session);
    for (std::size_t p = joined.find(':'); p != std::string::npos; p = joined.find(':', p + 1)) {
      std::string_view left = util::trim_blank_tab(std::string_view(joined).substr(0, p));
      std::string_view right = util::trim_blank_tab(std::string_view(joined).substr(p + 1));
      if (left.empty() || right.empty() || (left == tenant && right == session)) continue;
      require(util::scope_key(left, right) != ns);
    }
  }
  return 0;
}
