#pragma once
// The request handed to the upstream client and what it gives back.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/byte_stream.hpp"

namespace upstream {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent whenever it is not empty, whatever the method
};

enum class ErrorKind : std::uint8_t { Send, Timeout };

struct Error {
  ErrorKind kind = ErrorKind::Send;
  std::string message;  // curl's error text, or the reason the request was refused
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // names in lower case, repeated names kept in order
  runtime::ByteStreamPtr body;
};

}  // namespace upstream
