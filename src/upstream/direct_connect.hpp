#pragma once
// Opening a connection of the direct road: to each address of the host in the
// resolver's order until one takes it.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "upstream/direct_pool.hpp"

namespace upstream::detail {

// Completions go through `on`. The connection being tried is in `slot`, so that a head deadline can cancel it,
// and stays there once one is made. `stopped` is asked after each attempt: true
// ends them. The error is the last address's.
boost::asio::awaitable<boost::system::error_code> connect_first(
    boost::asio::io_context& io, DirectPool::Token on, std::span<const boost::asio::ip::tcp::endpoint> endpoints,
    std::string origin,
    std::shared_ptr<Connection>& slot, std::function<bool()> stopped);

}  // namespace upstream::detail
