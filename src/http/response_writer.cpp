#include "http/response_writer.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "http/field_rule.hpp"
#include "http/stream_batch.hpp"
#include "util/text.hpp"

// GCC 12 with the sanitizers at -O1 takes a coroutine frame's own operator delete
// for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

bool status_without_body(unsigned status) noexcept { return status < 200 || status == 204 || status == 304; }

std::string stream_head(const Response& resp, unsigned version, BodyFraming framing, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(resp.status));
  out.push_back(' ');
  out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status)));
  out.append("\r\n");
  for (const auto& [name, value] : resp.headers) {
    if (util::iequals_ascii(name, "content-length") || util::iequals_ascii(name, "transfer-encoding")) continue;
    if (!keep_alive && util::iequals_ascii(name, "connection")) continue;
    if (!writable_field(name, value)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keep_alive) out.append("Connection: close\r\n");
  if (framing == BodyFraming::Chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  return out;
}

namespace detail {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Sends the stream, every item that is ready going out in one write with the ones
// before it (the head with the first); false when the body ended abnormally, a write
// failed or the client left.
asio::awaitable<bool> relay_stream(const ConnectionPtr& c, runtime::ByteStream& stream, bool chunked,
                                   std::string head, std::string_view idle_probe) {
  using Step = StreamBatch::Step;
  // Framed once; the watch may send it while the stream waits at a boundary.
  c->idle_probe.clear();
  if (!idle_probe.empty()) {
    if (chunked) {
      char size[20];
      c->idle_probe.append(size,
                           static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", idle_probe.size())));
    }
    c->idle_probe.append(idle_probe);
    if (chunked) c->idle_probe.append("\r\n");
  }
  StreamBatch batch(chunked);
  batch.add_raw(std::move(head));
  Step step = Step::More;
  for (;;) {
    while (step == Step::More && !batch.full()) {
      std::optional<runtime::StreamItem> item = stream.poll();
      if (!item) break;
      step = batch.add(std::move(*item));
    }
    if (!batch.empty()) {
      error_code ec = co_await write_all(c, batch.buffers());
      if (ec) co_return false;
      batch.clear();
    }
    if (step != Step::More || c->gone) break;
    wait_for_item(c, stream.at_boundary());
    step = batch.add(co_await stream.next());
    c->probe_now = false;
  }
  co_return step == Step::End && !c->gone;
}

// The serializer writes in steps, so that the write-stall limit restarts with each.
asio::awaitable<error_code> write_message(const ConnectionPtr& c, bhttp::response<bhttp::string_body>& res,
                                          bool head_only) {
  bhttp::response_serializer<bhttp::string_body> sr{res};
  sr.split(head_only);
  error_code ec;
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    c->expire_in(c->limits.write_stall);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_some(c->socket, sr, kUseTuple);
    if (ec) break;
  }
  c->no_deadline();
  co_return ec;
}

}  // namespace

asio::awaitable<bool> write_response(const ConnectionPtr& c, Response resp, AnswerMode mode) {
  if (c->gone) co_return false;
  if (resp.status < 100 || resp.status > 999) {  // no such status line: the answer is the server's fault
    co_await write_plain(c, mode.version, 500, {});
    co_return false;
  }
  const bool no_body = mode.head_request || status_without_body(resp.status);
  bool keep_alive = mode.keep_alive;
  if (resp.stream) {
    BodyFraming framing = BodyFraming::None;
    if (no_body) {
      resp.stream.reset();  // never sent; its length is not known either
    } else if (mode.version >= 11) {
      framing = BodyFraming::Chunked;
    } else {
      framing = BodyFraming::UntilClose;
      keep_alive = false;
    }
    std::string head = stream_head(resp, mode.version, framing, keep_alive);
    c->answer_started = true;
    bool ended = true;
    if (resp.stream) {
      ended = co_await relay_stream(c, *resp.stream, framing == BodyFraming::Chunked, std::move(head), resp.idle_probe);
      // Released here, before the connection waits for the next request: a stream that
      // records its request on release does so when the body ends.
      resp.stream.reset();
    } else {
      error_code ec = co_await write_all(c, asio::buffer(head));
      ended = !ec;
    }
    co_return ended && keep_alive;
  }
  if (status_without_body(resp.status)) resp.body.clear();
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), mode.version};
  for (const auto& [name, value] : resp.headers) {
    if (writable_field(name, value)) res.insert(name, value);
  }
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  c->answer_started = true;
  error_code ec = co_await write_message(c, res, mode.head_request);
  co_return !ec && keep_alive;
}

asio::awaitable<void> write_plain(const ConnectionPtr& c, unsigned version, unsigned status, std::string body) {
  if (c->gone) co_return;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  if (!body.empty()) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  c->answer_started = true;
  co_await write_message(c, res, false);
}

}  // namespace detail

}  // namespace http
