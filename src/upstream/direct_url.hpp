#pragma once
// The URLs the direct road reads itself: http or https, a host name or an IP
// address, a port, and a path and query that curl would send as they are. Any other
// URL (user info, dot segments, bytes curl would encode or refuse, numbers curl would
// rewrite as an address...) gives nothing and takes the curl road, so that both roads
// put the same request on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upstream::detail {

struct DirectUrl {
  bool tls = false;
  std::string host;  // as written (names keep their case), without an IPv6 address's brackets
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::string authority;  // the Host header: the host, and ":port" unless it is the scheme's own
  std::string origin;     // "scheme://host:port" in lower case, the port always written
  std::string target;     // path and query; "/" when the URL has no path
};

std::optional<DirectUrl> parse_direct_url(std::string_view url);

}  // namespace upstream::detail
