#include "platform/socket_options.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

namespace {

// Upstream connections and the copies the pool watches must not leak into a program
// the process starts.
TEST(Sockets, OpenedAndCopiedSocketsAreNotInherited) {
  auto s = platform::open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_NE(::fcntl(*s, F_GETFD) & FD_CLOEXEC, 0);
  auto copy = platform::duplicate_socket(*s);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_NE(::fcntl(*copy, F_GETFD) & FD_CLOEXEC, 0);
  platform::close_socket(*copy);
  platform::close_socket(*s);
}

}  // namespace
