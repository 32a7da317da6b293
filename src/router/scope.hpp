#pragma once
// The client scope of a request: from gateway headers when the peer is a trusted
// proxy, otherwise from a digest of the caller's credential.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/headers.hpp"
#include "util/result.hpp"

namespace router::scope {

struct Scope {
  std::string tenant;
  std::string session;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// An IP network; host bits are kept as written, containment uses the prefix only.
struct IpNetwork {
  boost::asio::ip::address address;
  unsigned prefix = 0;
  // IPv4 networks contain IPv4 addresses only, IPv6 networks IPv6 addresses only.
  bool contains(const boost::asio::ip::address& ip) const;
};

struct ScopeResolver {
  std::vector<IpNetwork> trusted_proxies;
  bool trust_upstream_gateway = false;

  Scope from_request(const http::Headers& headers, const boost::asio::ip::address& peer) const;
};

// The bearer token of "authorization" (scheme in any case), else the "x-api-key"
// value, trimmed; else any other non-blank value of either header, whole. None only
// when neither header holds anything.
std::optional<std::string> credential_header(const http::Headers& headers);
Scope credential_scope(const http::Headers& headers);

}  // namespace router::scope

namespace router {

// Comma-separated CIDR networks; empty pieces are skipped; the first bad piece fails
// the whole list with "invalid CIDR {piece}: invalid IP address syntax".
util::Result<std::vector<scope::IpNetwork>, std::string> parse_trusted_proxy_cidrs(std::string_view text);

}  // namespace router
