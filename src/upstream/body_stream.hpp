#pragma once
// The body of an upstream response as a pull stream. Dropping it before its end
// cancels the transfer, which closes the upstream connection.

#include <memory>

#include "runtime/byte_stream.hpp"

namespace upstream::detail {

class Pool;
class Transfer;

class BodyStream final : public runtime::ByteStream {
 public:
  BodyStream(std::shared_ptr<Pool> pool, std::shared_ptr<Transfer> transfer);
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream() override;

  boost::asio::awaitable<runtime::StreamItem> next() override;
  std::optional<runtime::StreamItem> poll() override;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Transfer> transfer_;
  bool finished_ = false;
};

}  // namespace upstream::detail
