#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace server {

// "1.2.3.4:80" and "[::1]:80" as written, "localhost:80" on the loopback address,
// ":PORT" as 0.0.0.0:PORT; nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_addr(std::string_view text);

// What parse_listen_addr gives, else 0.0.0.0:8080.
boost::asio::ip::tcp::endpoint normalize_listen_addr(std::string_view text);

}  // namespace server
