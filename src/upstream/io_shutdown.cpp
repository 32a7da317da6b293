/*
 * Keeps, per io_context, a service holding weak listeners. notify_on_shutdown creates or finds it
 * through use_service and adds one. When the io_context shuts its services down, shutdown calls
 * each listener still alive.
 */
#include "upstream/io_shutdown.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace upstream::detail {

namespace {

class Registry : public boost::asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline boost::asio::execution_context::id id;

  explicit Registry(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<IoShutdownListener> listener) {
    std::lock_guard lock(mu_);
    // Each add prunes dead listeners so the list does not keep growing.
    std::erase_if(listeners_, [](const std::weak_ptr<IoShutdownListener>& l) { return l.expired(); });
    listeners_.push_back(std::move(listener));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<IoShutdownListener>> listeners;
    {
      std::lock_guard lock(mu_);
      // Calling outside the lock lets a listener call add without deadlocking; the emptied list
      // means each is called at most once.
      listeners.swap(listeners_);
    }
    for (auto& weak : listeners) {
      if (auto l = weak.lock()) l->on_io_shutdown();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<IoShutdownListener>> listeners_;
};

}  // namespace

void notify_on_shutdown(boost::asio::io_context& io, std::weak_ptr<IoShutdownListener> listener) {
  boost::asio::use_service<Registry>(io).add(std::move(listener));
}

}  // namespace upstream::detail
