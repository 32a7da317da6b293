#include "proxy/pipeline.hpp"

#include <utility>

#include "logging/log.hpp"
#include "util/clock.hpp"

namespace proxy::pipeline {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::proxy::pipeline";

using runtime::StreamItem;

void store_entry(cache::store::Store store, cache::entry::Entry entry, metrics::MetricsRegistry metrics,
                 std::string_view provider) {
  auto put = store.put(std::move(entry));
  if (!put) {
    logging::error(kTarget, "cache put failed", {{"error", put.error().message()}});
    return;
  }
  logging::debug(kTarget, "cache stored after stream completion");
  metrics.cache_stores_total().with_label_values({provider}).inc();
  if (auto n = store.count()) metrics.cache_entries().set(static_cast<double>(*n));
}

class Pipeline final : public runtime::ByteStream {
 public:
  Pipeline(runtime::ByteStreamPtr upstream, cache::store::Store store, PipelineContext ctx)
      : upstream_(std::move(upstream)), store_(std::move(store)), ctx_(std::move(ctx)) {}

  boost::asio::awaitable<StreamItem> next() override {
    for (;;) {
      if (auto item = poll()) co_return std::move(*item);
      absorb(co_await upstream_->next());
    }
  }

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
      failure_ = StreamItem::error("connection reset", std::move(item.data));
      return;
    }
    finish();
  }

  // Every frame the chunk completes goes out in one item, each as the client sees it.
  // Frames the upstream sent in their rebuilt form with nothing to restore go out as
  // they came: a chunk of such whole frames becomes the item itself, uncopied.
  void take_frames(std::string chunk) {
    const bool capture = !ctx_.cache_key.empty();
    const bool restores = ctx_.redaction_map && !ctx_.redaction_map->is_empty();
    // The chunk's leading frames, cut in place, that need no rebuilding.
    bool as_sent = !restores && ready_.empty() && parser_.buffered() == 0;
    std::size_t sent_end = 0;
    // Rebuilt frames are no longer than the bytes they come from, bar the ends added.
    const std::size_t room = ready_.size() + parser_.buffered() + chunk.size() + 64;
    if (!as_sent) ready_.reserve(room);
    parser_.feed(chunk, [&](std::string_view raw) {
      if (ctx_.anthropic ? sse::frame::is_anthropic_complete(raw) : sse::frame::is_openai_done(raw)) completed_ = true;
      if (capture) capture_.append(raw);
      if (as_sent && sse::frame::is_rebuilt_form(raw)) {
        sent_end = static_cast<std::size_t>(raw.data() + raw.size() - chunk.data());
        return;
      }
      if (as_sent) {
        as_sent = false;
        ready_.reserve(room);
        ready_.append(chunk, 0, sent_end);
      }
      sse::frame::append_client_form(raw, ctx_.redaction_map.get(), ctx_.anthropic, ctx_.metrics, ready_);
    });
    if (!as_sent || sent_end == 0) return;
    if (sent_end == chunk.size()) {
      ready_ = std::move(chunk);
    } else {
      ready_.append(chunk, 0, sent_end);
    }
  }

  // The upstream ended: send the tail as it is, then store a completed stream.
  void finish() {
    if (auto tail = parser_.drain_remaining()) {
      capture_.append(*tail);
      ready_.append(*tail);
    }
    if (!completed_ || capture_.empty() || ctx_.cache_key.empty()) return;
    cache::entry::Entry entry{ctx_.cache_key, std::move(capture_), ctx_.model, util::unix_now().secs};
    const runtime::BlockingPool& blocking = store_.blocking();
    blocking.post([store = store_, entry = std::move(entry), metrics = ctx_.metrics,
                   provider = ctx_.provider()]() mutable {
      store_entry(std::move(store), std::move(entry), std::move(metrics), provider);
    });
  }

  runtime::ByteStreamPtr upstream_;
  cache::store::Store store_;
  PipelineContext ctx_;
  sse::frame::SseFrameParser parser_;
  std::string capture_;
  std::string ready_;  // frames for the client, not handed out yet
  bool started_ = false;
  bool completed_ = false;
  bool ended_ = false;
  std::optional<StreamItem> failure_;  // the upstream's error, handed out once
};

}  // namespace

std::string client_frame_bytes(const sse::frame::Frame& frame, const PipelineContext& ctx) {
  if (ctx.redaction_map && !ctx.redaction_map->is_empty()) {
    return frame.restore_placeholders(*ctx.redaction_map, ctx.anthropic, ctx.metrics).to_bytes();
  }
  return frame.to_bytes();
}

runtime::ByteStreamPtr create_processing_pipeline(runtime::ByteStreamPtr upstream_body, cache::store::Store store,
                                                  PipelineContext ctx) {
  return std::make_unique<Pipeline>(std::move(upstream_body), std::move(store), std::move(ctx));
}

}  // namespace proxy::pipeline
