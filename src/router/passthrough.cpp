#include "router/passthrough.hpp"

#include <vector>

#include "http/field_rule.hpp"
#include "logging/log.hpp"
#include "router/forward.hpp"
#include "router/passthrough_path.hpp"
#include "router/problem.hpp"
#include "upstream/read_all.hpp"
#include "util/text.hpp"

namespace router::handlers {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::router::handlers";

// The proxy frames its own answer, so the upstream's connection-level headers stay behind.
bool is_hop_by_hop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "transfer-encoding", "upgrade", "te", "trailer"}) {
    if (util::iequals_ascii(name, h)) return true;
  }
  return name.size() >= 6 && util::iequals_ascii(name.substr(0, 6), "proxy-");
}

// Answers that carry no body whatever their headers say: sent whole, not as a stream.
bool has_no_body(std::string_view method, unsigned status) {
  return method == "HEAD" || status == 204 || status == 304;
}

}  // namespace

void copy_response_headers(const std::vector<upstream::Header>& from, http::Headers& to) {
  // Values of one name stay together, in their order.
  std::vector<std::string_view> done;
  for (const auto& h : from) {
    if (util::iequals_ascii(h.name, "content-length") || util::iequals_ascii(h.name, "content-type") ||
        is_hop_by_hop(h.name)) {
      continue;
    }
    bool seen = false;
    for (auto d : done) seen = seen || util::iequals_ascii(d, h.name);
    if (seen) continue;
    done.push_back(h.name);
    for (const auto& same : from) {
      if (util::iequals_ascii(same.name, h.name)) to.add(same.name, same.value);
    }
  }
  for (const auto& h : from) {
    if (util::iequals_ascii(h.name, "content-type")) {
      to.set("content-type", h.value);
      break;
    }
  }
}

boost::asio::awaitable<http::Response> handle_passthrough(std::shared_ptr<const AppState> state, http::Request request) {
  if (request.body_error) co_return problem_response(400, "Invalid Request", "read body: " + *request.body_error);
  std::string_view uri = origin_form(request.target);
  if (!may_pass_through(uri.substr(0, uri.find('?')))) co_return http::Response::empty(404);

  upstream::Request up;
  up.method = request.method;
  up.url = state->upstream_url + std::string(uri);
  up.body = std::move(request.body);
  // The body's own media type goes with it: without it an upstream cannot read an
  // upload's parts, nor tell JSON from a form.
  if (auto type = request.headers.first("content-type"); type && util::is_visible_ascii_or_tab(*type)) {
    up.headers.push_back({"content-type", std::string(*type)});
  }
  with_forwarded_headers(up, request.headers);
  auto result = co_await state->http_client.send(std::move(up));
  if (!result) {
    if (result.error().kind == upstream::ErrorKind::Timeout) {
      logging::error(kTarget, "passthrough upstream timeout");
      co_return problem_response(504, "Gateway Timeout", "upstream timeout");
    }
    logging::error(kTarget, "passthrough upstream error", {{"error", result.error().message}});
    co_return problem_response(502, "Upstream Error", "upstream unavailable");
  }
  http::Response out;
  out.status = result->status;
  copy_response_headers(result->headers, out.headers);
  // Dropping the body here closes the upstream connection, which is wanted: the
  // answer is not relayed.
  if (auto refused = http::check_fields(out.headers)) {
    logging::error(kTarget, "passthrough upstream error", {{"error", std::string(*refused)}});
    co_return problem_response(502, "Upstream Error", "upstream answer cannot be relayed");
  }
  if (has_no_body(request.method, out.status)) {
    // Empty; read so the connection can be reused.
    (void)co_await upstream::read_all(*result->body, state->max_held_body);
    co_return out;
  }
  out.stream = std::move(result->body);
  co_return out;
}

}  // namespace router::handlers
