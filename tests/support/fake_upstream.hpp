#pragma once
// A scripted HTTP/1.1 upstream on 127.0.0.1 (port chosen by the system), served by
// its own io_context thread. Each request is recorded as received and answered by
// the next queued response, else by the handler: status, headers, body pieces with
// delays, content-length, chunked or until-close framing, a hang before the head,
// or an abort mid-body. It also counts connections the client closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

// Held shut by a test until it has seen what it waits for; a piece behind it is not
// written before it opens (or the peer goes away).
class Gate {
 public:
  void open() { open_ = true; }
  bool is_open() const { return open_; }

 private:
  std::atomic<bool> open_{false};
};

struct FakeResponse {
  enum class Framing { ContentLength, Chunked, UntilClose };
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // waited before the piece is written
    std::shared_ptr<Gate> gate;          // when set, waited for before the piece is written
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written as given, in order
  std::vector<Piece> body;
  Framing framing = Framing::ContentLength;  // a "content-length" among headers replaces the computed one
  std::chrono::milliseconds head_delay{0};
  bool hang = false;            // never answer; wait until the client goes away
  bool drop = false;            // close the connection at once instead of answering
  bool abort_mid_body = false;  // after the pieces, reset the connection instead of finishing the body
  bool close_after = false;     // close the connection once the answer is written
  int send_buffer = 0;          // SO_SNDBUF for the connection when positive

  static FakeResponse with_body(unsigned status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body.push_back({std::move(body), {}, nullptr});
    return r;
  }
  FakeResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeResponse& piece(std::string bytes, std::chrono::milliseconds delay = {}) {
    body.push_back({std::move(bytes), delay, nullptr});
    return *this;
  }
  FakeResponse& piece_after(std::shared_ptr<Gate> gate, std::string bytes) {
    body.push_back({std::move(bytes), {}, std::move(gate)});
    return *this;
  }
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // First value of a header, compared without case; empty when absent.
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class FakeUpstream {
 public:
  using Handler = std::function<FakeResponse(const ReceivedRequest&)>;

  FakeUpstream();  // answers 200 with an empty body until told otherwise
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", no trailing slash

  void set_handler(Handler h);
  void push(FakeResponse r);  // answers the next request, before the handler is asked

  std::vector<ReceivedRequest> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  std::size_t connections_accepted() const;
  // Connections that ended: closed or reset by the client, or dropped by a script.
  std::size_t connections_closed() const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;
  // Body bytes the sockets accepted, over all answers.
  std::uint64_t body_bytes_written() const;

 struct Connection;  // one accepted connection (internal)

 private:
  void accept_loop();
  void serve(std::shared_ptr<Connection> c);
  boost::asio::awaitable<bool> respond(std::shared_ptr<Connection> c, bool head_only, const FakeResponse& r);
  FakeResponse next_response(const ReceivedRequest& req);
  void note_closed();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::deque<FakeResponse> queued_;
  std::vector<ReceivedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
  std::uint64_t body_written_ = 0;
};

}  // namespace testing_support
