#pragma once
// What a handler sees of a request and what it answers; no socket in sight.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/headers.hpp"
#include "json/value.hpp"
#include "runtime/byte_stream.hpp"

namespace http {

struct Request {
  std::string method;  // as received, extension methods included
  std::string target;  // request target as received (path and query)
  unsigned version = 11;
  Headers headers;
  boost::asio::ip::address peer_ip;
  std::uint16_t peer_port = 0;

  std::string body;  // raw routes: the body read whole
  // Raw routes: why the body could not be read ("length limit exceeded", ...).
  std::optional<std::string> body_error;
  json::Value json;  // JSON routes: the parsed body

  std::string_view path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
  }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this stream, sent in chunks as it is produced.
  runtime::ByteStreamPtr stream;
  // Bytes the body's format ignores, which the server may send between two items of
  // the stream, when the stream is at a boundary, to learn whether a client that shut
  // its sending side has left (a closed socket answers them with a reset). Empty: the
  // server never adds to the body.
  std::string_view idle_probe;

  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }
  static Response with_body(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace http
