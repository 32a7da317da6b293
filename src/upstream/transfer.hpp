#pragma once
// One request in flight. The curl side (its callbacks, the attach flag) runs on the
// pool's strand only; the consumer side (send() waiting for the head, the body
// stream) meets it under mu_, where a consumer with nothing to take parks its
// completion handler until the next event.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "runtime/byte_stream.hpp"
#include "upstream/curl_handles.hpp"
#include "upstream/easy_cache.hpp"
#include "upstream/head_parser.hpp"
#include "upstream/message.hpp"
#include "util/result.hpp"

namespace upstream::detail {

class Pool;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Clock = std::chrono::steady_clock;
  // Body bytes held for a consumer that does not pull before curl is paused.
  static constexpr std::size_t kPauseAt = 64 * 1024;
  static constexpr std::size_t kResumeAt = 32 * 1024;

  // Checks the request and builds its easy handle; `proxy` empty for a direct
  // connection, `ca_pem` empty for the default trust store.
  static util::Result<std::shared_ptr<Transfer>, Error> create(boost::asio::io_context& io,
                                                                std::shared_ptr<EasyCache> easies, Request req,
                                                                std::string_view proxy, const std::string& no_proxy,
                                                                std::string_view ca_pem);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();  // hands the easy handle back; the pool has detached it by then

  CURL* easy() const noexcept { return easy_.get(); }
  const std::string& origin() const noexcept { return origin_; }
  // A HEAD with a body: curl keeps waiting for an answer body that never comes, so
  // the transfer is cut once its head is in.
  bool ends_at_head() const noexcept { return ends_at_head_; }

  // ---- strand side ----
  bool attached() const noexcept { return attached_; }
  void set_attached(bool on) noexcept { attached_ = on; }
  // Given by the pool: a serial no other transfer of it has, and its interned origin
  // (null when it tracks too many).
  void set_identity(std::uint64_t serial, const std::string* origin_key) noexcept {
    serial_ = serial;
    origin_key_ = origin_key;
  }
  std::uint64_t serial() const noexcept { return serial_; }
  const std::string* origin_key() const noexcept { return origin_key_; }
  // The answer that curl is finishing redirects within the origin: once it is done,
  // the request goes again to the new URL (follow_redirect) instead of ending.
  bool redirect_pending() const noexcept { return !next_url_.empty(); }
  // Points the easy handle at the pending redirect's URL; the error when the
  // transfer must end instead.
  std::optional<std::string> follow_redirect();
  // curl finished the transfer (it is already detached).
  void on_done(CURLcode code);
  // Detached before curl finished: cancelled, or the pool is going away.
  void on_detached(std::string_view reason);
  // Detached because no head arrived in time.
  void on_timeout();
  bool head_pending();
  // Whether curl should be unpaused now; clears the pending resume request.
  bool take_resume();
  // The io_context is going away: a parked consumer (its coroutine) is destroyed
  // with it, and nobody may park again.
  void drop_waiter();

  // ---- consumer side ----
  enum class HeadState : std::uint8_t { Pending, Ready, Failed };
  struct HeadPoll {
    HeadState state = HeadState::Pending;
    std::uint16_t status = 0;
    std::vector<Header> headers;
    Error error;
    std::uint64_t seen = 0;  // event count to wait on while pending
  };
  HeadPoll poll_head();

  struct BodyPoll {
    std::optional<runtime::StreamItem> item;
    bool resume = false;  // the caller must ask the pool to unpause curl
    std::uint64_t seen = 0;
  };
  BodyPoll poll_body();

  // The consumer is gone: curl's further writes are refused.
  void cancel();

  // Completes when an event newer than `seen` happened, or with operation_aborted
  // when the waiting operation is cancelled. Either way: poll again.
  template <class Token>
  auto async_wait_event(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen](auto handler) {
          std::unique_lock lock(mu_);
          if (events_ != seen || waiters_closed_) {
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler, io_.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, io_.get_executor());
          store_waiter_locked(WaitHandler(std::move(handler)), std::move(ex));
          // The type-erased handler forwards its cancellation slot through a slot of
          // its own, which replaces any handler installed before: install after.
          auto slot = waiter_->get_cancellation_slot();
          if (slot.is_connected()) slot.template emplace<CancelWait>(weak_from_this(), ++wait_id_);
        },
        token);
  }

 private:
  Transfer(boost::asio::io_context& io, std::shared_ptr<EasyCache> easies, std::string body);
  std::optional<std::string> configure(const Request& req, std::string_view proxy, const std::string& no_proxy,
                                       std::string_view ca_pem);
  // Whether the head just completed is a redirect to follow; sets next_url_.
  bool take_redirect();
  // After a 303: the easy handle fetches the new URL with a GET (a HEAD stays one),
  // without the body and its content-type. The error when it cannot be set up.
  std::optional<std::string> fetch_instead();
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Cancels a parked wait from the waiting operation's cancellation slot; harmless
  // after the wait has ended or the transfer is gone.
  struct CancelWait {
    // Spelled out: clang builds this too, and it lacks aggregate init from parentheses.
    CancelWait(std::weak_ptr<Transfer> t, std::uint64_t i) : transfer(std::move(t)), id(i) {}
    std::weak_ptr<Transfer> transfer;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type type) const;
  };

  void publish_head_locked();
  void ring_locked();
  void store_waiter_locked(WaitHandler h, boost::asio::any_io_executor ex);
  void wake_locked(boost::system::error_code ec);
  std::string error_text(CURLcode code) const;

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user);

  boost::asio::io_context& io_;
  std::shared_ptr<EasyCache> easies_;
  std::string origin_;
  std::string url_;  // of the request in flight
  bool ends_at_head_ = false;
  bool head_method_ = false;
  std::string body_;  // curl reads it in place (CURLOPT_POSTFIELDS), also for redirects
  HeaderList header_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  EasyHandle easy_;  // declared after what it points into, so it is cleaned up first

  // Strand only.
  HeadParser parser_;
  bool attached_ = false;
  std::uint64_t serial_ = 0;
  const std::string* origin_key_ = nullptr;
  std::string next_url_;
  bool next_as_get_ = false;  // the pending redirect is a 303
  int redirects_ = 0;

  // Shared with the consumer.
  std::mutex mu_;
  HeadState head_state_ = HeadState::Pending;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  Error error_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  enum class BodyState : std::uint8_t { Open, Ended, Broken } body_state_ = BodyState::Open;
  std::string body_error_;
  bool paused_ = false;
  bool resume_posted_ = false;
  bool cancelled_ = false;
  std::uint64_t events_ = 0;
  std::uint64_t wait_id_ = 0;
  // In an optional because Boost 1.81's any_completion_handler cannot be move-assigned
  // (its operator= recurses): only construct and reset it.
  std::optional<WaitHandler> waiter_;
  boost::asio::any_io_executor waiter_work_;  // keeps the waiter's executor busy while parked
  bool waiters_closed_ = false;
};

}  // namespace upstream::detail
