#pragma once
// Tells objects that hold sockets or timers of an io_context when that io_context
// shuts down, so that none of them is touched once it is gone.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace upstream::detail {

class IoShutdownListener {
 public:
  virtual ~IoShutdownListener() = default;
  // On the thread that destroys the io_context, which no longer runs.
  virtual void on_io_shutdown() = 0;
};

// Calls `listener` when `io` shuts down, if it is still alive then.
void notify_on_shutdown(boost::asio::io_context& io, std::weak_ptr<IoShutdownListener> listener);

}  // namespace upstream::detail
