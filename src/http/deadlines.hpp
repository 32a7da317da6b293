#pragma once
// The time limits on the client side of a connection, in one place. A limit on
// reading or writing restarts with every byte that moves, but a request head must also
// arrive whole in bounded time, or a byte now and then holds a descriptor for ever;
// waits on a handler or on a streamed body have none, so a slow but live upstream is
// never cut.

#include <chrono>

namespace http {

struct Deadlines {
  std::chrono::milliseconds between_bytes{std::chrono::seconds(30)};   // of a request head or body
  std::chrono::milliseconds whole_head{std::chrono::seconds(60)};      // from a head's first byte to its end
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};      // waiting for the next request
  std::chrono::milliseconds write_stall{std::chrono::seconds(60)};     // a write that moves nothing
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(30)};  // in-flight requests after a stop
  // How often the server looks at the limits: an expiry is noticed up to this late.
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
};

}  // namespace http
