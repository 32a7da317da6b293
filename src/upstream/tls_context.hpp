#pragma once
// The TLS client settings of the direct road, shared by all its connections: peers
// verified against the system's trusted roots (or the given ones), TLS 1.2 at least.
// Made on the first https call: loading the roots takes a while.

#include <memory>
#include <mutex>
#include <string>

#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace upstream::detail {

class TlsContext {
 public:
  // `ca_pem`: certificates trusted in place of the system's when not empty.
  explicit TlsContext(std::string ca_pem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // From any thread.
  util::Result<boost::asio::ssl::context*, std::string> get();

 private:
  std::once_flag once_;
  std::string ca_pem_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::string error_;
};

}  // namespace upstream::detail
