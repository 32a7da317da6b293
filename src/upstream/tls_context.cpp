/*
 * Builds the shared TLS client context once, on the first get from any thread. Later calls return
 * the same pointer, or the error stored by that first build.
 */
#include "upstream/tls_context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

namespace upstream::detail {

namespace ssl = boost::asio::ssl;

TlsContext::TlsContext(std::string ca_pem) : ca_pem_(std::move(ca_pem)) {}

TlsContext::~TlsContext() = default;

util::Result<ssl::context*, std::string> TlsContext::get() {
  // A build that fails and returns stores its message in error_ and leaves ctx_ null; call_once
  // does not run it again.
  std::call_once(once_, [this] {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression,
                     ec);
    if (!ec) {
      if (ca_pem_.empty()) {
        ctx->set_default_verify_paths(ec);
      } else {
        ctx->add_certificate_authority(boost::asio::buffer(ca_pem_), ec);
      }
    }
    // Any error from the options or the roots discards the context, so a partly set-up one is
    // never returned.
    if (ec) {
      error_ = "TLS set-up failed: " + ec.message();
      return;
    }
    ctx_ = std::move(ctx);
  });
  if (!ctx_) return util::Err{error_};
  return ctx_.get();
}

}  // namespace upstream::detail
