#pragma once
// Socket calls and options that differ between operating systems.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

struct KeepAlive {
  std::chrono::seconds idle{60};      // before the first probe
  std::chrono::seconds interval{15};  // between probes
  int probes = 3;                     // unanswered probes before the connection is dropped
};

// socket(2); the error is the system's text.
util::Result<NativeSocket, std::string> open_socket(int family, int type, int protocol);

// A second descriptor of the same open socket (on POSIX, of any open file), owned by
// the caller; the original may be closed while it lives.
util::Result<NativeSocket, std::string> duplicate_socket(NativeSocket socket);

// What tells the open socket behind a descriptor from a later one given the same
// number; nothing when the descriptor is not open.
std::optional<std::uint64_t> socket_identity(NativeSocket socket) noexcept;

// Closes a socket descriptor; errors are of no use to the caller and are dropped.
void close_socket(NativeSocket socket) noexcept;

// Turns TCP keep-alive on with the given timing; the error names the option that failed.
util::Status<std::string> set_tcp_keepalive(NativeSocket socket, const KeepAlive& keepalive);

}  // namespace platform
