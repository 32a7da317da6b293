/*
 * Generates a throwaway PKI with OpenSSL. TestCa makes a P-256 key and a self-signed CA
 * certificate, and issue() makes a fresh key and a leaf certificate signed by that CA; both return
 * PEM text. OpenSSL objects live in unique_ptrs that carry the matching free function for each
 * type. Any OpenSSL step that fails goes through check(), which throws runtime_error naming that
 * step. The CA's key and certificate stay behind the Keys struct, so the header needs no OpenSSL
 * includes.
 */
#include "support/test_pki.hpp"

#include <atomic>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testing_support {

namespace {

// This binds the OpenSSL free function into the type, so each unique_ptr alias frees its object
// with the right call and needs no stored deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key");
  return k;
}

// The context names the issuer and the subject, so values such as "hash" and "keyid" can be
// computed from their keys; the extension is appended last (-1) and freed here because
// X509_add_ext stores its own copy.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

Cert new_cert(const std::string& common_name, EVP_PKEY* key, long serial) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // Version value 2 means X.509 v3, which extensions require; validity runs from an hour in the
  // past, which absorbs clock skew, to a day ahead.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  check(X509_set_pubkey(c.get(), key) == 1, "public key");
  return c;
}

std::string pem_of(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  check(b && PEM_write_bio_X509(b.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // The memory BIO's data has no terminator, so the returned length bounds the copy, and the copy
  // is taken before the BIO is freed.
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  check(b && PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(name, keys_->key.get(), 1);
  X509* c = keys_->cert.get();
  check(X509_set_issuer_name(c, X509_get_subject_name(c)) == 1, "issuer");
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, keys_->key.get(), EVP_sha256()) > 0, "sign");
  cert_pem_ = pem_of(c);
}

TestCa::~TestCa() = default;

Identity TestCa::issue(const std::vector<std::string>& dns_names) const {
  static std::atomic<long> serial{100};
  Key key = new_key();
  // Serials start at 101 for the first leaf because the atomic is pre-incremented from 100, which
  // keeps them apart from the CA's serial 1 and distinct across threads.
  Cert c = new_cert(dns_names.empty() ? "server" : dns_names.front(), key.get(), ++serial);
  check(X509_set_issuer_name(c.get(), X509_get_subject_name(keys_->cert.get())) == 1, "issuer");
  std::string names;
  // For example, {"a.test", "b.test"} gives "DNS:a.test,DNS:b.test". With no names, no SAN
  // extension is added and the subject CN falls back to "server".
  for (const auto& n : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  add_ext(c.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(c.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(c.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  if (!names.empty()) add_ext(c.get(), keys_->cert.get(), NID_subject_alt_name, names);
  check(X509_sign(c.get(), keys_->key.get(), EVP_sha256()) > 0, "sign");
  return Identity{pem_of(c.get()), pem_of(key.get())};
}

}  // namespace testing_support
