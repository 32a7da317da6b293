#pragma once
// Certificates made fresh by a test (nothing committed that could expire): a
// certificate authority and server certificates it signs, as PEM text.

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for these DNS names (and no address), valid for a day.
  Identity issue(const std::vector<std::string>& dns_names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace testing_support
