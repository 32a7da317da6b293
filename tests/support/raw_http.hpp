#pragma once
// A blocking loopback client for tests: sends raw bytes, reads until the server
// closes the connection (or a deadline passes).

#include <poll.h>

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

inline std::string raw_exchange(unsigned short port, std::string_view request,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{static_cast<time_t>(deadline.count() / 1000), static_cast<suseconds_t>((deadline.count() % 1000) * 1000)};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code write_ec;
  asio::write(s, asio::buffer(request), write_ec);  // the server may answer before reading it all
  std::string out;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// A loopback client driven step by step: what it sends, when it shuts its sending
// side or closes, and how long it waits for the server.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }
  void shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // What arrives until `text` has been read, the server closes, or `deadline` passes.
  std::string read_until(std::string_view text, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (received_.find(text) == std::string::npos && !closed_ && read_some(until)) {
    }
    return received_;
  }
  // What arrives until the server closes or `deadline` passes.
  std::string read_to_close(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!closed_ && read_some(until)) {
    }
    return received_;
  }
  bool closed() const { return closed_; }  // the server closed (or reset) the connection
  const std::string& received() const { return received_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    received_.append(buf, n);
    if (ec) closed_ = true;
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

// A POST with a JSON body (or another content type; none when empty) and extra header lines.
inline std::string json_post(std::string_view path, std::string_view body, std::string_view extra = "",
                             std::string_view content_type = "application/json") {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
  return r;
}

// The status code of a raw response ("HTTP/1.1 405 ..." -> 405); 0 when there is none.
inline int status_of(std::string_view response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::stoi(std::string(response.substr(9, 3)));
}

inline std::string body_of(std::string_view response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string_view::npos ? std::string() : std::string(response.substr(p + 4));
}

// The value of the first header with this (lower-case) name, or "".
inline std::string header_of(std::string_view response, std::string_view name) {
  auto end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, end);
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    auto eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(line.substr(0, colon));
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == name) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

// The payload of a chunked body.
inline std::string dechunk(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::size_t n = std::stoul(std::string(body.substr(pos, eol - pos)), nullptr, 16);
    if (n == 0) break;
    out.append(body.substr(eol + 2, n));
    pos = eol + 2 + n + 2;
  }
  return out;
}

// True when a chunked body ends with its last chunk (the stream ended normally).
inline bool chunked_complete(std::string_view body) { return body.ends_with("0\r\n\r\n"); }

}  // namespace testing_support
