// The pool's side of curl's sockets: readiness watches, the connections the pool
// opens for curl, and the closing of idle ones beyond the allowance.
//
// A watch is an Asio registration keyed by curl's descriptor number, and a number
// is only safe as a key while its descriptor stays open. So the pool opens every
// connection itself (closed only through the close callback), and anything else
// curl asks to watch (its resolver's socket pair, which curl closes without a word)
// is watched through a duplicate the pool owns and ends when curl stops asking.
// A number freed behind the pool's back can then never meet, or unregister, the
// watch of another descriptor.

#include <algorithm>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/socket_options.hpp"
#include "upstream/pool.hpp"
#include "upstream/transfer.hpp"

namespace upstream::detail {

namespace asio = boost::asio;

struct Pool::Watch {
  Watch(asio::io_context& io, curl_socket_t s, bool own) : socket(io), fd(s), owned(own) {}
  asio::ip::tcp::socket socket;  // on fd itself when owned, else on a duplicate of it
  curl_socket_t fd;              // curl's number
  bool owned;                    // a connection the pool opened for curl
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool gone = false;
  // Connections only.
  bool trimmed = false;
  std::uint64_t user = 0;  // serial of the transfer that last asked for its events
  const std::string* origin = nullptr;
  Clock::time_point idle_since{};
};

void Pool::set_socket_callbacks(CURL* easy) {
  // A connection keeps the callbacks of the transfer that opened it, so its socket
  // is opened and closed through the pool that watches it.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Pool::open_socket_cb);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Pool::sockopt_cb);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Pool::close_socket_cb);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t Pool::open_socket_cb(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Pool*>(clientp);
  if (self->dead_) return CURL_SOCKET_BAD;
  auto opened = platform::open_socket(address->family, address->socktype, address->protocol);
  if (!opened) return CURL_SOCKET_BAD;
  const auto s = static_cast<curl_socket_t>(*opened);
  // A watch still held under this number is of a descriptor closed behind our back.
  self->forget(s, false);
  auto w = std::make_shared<Watch>(self->io_, s, true);
  boost::system::error_code ec;
  // The protocol only labels the object; waits work on any descriptor.
  w->socket.assign(address->family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), s, ec);
  if (ec) {
    platform::close_socket(*opened);
    return CURL_SOCKET_BAD;
  }
  w->idle_since = Clock::now();
  self->watches_.emplace(s, std::move(w));
  ++self->live_connections_;
  return s;
}

int Pool::sockopt_cb(void*, curl_socket_t s, curlsocktype purpose) {
  // A failure only costs the keep-alive probes; the connection is still usable.
  if (purpose == CURLSOCKTYPE_IPCXN) (void)platform::set_tcp_keepalive(static_cast<platform::NativeSocket>(s), {});
  return CURL_SOCKOPT_OK;
}

int Pool::close_socket_cb(void* clientp, curl_socket_t s) {
  auto* self = static_cast<Pool*>(clientp);
  if (!self->dead_) {
    if (auto it = self->watches_.find(s); it != self->watches_.end() && it->second->owned) {
      self->forget(s, true);
      return 0;
    }
  }
  platform::close_socket(static_cast<platform::NativeSocket>(s));
  return 0;
}

int Pool::socket_cb(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Pool*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->unwatch(s);
    return 0;
  }
  if (self->dead_) return 0;
  return self->watch(easy, s, what);
}

int Pool::watch(CURL* easy, curl_socket_t s, int what) {
  std::shared_ptr<Watch> w;
  if (auto it = watches_.find(s); it != watches_.end()) {
    w = it->second;
  } else {
    auto dup = platform::duplicate_socket(static_cast<platform::NativeSocket>(s));
    if (!dup) return -1;
    w = std::make_shared<Watch>(io_, s, false);
    boost::system::error_code ec;
    w->socket.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::socket::native_handle_type>(*dup), ec);
    if (ec) {
      platform::close_socket(*dup);
      return -1;
    }
    watches_.emplace(s, w);
  }
  w->want = what;
  if (w->owned) {
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    if (const auto* t = reinterpret_cast<const Transfer*>(priv)) {
      w->user = t->serial();
      w->origin = t->origin_key();
    }
  }
  arm(w);
  return 0;
}

// curl no longer needs events of the socket: its connection went idle, is about to
// close, or it is not a connection. A connection keeps its registration for its next
// transfer, which spares two reactor updates per request; the close callback ends it.
void Pool::unwatch(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  if (!it->second->owned) {
    forget(s, false);
    return;
  }
  it->second->want = 0;
  it->second->idle_since = Clock::now();
}

