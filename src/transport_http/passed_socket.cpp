/*
 * Reads the socket-activation variables and, when they hand this process exactly one socket,
 * checks that descriptor `first` is a listening TCP stream socket on a loopback address and takes
 * it over with its host text and port. Unset variables, variables meant for another process or a
 * count of zero yield nothing; malformed values or an unfit socket yield a StdioGatewayIneligible
 * error. The descriptor is made close-on-exec and non-blocking before it is returned.
 */
#include "transport_http/passed_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/os_error.hpp"

namespace vk::http {
namespace {

ServerError refusal(std::string message) {
  return ServerError(ServerErrorCode::StdioGatewayIneligible, std::move(message));
}

// A decimal number of at most nine digits, or nothing.
std::optional<long> decimal(std::string_view text) {
  // Nine digits at most fit in a long. "12a" fails because parsing stops before the end, and "-1"
  // parses but is refused as negative.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number < 0) return std::nullopt;
  return number;
}

// The host text of a loopback address, or nothing for any other address.
std::optional<std::string> loopback_host(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text);
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return std::nullopt;
    // Only ::1 is loopback for IPv6, and it is bracketed so it can be followed by a port.
    return std::string("[::1]");
  }
  return std::nullopt;
}

unsigned port_of(const sockaddr_storage& address) {
  // The port sits in a different field for each family and is in network byte order.
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

std::expected<std::optional<PassedSocket>, ServerError> passed_listening_socket(const char* listen_pid,
                                                                                const char* listen_fds, pid_t self,
                                                                                int first) {
  // A missing or empty LISTEN_PID means nothing was passed, which is not an error.
  if (listen_pid == nullptr || *listen_pid == '\0') return std::nullopt;
  const auto pid = decimal(listen_pid);
  if (!pid) return std::unexpected(refusal("LISTEN_PID must be a process id"));
  // Variables meant for another process (a parent that did not clear them) pass nothing to this one.
  if (*pid != self) return std::nullopt;
  // A missing LISTEN_FDS is parsed as empty text and so refused.
  const auto count = decimal(listen_fds != nullptr ? listen_fds : "");
  if (!count) return std::unexpected(refusal("LISTEN_FDS must be a number of sockets"));
  if (*count == 0) return std::nullopt;
  if (*count != 1) {
    return std::unexpected(
        refusal("serving over HTTP takes one passed socket; LISTEN_FDS is " + std::string(listen_fds)));
  }

  // Every refusal about the socket names its descriptor number.
  const auto not_a_listener = [&](std::string why) {
    return std::unexpected(refusal("the passed socket (descriptor " + std::to_string(first) + ") " + std::move(why)));
  };
  // The checks run in order: readable, a socket, a stream, listening, an address, an IPv4 or IPv6
  // family, then loopback; the first that fails is the one reported.
  struct stat status {};
  if (::fstat(first, &status) != 0) return not_a_listener("cannot be read: " + os_error_text(errno));
  if (!S_ISSOCK(status.st_mode)) return not_a_listener("is not a socket");
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(first, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return not_a_listener("is not a stream socket");
  }
  size = sizeof listening;
  if (::getsockopt(first, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return not_a_listener("is not listening");
  }
  sockaddr_storage address{};
  socklen_t address_size = sizeof address;
  if (::getsockname(first, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
    return not_a_listener("has no address: " + os_error_text(errno));
  }
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return not_a_listener("is not a TCP socket");
  auto host = loopback_host(address);
  // The runtime manifest keeps the gateway on loopback; a passed socket is held to the same rule.
  if (!host) return not_a_listener("must listen on a loopback address");

  // The socket serves this process alone: never inherited by a service run.
  const int descriptor_flags = ::fcntl(first, F_GETFD);
  const int status_flags = ::fcntl(first, F_GETFL);
  // Both flag sets are read before either is changed, and any failed call is refused with the
  // errno text.
  if (descriptor_flags < 0 || status_flags < 0 || ::fcntl(first, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(first, F_SETFL, status_flags | O_NONBLOCK) != 0) {
    return not_a_listener("cannot be set up: " + os_error_text(errno));
  }
  // The descriptor is owned by the returned value only when every check and setting has succeeded.
  return PassedSocket{UniqueFd(first), std::move(*host), port_of(address)};
}

}  // namespace vk::http
