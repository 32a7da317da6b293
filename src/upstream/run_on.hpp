#pragma once
// Awaiting work that runs on another executor than the caller's, with the caller's
// cancellation carried over to it.

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace upstream::detail {

namespace run_on_parts {

struct Bridge {
  boost::asio::cancellation_signal signal;  // the work's; emitted on the work's executor
  bool done = false;                         // set there once the work has ended
};

// In the caller's slot: emitted on the caller's executor, it passes the cancellation
// on to the work's.
struct Forward {
  Forward(boost::asio::any_io_executor e, std::shared_ptr<Bridge> b) : ex(std::move(e)), bridge(std::move(b)) {}
  void operator()(boost::asio::cancellation_type type) {
    boost::asio::post(ex, [b = bridge, type] {
      if (!b->done) b->signal.emit(type);
    });
  }
  boost::asio::any_io_executor ex;
  std::shared_ptr<Bridge> bridge;
};

// A cancellation ends the work's waits, which look at it themselves; it is not thrown.
template <class T>
boost::asio::awaitable<void> quietly(boost::asio::awaitable<T> work, std::optional<T>& out) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  out.emplace(co_await std::move(work));
}

}  // namespace run_on_parts

// Runs `work` on `ex`, which runs one handler at a time, and resumes the caller on
// its own executor. The caller's cancellation reaches `work` on `ex`, whatever `work`
// is doing then. (co_spawn's own hand-over may emit it once the work is over, into
// freed memory.)
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  using run_on_parts::Bridge;
  std::optional<T> result;  // in the caller's frame, which waits for the work
  auto start = [&](auto handler) {
    auto bridge = std::make_shared<Bridge>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<run_on_parts::Forward>(ex, bridge);
    auto done = [bridge, h = std::move(handler)](std::exception_ptr e) mutable {
      bridge->done = true;
      auto home = asio::get_associated_executor(h);
      asio::dispatch(home, asio::append(std::move(h), e));
    };
    asio::co_spawn(ex, run_on_parts::quietly(std::move(work), result),
                   asio::bind_cancellation_slot(bridge->signal.slot(), std::move(done)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(start, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace upstream::detail
