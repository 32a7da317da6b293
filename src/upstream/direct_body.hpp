#pragma once
// The body of an answer on the direct road, read from its connection only when the
// consumer asks: what the kernel holds back is all the buffering, so a consumer that
// does not pull holds the upstream back. Read to its end, the connection goes back
// to the pool; dropped before, or broken, it is closed.

#include <memory>
#include <optional>

#include "runtime/byte_stream.hpp"
#include "upstream/response_reader.hpp"

namespace upstream::detail {

class Connection;
class DirectPool;

class DirectBody final : public runtime::ByteStream {
 public:
  // `conn` null: the body has already ended.
  DirectBody(std::shared_ptr<DirectPool> pool, std::shared_ptr<Connection> conn, ResponseReader reader);
  DirectBody(const DirectBody&) = delete;
  DirectBody& operator=(const DirectBody&) = delete;
  ~DirectBody() override;

  boost::asio::awaitable<runtime::StreamItem> next() override;
  std::optional<runtime::StreamItem> poll() override;

 private:
  // What the bytes already read give: a chunk, the end, an error, or nothing yet.
  std::optional<runtime::StreamItem> take_buffered();
  // On the pool's executor.
  boost::asio::awaitable<runtime::StreamItem> read_next();
  runtime::StreamItem fail(std::string kind, std::string text);
  void finish();

  std::shared_ptr<DirectPool> pool_;
  std::shared_ptr<Connection> conn_;  // null once the body has ended or failed
  ResponseReader reader_;
};

}  // namespace upstream::detail
