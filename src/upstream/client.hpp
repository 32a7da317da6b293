#pragma once
// The HTTP/1.1 client for upstream calls. Copies share one connection pool; a call
// completes when the head of the final response has arrived and hands over the body
// as a stream. Redirects are followed (at most 10, method, body and headers kept, a
// 303 going on as a GET without the body) only within the origin of the request's
// URL; a redirect to another origin is the final response.
//
// A call that goes straight to the upstream runs on the caller's io_context with
// the client's own HTTP/1.1 code; one through a proxy from the environment goes
// through curl, which knows every kind of proxy.

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "upstream/message.hpp"
#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace upstream {

namespace detail {
class Pool;
}

struct ClientOptions {
  // Bounds connecting, sending the body and receiving the head; nothing after.
  std::chrono::milliseconds head_timeout{60000};
  // Independent parts of the connection pool; 0: one per processor, at most 8.
  unsigned pool_shards = 0;
  // PEM certificates trusted in place of the default store when not empty; set by
  // code only (tests), never from the environment.
  std::string ca_pem{};
  // Calls without a proxy go through curl as well; set by code only (tests of that road).
  bool curl_for_direct = false;
};

class Client {
 public:
  // Proxies are read from the environment here, once.
  static util::Result<Client, std::string> create(boost::asio::io_context& io, ClientOptions opts = {});
  // One shard per context (pool_shards is not used): a call made on one of these
  // contexts runs its transfer on that context's shard, on the caller's thread.
  // Each of these contexts must be run by one thread only.
  static util::Result<Client, std::string> create(std::span<boost::asio::io_context* const> ios,
                                                  ClientOptions opts = {});

  // Send errors: connection refused or reset, unusable URL, protocol errors, a method
  // or header that cannot travel. Timeout: no head within head_timeout of the call.
  boost::asio::awaitable<util::Result<Response, Error>> send(Request req) const;

 private:
  struct State;
  static util::Result<Client, std::string> build(std::span<boost::asio::io_context* const> ios, ClientOptions opts,
                                                 bool by_context);
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace upstream
