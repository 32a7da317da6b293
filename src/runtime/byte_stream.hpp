#pragma once
// A response body produced while the exchange goes on: a pull stream of byte chunks
// that may end abnormally with an I/O error. Chunks are relayed as they are.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace runtime {

struct StreamItem {
  enum class Kind : unsigned char { Chunk, End, Error };
  Kind kind = Kind::End;
  std::string data;  // the chunk's bytes, or the error's text
  std::string error_kind;  // for an error: its kind ("connection reset", ...)

  static StreamItem chunk(std::string bytes) { return {Kind::Chunk, std::move(bytes), {}}; }
  static StreamItem end() { return {}; }
  static StreamItem error(std::string kind, std::string text) { return {Kind::Error, std::move(text), std::move(kind)}; }

  bool is_chunk() const { return kind == Kind::Chunk; }
  bool is_end() const { return kind == Kind::End; }
  bool is_error() const { return kind == Kind::Error; }
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next item; after End or Error the stream is not pulled again.
  virtual boost::asio::awaitable<StreamItem> next() = 0;

  // The next item if it is there now, without waiting; nothing otherwise (then next()
  // waits for it). Lets a writer gather everything that is ready into one send.
  virtual std::optional<StreamItem> poll() { return std::nullopt; }

  // True when the items handed out so far end where the body's own format lets the
  // server slip in bytes of its own between two items (an SSE comment between two
  // events). Only then may the server probe a client through the body.
  virtual bool at_boundary() const noexcept { return false; }
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace runtime
