#include "upstream/pool.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "upstream/transfer.hpp"

namespace upstream::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxOrigins = 64;

// Tells every pool of an io_context when that io_context shuts down, so that no
// socket, timer or strand of it is touched after it is gone.
class PoolRegistry : public asio::execution_context::service {
 public:
  using key_type = PoolRegistry;
  static inline asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Pool>& pool) {
    std::lock_guard lock(mu_);
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (auto& weak : pools) {
      if (auto pool = weak.lock()) pool->on_io_shutdown();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

}  // namespace

Pool::Pool(asio::io_context& io, long idle_per_origin)
    : io_(io),
      strand_(asio::make_strand(io)),
      timer_(std::in_place, io),
      trim_timer_(std::in_place, io),
      deadline_timer_(std::in_place, io),
      idle_per_origin_(idle_per_origin) {}

util::Result<std::shared_ptr<Pool>, std::string> Pool::create(asio::io_context& io, long idle_per_origin) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return util::Err{std::string("curl_global_init: ") + curl_easy_strerror(g_curl_init)};
  std::shared_ptr<Pool> pool(new Pool(io, idle_per_origin));
  pool->multi_.reset(curl_multi_init());
  if (!pool->multi_) return util::Err{std::string("curl_multi_init failed")};
  CURLM* m = pool->multi_.get();
  CURLMcode rc = curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Pool::socket_cb);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_SOCKETDATA, pool.get());
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Pool::timer_cb);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_TIMERDATA, pool.get());
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, idle_per_origin);
  if (rc != CURLM_OK) return util::Err{std::string("curl_multi_setopt: ") + curl_multi_strerror(rc)};
  asio::use_service<PoolRegistry>(io).add(pool);
  return pool;
}

Pool::~Pool() {
  dead_ = true;
  release_io_objects();
  detach_all("client shut down");
  multi_.reset();
}

void Pool::on_io_shutdown() {
  dead_ = true;
  for (auto& [raw, a] : active_) a.transfer->drop_waiter();
  release_io_objects();
  detach_all("client shut down");
  strand_.reset();
}

template <class F>
void Pool::post(F&& f) {
  if (dead_ || !strand_) return;
  asio::post(*strand_, std::forward<F>(f));
}

template <class F>
void Pool::run_on_strand(F&& f) {
  if (dead_ || !strand_) return;
  // Runs right here when this is an io thread and the strand is idle: no thread hop.
  asio::dispatch(*strand_, std::forward<F>(f));
}

void Pool::start(std::shared_ptr<Transfer> t, Clock::time_point head_deadline) {
  if (dead_) {
    t->on_detached("client shut down");
    return;
  }
  load_.fetch_add(1, std::memory_order_relaxed);
  run_on_strand([self = shared_from_this(), t = std::move(t), head_deadline] { self->attach(t, head_deadline); });
}

void Pool::abort(std::shared_ptr<Transfer> t) {
  run_on_strand([self = shared_from_this(), t = std::move(t)] {
    if (!t->attached()) return;
    self->detach(*t, false);
    t->on_detached("cancelled");
  });
}

void Pool::resume(std::shared_ptr<Transfer> t) {
  run_on_strand([self = shared_from_this(), t = std::move(t)] {
    if (!t->attached() || !t->take_resume()) return;
    // May deliver the bytes curl held back, through the write callback, right here.
    curl_easy_pause(t->easy(), CURLPAUSE_CONT);
    self->collect_done();
  });
}

void Pool::attach(const std::shared_ptr<Transfer>& t, Clock::time_point head_deadline) {
  if (dead_) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    t->on_detached("client shut down");
    return;
  }
  const std::string* origin = nullptr;
  if (!t->origin().empty()) {
    auto it = origins_.find(t->origin());
    if (it == origins_.end() && origins_.size() < kMaxOrigins) it = origins_.insert(t->origin()).first;
    if (it != origins_.end()) origin = &*it;
  }
  t->set_identity(++next_serial_, origin);
  set_socket_callbacks(t->easy());
  const CURLMcode rc = curl_multi_add_handle(multi_.get(), t->easy());
  if (rc != CURLM_OK) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    t->on_detached(curl_multi_strerror(rc));
    return;
  }
  t->set_attached(true);
  const auto deadline = deadlines_.emplace(head_deadline, t.get());
  active_.emplace(t.get(), Active{t, deadline});
  if (head_deadline < deadline_armed_for_) arm_deadline_timer();
  set_connection_limit();
}

