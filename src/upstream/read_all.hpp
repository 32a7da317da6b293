#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/byte_stream.hpp"
#include "util/result.hpp"

namespace upstream {

// Reads the rest of a body into one string; an error item gives the error text.
boost::asio::awaitable<util::Result<std::string, std::string>> read_all(runtime::ByteStream& body);

}  // namespace upstream
