/*
 * Implements the parts of Connection that are not inline: TLS set-up over the socket with name or
 * address verification, the text of a certificate error, cancel and close that swallow errors, and
 * the read buffer's bookkeeping. Unread bytes lie between begin_ and end_. consume advances
 * begin_, space compacts or doubles the buffer so there is room after the unread bytes, and commit
 * extends end_ after a read.
 */
#include "upstream/direct_conn.hpp"

#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace upstream::detail {

util::Status<std::string> Connection::start_tls(boost::asio::ssl::context& ctx, const std::string& host,
                                                bool ip_literal) {
  // The TLS stream refers to socket_ and does not own it, so the plain socket stays usable for
  // cancel and close.
  tls_.emplace(socket_, ctx);
  SSL* ssl = tls_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Wildcards such as a*.example are refused; only a full leftmost label may be a wildcard.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = true;
  if (ip_literal) {
    // The certificate is checked against the address text instead of a name.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // No SNI for an address: the name extension carries host names only.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  }
  // ALPN wire format: a list of length-prefixed protocol names, here the single entry http/1.1.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  ok = ok && SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) == 0;  // 0 is success here
  if (!ok) return util::Err{std::string("TLS set-up failed for ") + host};
  // The handshake fails unless the peer's chain verifies against the context's trust store and the
  // name or address set above.
  tls_->set_verify_mode(boost::asio::ssl::verify_peer);
  return util::kOk;
}

std::string Connection::certificate_error() {
  if (!tls_) return {};
  // Meaningful after a handshake; a verification failure leaves its reason here.
  const long result = SSL_get_verify_result(tls_->native_handle());
  if (result == X509_V_OK) return {};
  return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(result);
}

void Connection::cancel() noexcept {
  boost::system::error_code ec;
  socket_.cancel(ec);
}

void Connection::close() noexcept {
  boost::system::error_code ec;
  socket_.close(ec);
}

void Connection::consume(std::size_t n) noexcept {
  begin_ += n;
  // When everything has been taken, both offsets return to 0, so the next read starts at the front
  // of the buffer with no copy.
  if (begin_ == end_) begin_ = end_ = 0;
}

boost::asio::mutable_buffer Connection::space() {
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    capacity_ = kReadSize;
  }
  // Example: with a capacity of 16384, begin_ at 16000 and end_ at 16384, the 384 unread bytes
  // move to the front, leaving 16000 bytes of room.
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // If the unread bytes fill the whole buffer, it doubles: 16 KiB becomes 32 KiB, with the bytes
  // copied over.
  if (end_ == capacity_) {
    // Only a head longer than the buffer gets here; the reader bounds it.
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ *= 2;
  }
  return {buf_.get() + end_, capacity_ - end_};
}

}  // namespace upstream::detail
