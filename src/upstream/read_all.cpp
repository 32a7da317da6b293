#include "upstream/read_all.hpp"

namespace upstream {

boost::asio::awaitable<util::Result<std::string, std::string>> read_all(runtime::ByteStream& body) {
  std::string out;
  for (;;) {
    runtime::StreamItem item = co_await body.next();
    if (item.is_end()) co_return out;
    if (item.is_error()) co_return util::Err{std::move(item.data)};
    if (out.empty()) {
      out = std::move(item.data);
    } else {
      out += item.data;
    }
  }
}

}  // namespace upstream
