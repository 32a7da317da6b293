#include "http/stream_batch.hpp"

#include <cassert>
#include <cstdio>

namespace http {

void StreamBatch::push(std::string part) {
  assert(count_ < kMaxParts);  // callers add only while !full()
  bytes_ += part.size();
  parts_[count_] = std::move(part);
  // A short part lives inside its string object, which stays put in the array.
  buffers_[count_] = boost::asio::const_buffer(parts_[count_].data(), parts_[count_].size());
  ++count_;
}

void StreamBatch::add_raw(std::string bytes) {
  if (!bytes.empty()) push(std::move(bytes));
}

StreamBatch::Step StreamBatch::add(runtime::StreamItem item) {
  if (item.is_error()) return Step::Failed;
  if (item.is_end()) {
    if (chunked_) push("0\r\n\r\n");
    return Step::End;
  }
  if (item.data.empty()) return Step::More;  // an empty chunk would end a chunked body
  if (!chunked_) {
    push(std::move(item.data));
    return Step::More;
  }
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", item.data.size());
  push(std::string(size, static_cast<std::size_t>(n)));  // short: no allocation
  push(std::move(item.data));
  push("\r\n");
  return Step::More;
}

void StreamBatch::clear() {
  for (std::size_t i = 0; i < count_; ++i) parts_[i] = std::string();
  count_ = 0;
  bytes_ = 0;
}

}  // namespace http
