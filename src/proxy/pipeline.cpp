#include "proxy/pipeline.hpp"

#include <utility>

#include "logging/log.hpp"
#include "proxy/restorer.hpp"
#include "sse/frame.hpp"
#include "util/clock.hpp"

namespace proxy::pipeline {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::proxy::pipeline";

using runtime::StreamItem;

class Pipeline final : public runtime::ByteStream {
 public:
  Pipeline(runtime::ByteStreamPtr upstream, cache::store::Store store, PipelineContext ctx)
      : upstream_(std::move(upstream)), store_(std::move(store)), ctx_(std::move(ctx)),
        restorer_(ctx_.redaction_map, ctx_.anthropic, ctx_.metrics), capturing_(!ctx_.cache_key.empty()) {}

  boost::asio::awaitable<StreamItem> next() override {
    for (;;) {
      if (auto item = poll()) co_return std::move(*item);
      absorb(co_await upstream_->next());
    }
  }

  // Items are whole frames, but for the pieces of a frame too long to hold.
  bool at_boundary() const noexcept override { return !relaying_long_frame_; }

  std::optional<StreamItem> poll() override {
    for (;;) {
      if (auto item = take_ready()) return item;
      std::optional<StreamItem> up = upstream_->poll();
      if (!up) return std::nullopt;
      absorb(std::move(*up));
    }
  }

 private:
  // What can be handed out without asking the upstream: the bootstrap, frames, the end.
  std::optional<StreamItem> take_ready() {
    if (!started_) {
      started_ = true;
      return StreamItem::chunk(std::string(sse::frame::kBootstrapComment));
    }
    if (!ready_.empty()) return StreamItem::chunk(std::exchange(ready_, {}));
    if (!ended_) return std::nullopt;
    if (failure_) return std::exchange(failure_, std::nullopt);
    return StreamItem::end();
  }

  void absorb(StreamItem item) {
    if (item.is_chunk()) {
      take_frames(std::move(item.data));
      return;
    }
    ended_ = true;
    upstream_.reset();
    if (item.is_error()) {
      // What the upstream sent in whole frames reaches the client before the error.
      restorer_.append_held(ready_);
      failure_ = StreamItem::error("connection reset", std::move(item.data));
      return;
    }
    finish();
  }

  // Every frame the chunk completes goes out in one item, each as the client sees it.
  // Frames the upstream sent in their rebuilt form with nothing to restore go out as
  // they came: a chunk of such whole frames becomes the item itself, uncopied.
  void take_frames(std::string chunk) {
    // The chunk's leading frames, cut in place, that need no rebuilding.
    bool as_sent = !restorer_.active() && ready_.empty() && parser_.buffered() == 0;
    std::size_t sent_end = 0;
    // Rebuilt frames are no longer than the bytes they come from, bar the ends added.
    const std::size_t room = ready_.size() + parser_.buffered() + chunk.size() + 64;
    if (!as_sent) ready_.reserve(room);
    parser_.feed(chunk, [&](std::string_view raw) {
      // The rest of a frame too long to hold goes out as it came, like its front.
      const bool long_frame_end = std::exchange(relaying_long_frame_, false);
      if (!long_frame_end) {
        if (ctx_.anthropic ? sse::frame::is_anthropic_complete(raw) : sse::frame::is_openai_done(raw)) completed_ = true;
        capture(raw);
      }
      if (as_sent && (long_frame_end || sse::frame::is_rebuilt_form(raw))) {
        sent_end = static_cast<std::size_t>(raw.data() + raw.size() - chunk.data());
        return;
      }
      if (as_sent) {
        as_sent = false;
        ready_.reserve(room);
        ready_.append(chunk, 0, sent_end);
      }
      if (long_frame_end) {
        ready_.append(raw);
      } else {
        restorer_.append_frame(raw, ready_);
      }
    });
    if (as_sent && sent_end != 0) {
      if (sent_end == chunk.size()) {
        ready_ = std::move(chunk);
      } else {
        ready_.append(chunk, 0, sent_end);
      }
    }
    relay_long_frame();
  }

  // An upstream that does not end its frame within kMaxFrameBytes is relayed as it
  // arrives instead of held, and the stream is not stored. Held ends of texts go out
  // first: nothing can be put in front of a frame already on its way.
  void relay_long_frame() {
    if (!relaying_long_frame_ && parser_.buffered() <= kMaxFrameBytes) return;
    if (!relaying_long_frame_) {
      relaying_long_frame_ = true;
      give_up_capture();
      restorer_.append_held(ready_);
    }
    ready_.append(parser_.take_unfinished());
  }

  void capture(std::string_view raw) {
    if (!capturing_) return;
    if (raw.size() > kMaxCaptureBytes - capture_.size()) {
      give_up_capture();
      return;
    }
    capture_.append(raw);
  }

  void give_up_capture() {
    capturing_ = false;
    std::string().swap(capture_);
  }

  // The upstream ended: held ends of texts, then the tail as it is; then store a
  // completed stream.
  void finish() {
    restorer_.append_held(ready_);
    if (auto tail = parser_.drain_remaining()) {
      capture(*tail);
      ready_.append(*tail);
    }
    if (!completed_ || !capturing_ || capture_.empty()) return;
    cache::entry::Entry entry{ctx_.cache_key, std::move(capture_), ctx_.model, util::unix_now().secs};
    auto stored = [metrics = ctx_.metrics, provider = ctx_.provider()] {
      logging::debug(kTarget, "cache stored after stream completion");
      metrics.cache_stores_total().with_label_values({provider}).inc();
    };
    if (!store_.enqueue(std::move(entry), std::move(stored))) {
      // The writer cannot keep up: this stream goes unstored rather than queued without bound.
      logging::debug(kTarget, "cache write dropped: the write queue is full");
      ctx_.metrics.cache_evictions_total().with_label_values({"write_queue_full"}).inc();
    }
  }

  runtime::ByteStreamPtr upstream_;
  cache::store::Store store_;
  PipelineContext ctx_;
  restorer::StreamRestorer restorer_;
  sse::frame::SseFrameParser parser_;
  bool capturing_;  // the stream has a key and stayed within kMaxCaptureBytes
  std::string capture_;
  std::string ready_;  // frames for the client, not handed out yet
  bool relaying_long_frame_ = false;
  bool started_ = false;
  bool completed_ = false;
  bool ended_ = false;
  std::optional<StreamItem> failure_;  // the upstream's error, handed out once
};

}  // namespace

runtime::ByteStreamPtr create_processing_pipeline(runtime::ByteStreamPtr upstream_body, cache::store::Store store,
                                                  PipelineContext ctx) {
  return std::make_unique<Pipeline>(std::move(upstream_body), std::move(store), std::move(ctx));
}

}  // namespace proxy::pipeline
