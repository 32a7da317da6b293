/*
 * Records a request in metrics exactly once. finish records it and sets recorded, so any later
 * call does nothing. Metered wraps a byte stream and calls finish on the first item that is not a
 * chunk. It then drops both the inner stream and the guard, so later next and poll calls answer
 * end without touching the inner stream.
 */
#include "router/metered_stream.hpp"

namespace router::handlers {

void MeteredStream::finish() {
  if (recorded) return;
  recorded = true;
  metrics.record_request(provider, route, stream, cache_status, util::Duration::from_chrono(util::MonoClock::now() - start));
}

namespace {

class Metered final : public runtime::ByteStream {
 public:
  Metered(runtime::ByteStreamPtr inner, std::unique_ptr<MeteredStream> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

  boost::asio::awaitable<runtime::StreamItem> next() override {
    if (!inner_) co_return runtime::StreamItem::end();
    co_return settle(co_await inner_->next());
  }

  // Once the inner stream is gone, the wrapper is always at a boundary.
  bool at_boundary() const noexcept override { return !inner_ || inner_->at_boundary(); }

  std::optional<runtime::StreamItem> poll() override {
    if (!inner_) return runtime::StreamItem::end();
    if (auto item = inner_->poll()) return settle(std::move(*item));
    return std::nullopt;
  }

 private:
  runtime::StreamItem settle(runtime::StreamItem item) {
    // Any item that is not a chunk, meaning an end or an error, ends metering; chunks pass through
    // untouched.
    if (!item.is_chunk()) {
      guard_->finish();
      inner_.reset();
      guard_.reset();
    }
    return item;
  }

  runtime::ByteStreamPtr inner_;
  std::unique_ptr<MeteredStream> guard_;
};

}  // namespace

runtime::ByteStreamPtr metered_stream(runtime::ByteStreamPtr inner, std::unique_ptr<MeteredStream> guard) {
  return std::make_unique<Metered>(std::move(inner), std::move(guard));
}

}  // namespace router::handlers