void Pool::forget(curl_socket_t s, bool close_connection) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  std::shared_ptr<Watch> w = std::move(it->second);
  watches_.erase(it);
  if (w->owned && !w->trimmed) --live_connections_;
  end_watch(*w, close_connection);
}

void Pool::end_watch(Watch& w, bool close_connection) {
  w.gone = true;  // pending waits end aborted
  boost::system::error_code ec;
  if (w.owned && close_connection) {
    // The kernel drops a closed descriptor from the reactor by itself.
    w.socket.close(ec);
    return;
  }
  // Unregistered while the descriptor is still ours: a duplicate must be, since the
  // registration outlives it while curl's descriptor of the same file stays open.
  const auto fd = w.socket.release(ec);
  if (!w.owned && !ec) platform::close_socket(static_cast<platform::NativeSocket>(fd));
}

void Pool::release_io_objects() {
  deadline_timer_.reset();
  trim_timer_.reset();
  trim_armed_ = false;
  // curl still holds its connections and closes them through the close callback.
  for (auto& [fd, w] : watches_) end_watch(*w, false);
  watches_.clear();
  live_connections_ = 0;
  timer_.reset();
}

void Pool::arm(const std::shared_ptr<Watch>& w) {
  if ((w->want & CURL_POLL_IN) != 0 && !w->reading) {
    w->reading = true;
    w->socket.async_wait(asio::ip::tcp::socket::wait_read,
                         asio::bind_executor(*strand_, [self = weak_from_this(), w](boost::system::error_code ec) {
                           w->reading = false;
                           if (w->gone) return;
                           if (auto p = self.lock()) p->on_ready(w, CURL_CSELECT_IN, ec);
                         }));
  }
  if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) {
    w->writing = true;
    w->socket.async_wait(asio::ip::tcp::socket::wait_write,
                         asio::bind_executor(*strand_, [self = weak_from_this(), w](boost::system::error_code ec) {
                           w->writing = false;
                           if (w->gone) return;
                           if (auto p = self.lock()) p->on_ready(w, CURL_CSELECT_OUT, ec);
                         }));
  }
}

void Pool::on_ready(const std::shared_ptr<Watch>& w, int flag, boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted || dead_) return;
  const int wanted = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((w->want & wanted) == 0) return;
  action(w->fd, ec ? CURL_CSELECT_ERR : flag);
  if (!w->gone) arm(w);
}

void Pool::note_transfer_gone() {
  if (trim_armed_ || dead_) return;
  const auto origins = std::max<std::size_t>(1, origins_.size());
  const auto allowance = static_cast<std::size_t>(idle_per_origin_) * origins;
  // Only a rough bound: the trim itself finds which connections are idle.
  if (live_connections_ > active_.size() + allowance) arm_trim_timer();
}

void Pool::arm_trim_timer() {
  if (!trim_timer_ || !strand_) return;
  trim_armed_ = true;
  trim_timer_->expires_after(kIdleGrace);
  when_expired(*trim_timer_, &Pool::trim_idle);
}

// curl keeps every connection its cache has room for, and the cache is sized for the
// recent peak, so after a burst the spare connections would stay until more requests
// come. They are shut down here: the peer sees them closed at once, and curl, finding
// them dead, drops them on its next call.
void Pool::trim_idle() {
  trim_armed_ = false;
  std::vector<std::uint64_t> running;
  running.reserve(active_.size());
  for (const auto& [raw, a] : active_) running.push_back(raw->serial());
  std::sort(running.begin(), running.end());
  std::vector<Watch*> idle;
  for (const auto& [fd, w] : watches_) {
    if (!w->owned || w->trimmed || w->want != 0) continue;
    if (std::binary_search(running.begin(), running.end(), w->user)) continue;  // a paused transfer's
    idle.push_back(w.get());
  }
  // Per origin, the most recently used first: those are kept.
  std::sort(idle.begin(), idle.end(), [](const Watch* a, const Watch* b) {
    if (a->origin != b->origin) return std::less<>{}(a->origin, b->origin);
    return a->idle_since > b->idle_since;
  });
  const auto now = Clock::now();
  const auto keep = static_cast<std::size_t>(idle_per_origin_);
  bool later = false;
  for (std::size_t i = 0, in_origin = 0; i < idle.size(); ++i) {
    in_origin = i > 0 && idle[i]->origin == idle[i - 1]->origin ? in_origin + 1 : 0;
    if (in_origin < keep) continue;
    Watch& w = *idle[i];
    if (now - w.idle_since < kIdleGrace) {
      later = true;
      continue;
    }
    platform::shutdown_socket(static_cast<platform::NativeSocket>(w.fd));
    w.trimmed = true;
    --live_connections_;
  }
  if (later) arm_trim_timer();
}

}  // namespace upstream::detail
