/*
 * Matches a request's method and path against routes kept in registration order: first by exact
 * path, then by method, with GET routes also taking HEAD. A path bound only under other methods
 * gets 405 and an allow list. An unbound path goes to the fallback if one is set, else to 404.
 */
#include "http/route_table.hpp"

namespace http {

namespace {
constexpr std::size_t kIgnoredBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
}  // namespace

void RouteTable::get(std::string path, Handler handler) {
  routes_.push_back({std::move(path), "GET", BodyKind::Ignore, std::move(handler)});
}

void RouteTable::post_json(std::string path, Handler handler) {
  routes_.push_back({std::move(path), "POST", BodyKind::Json, std::move(handler)});
}

void RouteTable::fallback(Handler handler, std::size_t body_limit) {
  fallback_ = std::move(handler);
  fallback_limit_ = body_limit;
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  const Route* bound = nullptr;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    bound = &r;
    // HEAD runs the GET handler, and the match is marked so the answer carries no body.
    bool head = r.method == "GET" && method == "HEAD";
    if (method == r.method || head) {
      Match m;
      m.handler = &r.handler;
      m.body = r.body;
      m.body_limit = r.body == BodyKind::Json ? kJsonBodyLimit : kIgnoredBodyLimit;
      m.head = head;
      return m;
    }
  }
  // bound holds the last route with this path, so its method decides the allow list.
  if (bound != nullptr) {
    Match m;
    m.status = 405;
    m.allow = bound->method == "GET" ? "GET,HEAD" : "POST";
    m.body_limit = kIgnoredBodyLimit;
    return m;
  }
  Match m;
  if (fallback_) {
    m.handler = &*fallback_;
    m.body = BodyKind::Raw;
    m.body_limit = fallback_limit_;
    return m;
  }
  m.status = 404;
  m.body_limit = kIgnoredBodyLimit;
  return m;
}

}  // namespace http
