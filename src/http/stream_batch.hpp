#pragma once
// The bytes of one write of a streamed body: the head, the chunk framing and the
// items' own strings, gathered for one vectored send instead of copied together.

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "runtime/byte_stream.hpp"

namespace http {

class StreamBatch {
 public:
  enum class Step : unsigned char { More, End, Failed };

  explicit StreamBatch(bool chunked) : chunked_(chunked) {}

  // Bytes sent as they are (the head).
  void add_raw(std::string bytes);
  // One item of the body, framed as a chunk when the body is chunked; an end adds the
  // last chunk, an error adds nothing.
  Step add(runtime::StreamItem item);

  bool empty() const { return count_ == 0; }
  // Enough for one write: a batch is bounded in bytes and in pieces.
  bool full() const { return bytes_ >= kMaxBytes || count_ + 3 > kMaxParts; }
  // Valid until the next change of the batch.
  std::span<const boost::asio::const_buffer> buffers() const { return {buffers_.data(), count_}; }
  void clear();

 private:
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  static constexpr std::size_t kMaxParts = 48;  // within the 64 pieces of one sendmsg

  void push(std::string part);

  // Fixed arrays: a batch is made per streamed answer and should cost no allocation
  // of its own.
  bool chunked_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
  std::array<std::string, kMaxParts> parts_;
  std::array<boost::asio::const_buffer, kMaxParts> buffers_;
};

}  // namespace http
