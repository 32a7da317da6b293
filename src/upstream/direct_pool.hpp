#pragma once
// The direct road's connections on one io_context: idle ones by origin, watched so
// that one the upstream closes is dropped at once, closed beyond the allowance
// soon after a burst and after 90 s idle; and the head deadlines of the calls in
// flight, all on one timer.
//
// Everything here, and every call and body using it, runs on the pool's executor:
// the io_context itself when one thread runs it, else a strand of it. Nothing is
// locked and no handler of a call crosses to another thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "upstream/direct_conn.hpp"
#include "upstream/io_shutdown.hpp"

namespace upstream::detail {

class DirectPool : public std::enable_shared_from_this<DirectPool>, public IoShutdownListener {
 public:
  using Clock = std::chrono::steady_clock;
  // Idle connections beyond the allowance go once idle this long: under steady load
  // a connection is idle only between two requests.
  static constexpr std::chrono::seconds kIdleGrace{2};
  static constexpr std::chrono::seconds kIdleLifetime{90};

  // `one_thread`: a single thread runs `io`, so the pool needs no strand.
  static std::shared_ptr<DirectPool> create(boost::asio::io_context& io, bool one_thread,
                                            std::size_t idle_per_origin, std::chrono::milliseconds head_timeout);
  DirectPool(const DirectPool&) = delete;
  DirectPool& operator=(const DirectPool&) = delete;
  ~DirectPool();

  boost::asio::io_context& io() const noexcept { return io_; }
  boost::asio::any_io_executor executor() const;
  // Whether the caller runs on the pool's executor now.
  bool running_here() const noexcept;
  // Whether a coroutine on `ex` runs on the pool's executor. Not the same as
  // running_here(): a handler of another strand may run nested in one of the pool's.
  bool is_own(const boost::asio::any_io_executor& ex) const { return ex == executor(); }
  // The completion token of the pool's I/O: the coroutine awaiting it resumes on the
  // pool's executor, whatever its own.
  using Token =
      boost::asio::executor_binder<boost::asio::as_tuple_t<boost::asio::deferred_t>, boost::asio::any_io_executor>;
  Token token() const { return boost::asio::bind_executor(executor(), boost::asio::as_tuple(boost::asio::deferred)); }
  std::chrono::milliseconds head_timeout() const noexcept { return head_timeout_; }

  // On the pool's executor: an idle connection to `origin`, its watch ended; null when there is none.
  std::shared_ptr<Connection> take(const std::string& origin);
  // From anywhere: `c`, its answer read to the end, waits for the next call.
  void give(std::shared_ptr<Connection> c);

  // The head deadline of one call, from its start until its head is in. At the
  // deadline the connection the call holds in `slot` has its operation cancelled.
  class HeadDeadline {
   public:
    HeadDeadline(DirectPool& pool, std::shared_ptr<Connection>& slot);
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;
    ~HeadDeadline() { end(); }

    bool expired() const noexcept { return expired_; }
    void end() noexcept;

   private:
    friend class DirectPool;
    DirectPool& pool_;
    std::shared_ptr<Connection>& slot_;
    Clock::time_point at_;
    bool expired_ = false;
    bool linked_ = false;
    HeadDeadline* prev_ = nullptr;
    HeadDeadline* next_ = nullptr;
  };

  void on_io_shutdown() override;

 private:
  DirectPool(boost::asio::io_context& io, bool one_thread, std::size_t idle_per_origin,
             std::chrono::milliseconds head_timeout);

  void keep_idle(std::shared_ptr<Connection> c);
  void watch_idle(const std::shared_ptr<Connection>& c);
  void drop_idle(const std::shared_ptr<Connection>& c);
  void sweep_by(Clock::time_point at);
  void sweep();
  void link(HeadDeadline& d);
  void unlink(HeadDeadline& d) noexcept;
  void arm_ticker(Clock::time_point at);
  void tick();

  boost::asio::io_context& io_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  // Per origin, the longest idle first: calls take the last, so that steady load
  // keeps using the same few and the others age out.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  std::optional<boost::asio::steady_timer> sweep_timer_;
  Clock::time_point sweep_at_ = Clock::time_point::max();
  // In the order of their deadlines: every call has the same head time.
  HeadDeadline* first_ = nullptr;
  HeadDeadline* last_ = nullptr;
  std::optional<boost::asio::steady_timer> ticker_;
  bool ticking_ = false;
  bool dead_ = false;
  const std::size_t idle_per_origin_;
  const std::chrono::milliseconds head_timeout_;
};

}  // namespace upstream::detail
