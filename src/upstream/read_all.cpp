/*
 * Drains a byte stream into one string. It returns the text at the stream's end, an error item's
 * text, or a too-large error once the limit would be passed.
 */
#include "upstream/read_all.hpp"

namespace upstream {

boost::asio::awaitable<util::Result<std::string, ReadAllError>> read_all(runtime::ByteStream& body,
                                                                         std::size_t limit) {
  std::string out;
  for (;;) {
    runtime::StreamItem item = co_await body.next();
    if (item.is_end()) co_return out;
    if (item.is_error()) co_return util::Err{ReadAllError{std::move(item.data)}};
    // out.size() never exceeds limit, so the subtraction cannot wrap.
    if (item.data.size() > limit - out.size()) {
      co_return util::Err{ReadAllError{"body larger than " + std::to_string(limit) + " bytes", true}};
    }
    if (out.empty()) {
      out = std::move(item.data);
    } else {
      out += item.data;
    }
  }
}

}  // namespace upstream
