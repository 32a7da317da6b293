#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/byte_stream.hpp"
#include "util/result.hpp"

namespace upstream {

// The most of a body held in memory at once: a model's answer is a few MiB, and a
// peer's bigger body must not take the proxy's memory with it.
inline constexpr std::size_t kMaxHeldBody = 64 * 1024 * 1024;

struct ReadAllError {
  std::string message;
  bool too_large = false;  // more than the limit came; the rest was not read
};

// Reads the rest of a body into one string, up to `limit` bytes; an error item gives
// its text. Past the limit it stops pulling: dropping the body then ends the transfer.
boost::asio::awaitable<util::Result<std::string, ReadAllError>> read_all(runtime::ByteStream& body,
                                                                         std::size_t limit = kMaxHeldBody);

}  // namespace upstream
