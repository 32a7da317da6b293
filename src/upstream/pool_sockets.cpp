// The pool's side of curl's sockets: readiness watches, the connections the pool
// opens for curl, and the closing of idle ones beyond the allowance.
//
// A watch is keyed by curl's descriptor number, but it waits, shuts down and closes
// only a duplicate the pool owns. curl closes most connections through the close
// callback, yet an attempt it gives up (a call ended while still connecting) and its
// resolver's socket pair it closes without a word, and the process hands the number
// to its next socket: a client connection, say. A watch on the number itself would
// then shut down, unregister or wait on that socket; on its own duplicate it can only
// keep the abandoned socket open a little longer. The identity of the socket behind
// curl's number tells a watch that outlived its socket, which then ends.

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
  Watch(asio::io_context& io, curl_socket_t s, std::uint64_t id, bool own)
      : socket(io), fd(s), identity(id), owned(own) {}
  asio::ip::tcp::socket socket;  // on the pool's duplicate of fd
  curl_socket_t fd;              // curl's number
  std::uint64_t identity;        // of the socket behind fd when the watch began
  bool owned;                    // a connection the pool opened for curl
  bool connected = false;        // curl waited to read from it: past its connection attempt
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

std::shared_ptr<Pool::Watch> Pool::make_watch(curl_socket_t s, bool owned, bool v6) {
  const auto id = platform::socket_identity(static_cast<platform::NativeSocket>(s));
  if (!id) return nullptr;
  auto dup = platform::duplicate_socket(static_cast<platform::NativeSocket>(s));
  if (!dup) return nullptr;
  auto w = std::make_shared<Watch>(io_, s, *id, owned);
  boost::system::error_code ec;
  // The protocol only labels the object; waits work on any descriptor.
  w->socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                   static_cast<asio::ip::tcp::socket::native_handle_type>(*dup), ec);
  if (ec) {
    platform::close_socket(*dup);
    return nullptr;
  }
  return w;
}

bool Pool::outlived(const Watch& w) const {
  return platform::socket_identity(static_cast<platform::NativeSocket>(w.fd)) != w.identity;
}

curl_socket_t Pool::open_socket_cb(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Pool*>(clientp);
  if (self->dead_) return CURL_SOCKET_BAD;
  auto opened = platform::open_socket(address->family, address->socktype, address->protocol);
  if (!opened) return CURL_SOCKET_BAD;
  const auto s = static_cast<curl_socket_t>(*opened);
  // A watch still held under this number is of a socket curl closed without a word.
  self->forget(s);
  auto w = self->make_watch(s, true, address->family == AF_INET6);
  if (!w) {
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
  if (!self->dead_) self->forget(s);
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
  auto it = watches_.find(s);
  if (it != watches_.end() && outlived(*it->second)) {
    forget(s);
    it = watches_.end();
  }
  std::shared_ptr<Watch> w;
  if (it != watches_.end()) {
    w = it->second;
  } else {
    w = make_watch(s, false, false);
    if (!w) return -1;
    watches_.emplace(s, w);
  }
  w->want = what;
  if ((what & CURL_POLL_IN) != 0) w->connected = true;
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
    forget(s);
    return;
  }
  it->second->want = 0;
  it->second->idle_since = Clock::now();
}

void Pool::forget(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  std::shared_ptr<Watch> w = std::move(it->second);
  watches_.erase(it);
  if (w->owned && !w->trimmed) --live_connections_;
  end_watch(*w);
}

void Pool::end_watch(Watch& w) {
  w.gone = true;  // pending waits end aborted
  boost::system::error_code ec;
  // Only the duplicate: curl's own descriptor is curl's to close.
  w.socket.close(ec);
}

void Pool::forget_abandoned(bool attempts_only) {
  std::vector<curl_socket_t> abandoned;
  for (const auto& [fd, w] : watches_) {
    if (attempts_only && w->connected) continue;
    if (outlived(*w)) abandoned.push_back(fd);
  }
  for (curl_socket_t fd : abandoned) forget(fd);
}

void Pool::release_io_objects() {
  deadline_timer_.reset();
  trim_timer_.reset();
  trim_armed_ = false;
  // curl still holds its connections and closes them through the close callback.
  for (auto& [fd, w] : watches_) end_watch(*w);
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
  forget_abandoned(false);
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
    boost::system::error_code ignored;
    w.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    w.trimmed = true;
    --live_connections_;
  }
  if (later) arm_trim_timer();
}

}  // namespace upstream::detail
