#include "http/request_body.hpp"

#include <utility>

namespace http::detail {

namespace {

// Larger buffers are rare; keeping one per thread would hold their memory for good.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

thread_local std::string kept;

}  // namespace

std::string take_body_buffer() { return std::exchange(kept, std::string()); }

void give_back_body_buffer(std::string&& body) {
  if (body.capacity() > kKeptCapacity || body.capacity() <= kept.capacity()) return;
  body.clear();
  kept = std::move(body);
}

}  // namespace http::detail
