// A listening socket handed over by the service manager (socket activation):
// LISTEN_PID names this process and LISTEN_FDS counts the sockets, which
// start at descriptor 3. The server then serves on that socket instead of
// binding one, so the port stays open while it restarts.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"
#include "error/error.hpp"

namespace vk::http {

/// The first descriptor a service manager passes.
inline constexpr int kFirstPassedDescriptor = 3;

struct PassedSocket {
  UniqueFd listener;  ///< listening, non-blocking, closed on exec
  std::string host;   ///< the address it listens on: dotted decimal, or "[::1]"
  unsigned port = 0;
};

/// The socket passed to process `self` by `listen_pid` and `listen_fds` (the
/// variables' values, null when unset): nothing when none was passed (unset,
/// empty, another process's or zero sockets); a refusal when the values are
/// malformed, more than one socket was passed, or the socket is not a TCP
/// socket listening on a loopback address. `first` is the descriptor to look
/// at (kFirstPassedDescriptor but in tests).
[[nodiscard]] std::expected<std::optional<PassedSocket>, ServerError> passed_listening_socket(
    const char* listen_pid, const char* listen_fds, pid_t self, int first = kFirstPassedDescriptor);

}  // namespace vk::http
