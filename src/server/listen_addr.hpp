#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace server {

// "1.2.3.4:80" and "[::1]:80" as written; ":PORT" as 0.0.0.0:PORT; anything else 0.0.0.0:8080.
boost::asio::ip::tcp::endpoint normalize_listen_addr(std::string_view text);

}  // namespace server
