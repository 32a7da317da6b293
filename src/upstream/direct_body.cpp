/*
 * Hands out a direct-road response body chunk by chunk from the connection's read buffer, and
 * reads more from the socket only when the buffered bytes give nothing. take_buffered feeds the
 * unread bytes to the ResponseReader. poll uses only those bytes, while next reads on the pool's
 * executor, moving there through run_on when the caller runs elsewhere. Every way out nulls conn_:
 * finish returns a reusable connection to the pool or closes it, and fail closes it and yields an
 * error. After that, each call returns the end.
 */
#include "upstream/direct_body.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "upstream/direct_conn.hpp"
#include "upstream/direct_pool.hpp"
#include "upstream/run_on.hpp"

// GCC 12 takes a coroutine frame's own operator delete for a mismatched one once it
// inlines a coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace upstream::detail {

namespace asio = boost::asio;
using runtime::StreamItem;

DirectBody::DirectBody(std::shared_ptr<DirectPool> pool, std::shared_ptr<Connection> conn, ResponseReader reader)
    : pool_(std::move(pool)), conn_(std::move(conn)), reader_(std::move(reader)) {}

// A body dropped before its end still holds the connection with part of the answer unread, so it
// is closed rather than pooled.
DirectBody::~DirectBody() {
  if (conn_) conn_->close();
}

void DirectBody::finish() {
  if (reader_.reusable()) {
    pool_->give(std::move(conn_));
    return;
  }
  conn_->close();
  conn_.reset();
}

StreamItem DirectBody::fail(std::string kind, std::string text) {
  conn_->close();
  conn_.reset();
  return StreamItem::error(std::move(kind), std::move(text));
}

// A Done with output both finishes and returns the chunk; the next call then finds conn_ null and
// returns the end.
std::optional<StreamItem> DirectBody::take_buffered() {
  if (!conn_) return StreamItem::end();
  std::string out;
  std::size_t used = 0;
  const auto progress = reader_.read_body(conn_->unread(), used, out);
  conn_->consume(used);
  if (progress == ResponseReader::Progress::Failed) return fail("connection reset", reader_.error());
  if (progress == ResponseReader::Progress::Done) finish();
  if (!out.empty()) return StreamItem::chunk(std::move(out));
  if (!conn_) return StreamItem::end();
  // Nothing decoded yet: the caller has to read more from the socket.
  return std::nullopt;
}

std::optional<StreamItem> DirectBody::poll() { return take_buffered(); }

asio::awaitable<StreamItem> DirectBody::next() {
  if (!conn_) co_return StreamItem::end();
  // One thread runs the caller and the pool, as in the server.
  if (pool_->is_own(co_await asio::this_coro::executor)) co_return co_await read_next();
  // The check is made on the caller's side before moving to the pool; read_next checks again
  // there.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return fail("cancelled", "body read cancelled");
  auto read = read_next();
  co_return co_await run_on(pool_->executor(), std::move(read));
}

asio::awaitable<StreamItem> DirectBody::read_next() {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  DirectPool::Token on_pool = pool_->token();
  for (;;) {
    if (cancel.cancelled() != asio::cancellation_type::none) co_return fail("cancelled", "body read cancelled");
    if (auto item = take_buffered()) co_return std::move(*item);
    // Reads into the room after the bytes still unread, so a partial chunk stays in front of the
    // new bytes.
    auto [ec, n] = co_await conn_->async_read_some(conn_->space(), on_pool);
    if (ec == asio::error::operation_aborted || cancel.cancelled() != asio::cancellation_type::none) {
      co_return fail("cancelled", "body read cancelled");
    }
    conn_->commit(n);
    // The reader decides whether the close is a valid end, such as a body delimited by the close;
    // if the body was cut short, this returns Failed.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      // Most servers end a body read until the close without a TLS close_notify.
      if (reader_.read_eof() == ResponseReader::Progress::Failed) co_return fail("connection reset", reader_.error());
      finish();
      co_return StreamItem::end();
    }
    if (ec) co_return fail("connection reset", "Recv failure: " + ec.message());
  }
}

}  // namespace upstream::detail
