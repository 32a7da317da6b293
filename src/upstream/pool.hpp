#pragma once
// One shard of the client's connection pool: a curl multi handle driven by Asio.
// curl learns of socket readiness through multi_socket_action; every curl call of
// the shard runs on its strand.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>

#include "upstream/curl_handles.hpp"
#include "util/result.hpp"

namespace upstream::detail {

class Transfer;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kPeakWindow{10};
  // Idle connections beyond the allowance are closed once idle this long: under
  // steady load a connection is idle only between two requests.
  static constexpr std::chrono::seconds kIdleGrace{2};

  // `idle_per_origin`: idle connections kept per origin beyond the recent peak of busy
  // ones (curl's per-host limit would cap busy connections too, so the cache size is
  // used instead).
  static util::Result<std::shared_ptr<Pool>, std::string> create(boost::asio::io_context& io, long idle_per_origin);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  boost::asio::io_context& io() const noexcept { return io_; }
  // Transfers started and not yet finished; read without ordering, to pick a pool.
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }

  // From any thread (never from inside a curl callback); the work runs on the strand. A transfer without its response
  // head by `head_deadline` is cut and fails with a time-out.
  void start(std::shared_ptr<Transfer> t, Clock::time_point head_deadline);
  void abort(std::shared_ptr<Transfer> t);
  void resume(std::shared_ptr<Transfer> t);

  // The io_context is being destroyed: give back its sockets, timer and strand and
  // drop every transfer still running.
  void on_io_shutdown();

 private:
  struct Watch;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Pool(boost::asio::io_context& io, long idle_per_origin);

  // Queues f on the strand; the only way in from a curl callback.
  template <class F>
  void post(F&& f);
  // For calls from consumers, never from inside curl.
  template <class F>
  void run_on_strand(F&& f);

  // ---- transfers (pool.cpp) ----
  static int timer_cb(CURLM* multi, long timeout_ms, void* userp);
  void on_curl_timer();
  // Runs `then` on the strand once `timer` expires, unless it is re-armed or the pool is gone.
  void when_expired(boost::asio::steady_timer& timer, void (Pool::*then)());
  void action(curl_socket_t s, int flags);
  void collect_done();
  void attach(const std::shared_ptr<Transfer>& t, Clock::time_point head_deadline);
  void on_deadline();
  void arm_deadline_timer();
  // `finished`: curl completed it; else it may have dropped a connection attempt.
  void detach(Transfer& t, bool finished);
  void detach_all(std::string_view reason);
  void set_connection_limit();

  // ---- sockets (pool_sockets.cpp) ----
  static curl_socket_t open_socket_cb(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int sockopt_cb(void* clientp, curl_socket_t s, curlsocktype purpose);
  static int close_socket_cb(void* clientp, curl_socket_t s);
  static int socket_cb(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  void set_socket_callbacks(CURL* easy);
  // A watch on a duplicate of s; null when s is not open or cannot be duplicated.
  std::shared_ptr<Watch> make_watch(curl_socket_t s, bool owned, bool v6);
  // Curl's number no longer holds the socket the watch began on.
  bool outlived(const Watch& w) const;
  int watch(CURL* easy, curl_socket_t s, int what);
  void unwatch(curl_socket_t s);
  // Ends the watch of s, if there is one.
  void forget(curl_socket_t s);
  void end_watch(Watch& w);
  // Ends the watches whose sockets curl closed without a word; `attempts_only`: only
  // sockets that never got past connecting, the only ones curl drops that way.
  void forget_abandoned(bool attempts_only);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int flag, boost::system::error_code ec);
  void release_io_objects();
  // After a transfer: closing idle connections may be due soon.
  void note_transfer_gone();
  void arm_trim_timer();
  void trim_idle();

  boost::asio::io_context& io_;
  std::optional<Strand> strand_;
  MultiHandle multi_;
  std::optional<boost::asio::steady_timer> timer_;
  // By curl's descriptor number.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::size_t live_connections_ = 0;  // sockets the pool opened, neither closed nor trimmed
  std::optional<boost::asio::steady_timer> trim_timer_;
  bool trim_armed_ = false;
  // Head deadlines of running transfers; one timer follows the earliest.
  using Deadlines = std::multimap<Clock::time_point, Transfer*>;
  struct Active {
    std::shared_ptr<Transfer> transfer;
    Deadlines::iterator deadline;  // deadlines_.end() once the head is in
  };
  std::unordered_map<Transfer*, Active> active_;
  Deadlines deadlines_;
  std::optional<boost::asio::steady_timer> deadline_timer_;
  Clock::time_point deadline_armed_for_ = Clock::time_point::max();
  std::unordered_set<std::string> origins_;
  std::uint64_t next_serial_ = 0;
  std::size_t current_peak_ = 0;  // most transfers at once in this window
  std::size_t previous_peak_ = 0;
  Clock::time_point window_start_{};
  std::atomic<bool> dead_{false};
  std::atomic<std::size_t> load_{0};
  const long idle_per_origin_;
};

}  // namespace upstream::detail
