/*
 * Adapts an upstream Transfer to a pull stream. poll reads without waiting, and next waits for
 * transfer events between reads. finished_ is set on the first end or error item. After that both
 * return end, and the destructor then skips cancelling unless ends_at_head.
 */
#include "upstream/body_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/pool.hpp"
#include "upstream/transfer.hpp"

namespace upstream::detail {

namespace asio = boost::asio;

BodyStream::BodyStream(std::shared_ptr<Pool> pool, std::shared_ptr<Transfer> transfer)
    : pool_(std::move(pool)), transfer_(std::move(transfer)) {}

BodyStream::~BodyStream() {
  if (finished_ && !transfer_->ends_at_head()) return;
  transfer_->cancel();
  pool_->abort(transfer_);
}

std::optional<runtime::StreamItem> BodyStream::poll() {
  if (finished_) return runtime::StreamItem::end();
  Transfer::BodyPoll poll = transfer_->poll_body();
  // A resume the poll reports goes to the pool before the item is returned.
  if (poll.resume) pool_->resume(transfer_);
  if (poll.item && !poll.item->is_chunk()) finished_ = true;
  return std::move(poll.item);
}

asio::awaitable<runtime::StreamItem> BodyStream::next() {
  if (finished_) co_return runtime::StreamItem::end();
  for (;;) {
    Transfer::BodyPoll poll = transfer_->poll_body();
    if (poll.resume) pool_->resume(transfer_);
    if (poll.item) {
      if (!poll.item->is_chunk()) finished_ = true;
      co_return std::move(*poll.item);
    }
    // Cancellation is checked only after an empty poll, so data already buffered still goes out.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      // With finished_ set, the destructor does not cancel and abort a second time.
      finished_ = true;
      transfer_->cancel();
      pool_->abort(transfer_);
      co_return runtime::StreamItem::error("cancelled", "body read cancelled");
    }
    boost::system::error_code ec;
    // The wait's error is discarded: the loop polls again either way.
    co_await transfer_->async_wait_event(poll.seen, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace upstream::detail
