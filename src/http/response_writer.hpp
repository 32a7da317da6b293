#pragma once
// Writing a handler's answer to the client: buffered bodies through the HTTP
// serializer, streamed bodies with a head written here and chunks as they come.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/connection.hpp"
#include "http/message.hpp"

namespace http {

enum class BodyFraming : unsigned char {
  None,        // no body follows (HEAD, 1xx, 204, 304)
  Chunked,     // HTTP/1.1
  UntilClose,  // HTTP/1.0: the body ends with the connection
};

// The head of a streamed answer. The server frames the body itself, so the
// response's own length and coding fields are left out, and so are fields that
// could not be written as one line.
std::string stream_head(const Response& resp, unsigned version, BodyFraming framing, bool keep_alive);

// Statuses whose answers never carry a body.
bool status_without_body(unsigned status) noexcept;

namespace detail {

struct AnswerMode {
  unsigned version = 11;
  bool head_request = false;  // HEAD: the head only, whatever the route answers
  bool keep_alive = true;
};

// Sends the answer; true when the connection can carry another request.
boost::asio::awaitable<bool> write_response(const ConnectionPtr& c, Response resp, AnswerMode mode);

// A plain-text answer (an empty body: no content type); the connection closes after it.
boost::asio::awaitable<void> write_plain(const ConnectionPtr& c, unsigned version, unsigned status,
                                         std::string body);

}  // namespace detail

}  // namespace http
