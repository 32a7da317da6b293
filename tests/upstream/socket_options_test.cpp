/*
 * Checks that platform::set_tcp_keepalive with default options turns keepalive on with 60 s idle,
 * 15 s interval and 3 probes, and that a failure reports which option it could not set.
 */
#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

int get_int(int fd, int level, int name) {
  // Starting at -1 means a failed read returns -1 and also fails the value check.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(SocketOptions, KeepAliveTimingIsApplied) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  auto r = platform::set_tcp_keepalive(fd, {});
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  ::close(fd);
}

TEST(SocketOptions, FailureNamesTheOption) {
  // An fd of -1 makes the call fail, and the test expects the error text to contain SO_KEEPALIVE.
  auto r = platform::set_tcp_keepalive(-1, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("SO_KEEPALIVE"), std::string::npos) << r.error();
}

}  // namespace
