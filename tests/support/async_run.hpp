#pragma once
// Runs a coroutine to its end on a private io_context; for unit tests of streams.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/byte_stream.hpp"

namespace testing_support {

template <class T>
T run_awaitable(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Every item of a stream up to and including its end or error.
inline boost::asio::awaitable<std::vector<runtime::StreamItem>> collect(runtime::ByteStream& s) {
  std::vector<runtime::StreamItem> out;
  for (;;) {
    out.push_back(co_await s.next());
    if (!out.back().is_chunk()) co_return out;
  }
}

// A stream that gives scripted items, then the end.
class ScriptedStream final : public runtime::ByteStream {
 public:
  explicit ScriptedStream(std::vector<runtime::StreamItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<runtime::StreamItem> next() override {
    if (pos_ == items_.size()) co_return runtime::StreamItem::end();
    co_return items_[pos_++];
  }

 private:
  std::vector<runtime::StreamItem> items_;
  std::size_t pos_ = 0;
};

inline std::vector<runtime::StreamItem> chunks(std::initializer_list<std::string_view> parts) {
  std::vector<runtime::StreamItem> out;
  for (auto p : parts) out.push_back(runtime::StreamItem::chunk(std::string(p)));
  return out;
}

}  // namespace testing_support
