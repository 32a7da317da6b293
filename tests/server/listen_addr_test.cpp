#include "server/listen_addr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NormalizeListenAddr, Table) {
  struct Case {
    const char* text;
    const char* address;
    unsigned short port;
  };
  // A plus sign before the port is read only when the host is empty. Port 0 and 65535 pass, while
  // larger, negative or missing ports and hostnames fall back.
  for (auto c : std::initializer_list<Case>{
           {"127.0.0.1:9090", "127.0.0.1", 9090},
           {"[::1]:8000", "::1", 8000},
           {":9000", "0.0.0.0", 9000},
           {":+9000", "0.0.0.0", 9000},
           {":0", "0.0.0.0", 0},
           {":65535", "0.0.0.0", 65535},
           {":65536", "0.0.0.0", 8080},
           {":70000", "0.0.0.0", 8080},
           {":+", "0.0.0.0", 8080},
           {":-1", "0.0.0.0", 8080},
           {"localhost:8080", "0.0.0.0", 8080},
           {"8080", "0.0.0.0", 8080},
           {"", "0.0.0.0", 8080},
           {"1.2.3:80", "0.0.0.0", 8080},
           {"1.2.3.4:+80", "0.0.0.0", 8080},
           {"[::1]", "0.0.0.0", 8080},
           {"::1:80", "0.0.0.0", 8080},
       }) {
    auto ep = server::normalize_listen_addr(c.text);
    EXPECT_EQ(ep.address().to_string(), c.address) << c.text;
    EXPECT_EQ(ep.port(), c.port) << c.text;
  }
}

}  // namespace
