#pragma once
// A method-aware path table: exact paths, GET routes also answering HEAD, 405 with
// "allow" for a method a bound path does not take, and an optional fallback.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

enum class BodyKind : unsigned char {
  Ignore,  // read and dropped
  Json,    // content type, 2 MiB limit and JSON syntax checked before the handler
  Raw,     // read up to a limit; a failure is handed to the handler in body_error
};

class RouteTable {
 public:
  void get(std::string path, Handler handler);
  void post_json(std::string path, Handler handler);
  void fallback(Handler handler, std::size_t body_limit);

  struct Match {
    const Handler* handler = nullptr;  // null: answer `status` with an empty body
    BodyKind body = BodyKind::Ignore;
    std::size_t body_limit = 0;
    bool head = false;       // a HEAD request on a GET route: send no body
    unsigned status = 0;     // 404 or 405 when there is no handler
    std::string_view allow;  // for 405
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string path;
    std::string method;
    BodyKind body;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::optional<Handler> fallback_;
  std::size_t fallback_limit_ = 0;
};

}  // namespace http