void Pool::detach(Transfer& t, bool finished) {
  curl_multi_remove_handle(multi_.get(), t.easy());
  if (!finished) forget_abandoned(true);
  t.set_attached(false);
  load_.fetch_sub(1, std::memory_order_relaxed);
  if (auto it = active_.find(&t); it != active_.end()) {
    if (it->second.deadline != deadlines_.end()) deadlines_.erase(it->second.deadline);
    active_.erase(it);
  }
  set_connection_limit();
  note_transfer_gone();
}

void Pool::detach_all(std::string_view reason) {
  auto active = std::move(active_);
  active_.clear();
  deadlines_.clear();
  for (auto& [raw, a] : active) {
    curl_multi_remove_handle(multi_.get(), a.transfer->easy());
    a.transfer->set_attached(false);
    load_.fetch_sub(1, std::memory_order_relaxed);
    a.transfer->on_detached(reason);
  }
}

void Pool::arm_deadline_timer() {
  if (deadlines_.empty() || !deadline_timer_) return;
  deadline_armed_for_ = deadlines_.begin()->first;
  // Re-arming cancels the wait in flight; its handler sees operation_aborted.
  deadline_timer_->expires_at(deadline_armed_for_);
  when_expired(*deadline_timer_, &Pool::on_deadline);
}

void Pool::on_deadline() {
  deadline_armed_for_ = Clock::time_point::max();
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Transfer* raw = deadlines_.begin()->second;
    auto it = active_.find(raw);
    if (it == active_.end() || !raw->head_pending()) {
      // Its head is in: the deadline no longer applies.
      if (it != active_.end()) it->second.deadline = deadlines_.end();
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    std::shared_ptr<Transfer> t = it->second.transfer;
    detach(*t, false);  // closes the connection: the request may be half sent
    t->on_timeout();
  }
  arm_deadline_timer();
}

void Pool::set_connection_limit() {
  // curl counts busy connections against the cache size, and closes the oldest idle
  // one when a finished transfer finds the cache full. Sizing it by the current
  // number of transfers alone would close connections under steady load (callers
  // between two requests hold none), so it follows the peak of the last window or two;
  // what stays idle after the peak is closed by trim_idle.
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= kPeakWindow) {
    previous_peak_ = current_peak_;
    current_peak_ = 0;
    window_start_ = now;
  }
  current_peak_ = std::max(current_peak_, active_.size());
  const auto busy = static_cast<long>(std::max(current_peak_, previous_peak_));
  const long origins = std::max<long>(1, static_cast<long>(origins_.size()));
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, busy + idle_per_origin_ * origins);
}

int Pool::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Pool*>(userp);
  if (self->dead_ || !self->timer_) return 0;
  if (timeout_ms < 0) {
    self->timer_->cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "Run now" comes with every new transfer: a post spares re-arming the timer.
    // curl may not be called from inside its own callback, hence not inline.
    self->post([weak = self->weak_from_this()] {
      auto p = weak.lock();
      if (!p || p->dead_) return;
      p->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  self->when_expired(*self->timer_, &Pool::on_curl_timer);
  return 0;
}

void Pool::on_curl_timer() { action(CURL_SOCKET_TIMEOUT, 0); }

void Pool::when_expired(asio::steady_timer& timer, void (Pool::*then)()) {
  timer.async_wait(asio::bind_executor(*strand_, [weak = weak_from_this(), then](boost::system::error_code ec) {
    if (ec) return;
    auto p = weak.lock();
    if (!p || p->dead_) return;
    ((*p).*then)();
  }));
}

void Pool::action(curl_socket_t s, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), s, flags, &running);
  collect_done();
}

void Pool::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message dies with the removal below: copy what it says first.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto it = active_.find(reinterpret_cast<Transfer*>(priv));
    if (it == active_.end()) {
      curl_multi_remove_handle(multi_.get(), easy);
      continue;
    }
    std::shared_ptr<Transfer> t = it->second.transfer;
    if (code == CURLE_OK && t->redirect_pending()) {
      // The same request goes on at the new address, under the same head deadline.
      curl_multi_remove_handle(multi_.get(), easy);
      auto why = t->follow_redirect();
      if (!why) {
        const CURLMcode rc = curl_multi_add_handle(multi_.get(), easy);
        if (rc == CURLM_OK) continue;
        why = curl_multi_strerror(rc);
      }
      detach(*t, false);
      t->on_detached(*why);
      continue;
    }
    detach(*t, code == CURLE_OK);
    t->on_done(code);
  }
}

}  // namespace upstream::detail
