#include "upstream/direct_pool.hpp"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace upstream::detail {

namespace asio = boost::asio;

DirectPool::DirectPool(asio::io_context& io, bool one_thread, std::size_t idle_per_origin,
                       std::chrono::milliseconds head_timeout)
    : io_(io),
      sweep_timer_(std::in_place, io),
      ticker_(std::in_place, io),
      idle_per_origin_(std::max<std::size_t>(1, idle_per_origin)),
      head_timeout_(head_timeout) {
  if (!one_thread) strand_.emplace(asio::make_strand(io));
}

std::shared_ptr<DirectPool> DirectPool::create(asio::io_context& io, bool one_thread, std::size_t idle_per_origin,
                                               std::chrono::milliseconds head_timeout) {
  std::shared_ptr<DirectPool> pool(new DirectPool(io, one_thread, idle_per_origin, head_timeout));
  notify_on_shutdown(io, pool);
  return pool;
}

DirectPool::~DirectPool() {
  // Only the sockets: a watch still queued finds the pool gone and leaves its
  // connection alone.
  for (auto& [origin, list] : idle_) {
    for (auto& c : list) c->close();
  }
}

asio::any_io_executor DirectPool::executor() const {
  if (strand_) return *strand_;
  return io_.get_executor();
}

bool DirectPool::running_here() const noexcept {
  if (strand_) return strand_->running_in_this_thread();
  return !dead_ && io_.get_executor().running_in_this_thread();
}

std::shared_ptr<Connection> DirectPool::take(const std::string& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  std::shared_ptr<Connection> c = std::move(it->second.back());
  it->second.pop_back();
  ++c->idle_generation;
  c->cancel();  // ends the watch; its handler sees the new generation
  return c;
}

void DirectPool::give(std::shared_ptr<Connection> c) {
  if (dead_) {
    c->close();
    return;
  }
  if (running_here()) {
    keep_idle(std::move(c));
    return;
  }
  asio::post(executor(), [self = shared_from_this(), c = std::move(c)]() mutable { self->keep_idle(std::move(c)); });
}

void DirectPool::keep_idle(std::shared_ptr<Connection> c) {
  if (dead_) {
    c->close();
    return;
  }
  const auto now = Clock::now();
  c->idle_since = now;
  auto& list = idle_[c->origin()];
  list.push_back(c);
  watch_idle(c);
  if (list.size() > idle_per_origin_) {
    sweep_by(list.front()->idle_since + kIdleGrace);
  } else {
    sweep_by(now + kIdleLifetime);
  }
}

// A pending peek on the idle socket: the peer's close (or anything else it sends
// out of turn) ends the connection at once. Unlike a wait, the peek needs no change
// of the socket's registration, and after the body's last read drained the socket
// it is queued without a system call.
void DirectPool::watch_idle(const std::shared_ptr<Connection>& c) {
  auto done = [weak = weak_from_this(), c, generation = c->idle_generation](boost::system::error_code, std::size_t) {
    auto self = weak.lock();
    if (!self || c->idle_generation != generation) return;  // taken or closed since
    self->drop_idle(c);
  };
  auto peek = c->peek_buffer();
  if (strand_) {
    c->socket().async_receive(peek, asio::socket_base::message_peek, asio::bind_executor(*strand_, std::move(done)));
  } else {
    c->socket().async_receive(peek, asio::socket_base::message_peek, std::move(done));
  }
}

void DirectPool::drop_idle(const std::shared_ptr<Connection>& c) {
  ++c->idle_generation;
  c->close();
  auto it = idle_.find(c->origin());
  if (it == idle_.end()) return;
  std::erase(it->second, c);
}

void DirectPool::sweep_by(Clock::time_point at) {
  if (at >= sweep_at_ || dead_) return;
  sweep_at_ = at;
  sweep_timer_->expires_at(at);
  auto done = [weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // re-armed or gone
    if (auto self = weak.lock(); self && !self->dead_) self->sweep();
  };
  if (strand_) {
    sweep_timer_->async_wait(asio::bind_executor(*strand_, std::move(done)));
  } else {
    sweep_timer_->async_wait(std::move(done));
  }
}

void DirectPool::sweep() {
  sweep_at_ = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // The longest idle beyond the allowance have the short grace.
    const std::size_t excess = list.size() > idle_per_origin_ ? list.size() - idle_per_origin_ : 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto limit = list[i]->idle_since + (i < excess ? kIdleGrace : kIdleLifetime);
      if (limit <= now) {
        ++list[i]->idle_generation;
        list[i]->close();
        continue;
      }
      next = std::min(next, limit);
      list[kept++] = std::move(list[i]);
    }
    list.resize(kept);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  if (next != Clock::time_point::max()) sweep_by(next);
}

DirectPool::HeadDeadline::HeadDeadline(DirectPool& pool, std::shared_ptr<Connection>& slot)
    : pool_(pool), slot_(slot), at_(Clock::now() + pool.head_timeout_) {
  pool_.link(*this);
}

void DirectPool::HeadDeadline::end() noexcept {
  if (linked_) pool_.unlink(*this);
}

void DirectPool::link(HeadDeadline& d) {
  if (dead_) {
    d.expired_ = true;
    return;
  }
  d.prev_ = last_;
  (last_ != nullptr ? last_->next_ : first_) = &d;
  last_ = &d;
  d.linked_ = true;
  // Armed for the oldest call only, and again only when it fires: a call that
  // starts or ends costs the timer nothing.
  if (!ticking_) arm_ticker(d.at_);
}

void DirectPool::arm_ticker(Clock::time_point at) {
  ticking_ = true;
  ticker_->expires_at(at);
  auto done = [weak = weak_from_this()](boost::system::error_code) {
    if (auto self = weak.lock(); self && !self->dead_) self->tick();
  };
  if (strand_) {
    ticker_->async_wait(asio::bind_executor(*strand_, std::move(done)));
  } else {
    ticker_->async_wait(std::move(done));
  }
}

void DirectPool::unlink(HeadDeadline& d) noexcept {
  (d.prev_ != nullptr ? d.prev_->next_ : first_) = d.next_;
  (d.next_ != nullptr ? d.next_->prev_ : last_) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.linked_ = false;
}

void DirectPool::tick() {
  ticking_ = false;
  const auto now = Clock::now();
  while (first_ != nullptr && first_->at_ <= now) {
    HeadDeadline& d = *first_;
    unlink(d);
    d.expired_ = true;
    // The call sees expired() when the operation returns, also if it had already
    // completed and this cancels nothing.
    if (d.slot_) d.slot_->cancel();
  }
  if (first_ != nullptr) arm_ticker(first_->at_);
}

void DirectPool::on_io_shutdown() {
  dead_ = true;
  while (first_ != nullptr) {
    first_->expired_ = true;
    unlink(*first_);
  }
  for (auto& [origin, list] : idle_) {
    for (auto& c : list) {
      ++c->idle_generation;
      c->close();
    }
  }
  idle_.clear();
  sweep_timer_.reset();
  ticker_.reset();
  // A strand outliving its io_context's services would touch them when destroyed.
  strand_.reset();
}

}  // namespace upstream::detail
