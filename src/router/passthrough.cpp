#include "router/passthrough.hpp"

#include <vector>

#include "logging/log.hpp"
#include "router/forward.hpp"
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

// A path segment that means "." or ".." once %2e is decoded.
int dot_segment(std::string_view seg) {
  std::string decoded;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      decoded.push_back('.');
      i += 2;
    } else {
      decoded.push_back(seg[i]);
    }
  }
  if (decoded == ".") return 1;
  if (decoded == "..") return 2;
  return 0;
}

}  // namespace

std::string_view origin_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos) return target;
  std::string_view rest = target.substr(scheme_end + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);
}

bool stays_under_v1(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 1;  // path begins with "/"
  bool trailing = false;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    int dots = dot_segment(seg);
    trailing = dots != 0;
    if (dots == 2) {
      if (!out.empty()) out.pop_back();
    } else if (dots == 0) {
      out.push_back(seg);
    }
    pos = slash + 1;
  }
  // "/v1/" followed by anything: the first segment is "v1" and a second one exists.
  return out.size() >= 2 ? out[0] == "v1" : (out.size() == 1 && out[0] == "v1" && trailing);
}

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
  std::string_view path = uri.substr(0, uri.find('?'));
  if (!path.starts_with("/v1/") || !stays_under_v1(path)) co_return http::Response::empty(404);

  upstream::Request up;
  up.method = request.method;
  up.url = state->upstream_url + std::string(uri);
  up.body = std::move(request.body);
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
  auto body = co_await upstream::read_all(*result->body);
  if (body) out.body = std::move(*body);
  co_return out;
}

}  // namespace router::handlers
