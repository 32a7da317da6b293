#include "proxy/replay.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/restorer.hpp"
#include "sse/frame.hpp"

namespace proxy::replay {

namespace {

using runtime::StreamItem;

class Replay final : public runtime::ByteStream {
 public:
  Replay(std::string stored, std::shared_ptr<guardrail::redaction_map::RedactionMap> map, util::Duration delay,
         bool anthropic, metrics::MetricsRegistry metrics)
      : stored_(std::move(stored)), delay_(delay), restorer_(std::move(map), anthropic, std::move(metrics)) {}

  boost::asio::awaitable<StreamItem> next() override {
    if (auto item = poll()) co_return std::move(*item);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_.to_chrono());
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return StreamItem::end();
    std::string frame;
    if (!append_next_frame(frame)) co_return StreamItem::end();
    co_return StreamItem::chunk(std::move(frame));
  }

  // Every item holds whole frames, the stored tail included.
  bool at_boundary() const noexcept override { return true; }

  // Without a hit delay, frames are ready as fast as the client takes them (several go
  // out in one item); with one, only what precedes the first pause is.
  std::optional<StreamItem> poll() override {
    if (!started_) {
      started_ = true;
      return StreamItem::chunk(std::string(sse::frame::kBootstrapComment));
    }
    if (pause_ && !delay_.is_zero()) return std::nullopt;
    std::string out;
    if (delay_.is_zero()) out.reserve(std::min(kItemBytes, stored_.size() - cut_) + 64);
    while (append_next_frame(out) && delay_.is_zero() && out.size() < kItemBytes) {
    }
    if (out.empty()) return StreamItem::end();
    return StreamItem::chunk(std::move(out));
  }

 private:
  static constexpr std::size_t kItemBytes = 64 * 1024;

  // False when no frame is left. Held ends of texts the stored stream never ended come
  // last, like a frame of their own.
  bool append_next_frame(std::string& out) {
    const std::string_view rest = std::string_view(stored_).substr(cut_);
    if (rest.empty()) {
      const std::size_t before = out.size();
      restorer_.append_held(out);
      if (out.size() == before) return false;
      pause_ = true;
      return true;
    }
    std::size_t from = 0;
    const std::size_t end = std::min(sse::frame::find_frame_end(rest, from), rest.size());  // the tail as it is
    cut_ += end;
    pause_ = true;
    restorer_.append_frame(rest.substr(0, end), out);
    return true;
  }

  const std::string stored_;  // frames are cut from it in place
  util::Duration delay_;
  restorer::StreamRestorer restorer_;
  std::size_t cut_ = 0;  // stored bytes before this were sent
  bool started_ = false;
  bool pause_ = false;
};

}  // namespace

runtime::ByteStreamPtr create_cached_replay_stream(std::string stored,
                                                   std::shared_ptr<guardrail::redaction_map::RedactionMap> map,
                                                   util::Duration hit_delay, bool anthropic,
                                                   metrics::MetricsRegistry metrics) {
  return std::make_unique<Replay>(std::move(stored), std::move(map), hit_delay, anthropic, std::move(metrics));
}

}  // namespace proxy::replay
