#include "upstream/client.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/body_stream.hpp"
#include "upstream/direct_call.hpp"
#include "upstream/direct_pool.hpp"
#include "upstream/pool.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/request_check.hpp"
#include "upstream/run_on.hpp"
#include "upstream/tls_context.hpp"
#include "upstream/transfer.hpp"
#include "util/text.hpp"

// GCC 12 takes a coroutine frame's own operator delete for a mismatched one once it
// inlines a coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace upstream {

namespace asio = boost::asio;
using detail::Pool;
using detail::Transfer;

struct Client::State {
  // Shards of the connection pool, each a curl multi handle on its own strand, so
  // that curl's work spreads over the io threads. A call goes to the shard of its own
  // context if there is one, else to the least busy one (the first on ties, which
  // keeps a quiet client on one set of connections).
  std::vector<std::shared_ptr<Pool>> pools;
  // Spare curl handles, one cache per shard so that threads do not share its lock.
  std::vector<std::shared_ptr<detail::EasyCache>> easies;
  ClientOptions options;
  ProxyEnv proxies;

  bool by_context = false;  // one shard per context

  // The direct road: one pool per context.
  std::vector<std::shared_ptr<detail::DirectPool>> direct;
  std::shared_ptr<detail::TlsContext> tls;

  // The pool of the caller's context; none for a call from another context, which
  // then goes through curl.
  std::shared_ptr<detail::DirectPool> direct_pool(const asio::execution_context& caller) const {
    for (const auto& p : direct) {
      if (&p->io() == &caller) return p;
    }
    return nullptr;
  }

  // Where the direct road can send `req`: no proxy applies to its URL, and nothing
  // in it needs curl's own handling.
  std::optional<detail::DirectUrl> direct_url(const Request& req) const {
    if (options.curl_for_direct) return std::nullopt;
    auto url = detail::parse_direct_url(req.url);
    if (!url) return std::nullopt;
    if (!proxy_for_url(proxies, req.url).empty() && !no_proxy_covers(proxies.no_proxy, url->host, url->ip_literal)) {
      return std::nullopt;
    }
    for (const Header& h : req.headers) {
      // curl frames the body by these itself.
      if (util::iequals_ascii(h.name, "content-length") || util::iequals_ascii(h.name, "transfer-encoding")) {
        return std::nullopt;
      }
    }
    return url;
  }

  // The index of the shard for a call made on `caller`.
  std::size_t pick(const asio::execution_context& caller) const {
    if (by_context) {
      for (std::size_t i = 0; i < pools.size(); ++i) {
        if (&pools[i]->io() == &caller) return i;
      }
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < pools.size(); ++i) {
      if (pools[i]->load() < pools[best]->load()) best = i;
    }
    return best;
  }
};

namespace {

constexpr long kIdlePerOrigin = 8;
constexpr unsigned kMaxShards = 8;

// Cancels the transfer when send() ends without handing it to a body stream, also
// when its coroutine is destroyed while it waits.
class AbortGuard {
 public:
  AbortGuard(std::shared_ptr<Pool> pool, std::shared_ptr<Transfer> t) : pool_(std::move(pool)), t_(std::move(t)) {}
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;
  ~AbortGuard() {
    if (!t_) return;
    t_->cancel();
    pool_->abort(std::move(t_));
  }
  void release() noexcept { t_.reset(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Transfer> t_;
};

}  // namespace

util::Result<Client, std::string> Client::create(asio::io_context& io, ClientOptions opts) {
  const unsigned shards = std::clamp(opts.pool_shards != 0 ? opts.pool_shards : std::thread::hardware_concurrency(), 1u,
                                     kMaxShards);
  std::vector<asio::io_context*> ios(shards, &io);
  return build(ios, opts, false);
}

util::Result<Client, std::string> Client::create(std::span<asio::io_context* const> ios, ClientOptions opts) {
  return build(ios, opts, true);
}

util::Result<Client, std::string> Client::build(std::span<asio::io_context* const> ios, ClientOptions opts,
                                                bool by_context) {
  if (ios.empty()) return util::Err{std::string("no io context for the upstream client")};
  // The idle allowance is shared out, so the client as a whole keeps about 8 per origin.
  const long idle_per_origin = std::max(1L, kIdlePerOrigin / static_cast<long>(ios.size()));
  auto state = std::make_shared<State>();
  std::vector<asio::io_context*> distinct;
  for (asio::io_context* io : ios) {
    if (std::find(distinct.begin(), distinct.end(), io) == distinct.end()) distinct.push_back(io);
  }
  for (asio::io_context* io : distinct) {
    const std::size_t idle = std::max<std::size_t>(1, static_cast<std::size_t>(kIdlePerOrigin) / distinct.size());
    state->direct.push_back(detail::DirectPool::create(*io, by_context, idle, opts.head_timeout));
  }
  state->tls = std::make_shared<detail::TlsContext>(opts.ca_pem);
  for (asio::io_context* io : ios) {
    auto pool = Pool::create(*io, idle_per_origin);
    if (!pool) return util::Err{std::move(pool.error())};
    state->pools.push_back(std::move(*pool));
    // The spares are shared out like the idle connections.
    state->easies.push_back(std::make_shared<detail::EasyCache>(detail::EasyCache::kMaxSpare / ios.size() + 1));
  }
  state->by_context = by_context;
  state->options = opts;
  state->proxies = read_proxy_env(util::process_env());
  return Client(std::move(state));
}

asio::awaitable<util::Result<Response, Error>> Client::send(Request req) const {
  if (auto why = detail::check_request(req)) co_return util::Err{Error{ErrorKind::Send, std::move(*why)}};
  auto url = state_->direct_url(req);
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  std::shared_ptr<detail::DirectPool> direct;
  if (url) direct = state_->direct_pool(caller.context());
  if (direct) {
    const bool here = direct->is_own(caller);
    if (!here) {
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return util::Err{Error{ErrorKind::Send, "cancelled"}};
    }
    // Made apart from the co_await: g++ 12 mishandles temporaries inside one.
    auto call = detail::send_direct(direct, state_->tls, std::move(req), std::move(*url));
    if (here) co_return co_await std::move(call);
    // A strand serves the pool: the call runs in it.
    co_return co_await detail::run_on(direct->executor(), std::move(call));
  }
  const std::size_t shard = state_->pick(caller.context());
  const std::shared_ptr<Pool> pool = state_->pools[shard];
  const auto deadline = Transfer::Clock::now() + state_->options.head_timeout;
  const std::string_view proxy = proxy_for_url(state_->proxies, req.url);
  auto created = Transfer::create(pool->io(), state_->easies[shard], std::move(req), proxy, state_->proxies.no_proxy,
                                  state_->options.ca_pem);
  if (!created) co_return util::Err{std::move(created.error())};
  std::shared_ptr<Transfer> t = std::move(*created);
  pool->start(t, deadline);
  AbortGuard guard(pool, t);

  for (;;) {
    Transfer::HeadPoll poll = t->poll_head();
    if (poll.state == Transfer::HeadState::Ready) {
      guard.release();
      Response r;
      r.status = poll.status;
      r.headers = std::move(poll.headers);
      r.body = std::make_unique<detail::BodyStream>(pool, std::move(t));
      co_return r;
    }
    if (poll.state == Transfer::HeadState::Failed) {
      guard.release();  // curl is done with it already
      co_return util::Err{std::move(poll.error)};
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return util::Err{Error{ErrorKind::Send, "cancelled"}};
    boost::system::error_code ec;
    co_await t->async_wait_event(poll.seen, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace upstream
