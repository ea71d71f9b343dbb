#include "transport_http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace vk::http {
namespace {

// How long the last answers get to leave once the requests are done.
constexpr auto kFarewell = std::chrono::seconds(2);
// How often the watchdog looks for heads and bodies past their bounds.
constexpr auto kWatchdogTick = std::chrono::milliseconds(100);
// Connections the library may hold beyond our own bound: those we already
// counted out but it has not yet cleaned up.
constexpr unsigned kLibraryConnectionMargin = 64;

MHD_Result result(Step step) { return step == Step::Go ? MHD_YES : MHD_NO; }

// The peer's address (without its port) as bytes, to count connections by.
std::string address_key(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(*address);
    return {reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr};
  }
  if (address->sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(*address);
    return {reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr};
  }
  return {};
}

// The head of the request on `connection`: its method, path and fields (each
// value without its leading and trailing blanks), and the length it announced.
RequestHead read_head(MHD_Connection* connection, const char* url, const char* method) {
  RequestHead head;
  head.method = method;
  head.path = url;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* fields, MHD_ValueKind, const char* name, const char* value) {
        // A field value's leading and trailing blanks are not part of it.
        std::string_view text = value != nullptr ? value : "";
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        static_cast<RequestHead*>(fields)->headers.emplace_back(name, std::string(text));
        return MHD_YES;
      },
      &head);
  if (const std::string* length = head.header("Content-Length")) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc{} && end == length->data() + length->size()) head.content_length = value;
  }
  return head;
}

// A socket bound to the settings' host and port and listening; closed (and
// errno set) when any step fails.
UniqueFd bound_listener(const HttpSettings& settings) {
  const bool ipv6 = settings.host.starts_with('[');
  sockaddr_storage address{};
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(settings.port));
    ::inet_pton(AF_INET6, settings.host.substr(1, settings.host.size() - 2).c_str(), &v6.sin6_addr);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(settings.port));
    ::inet_pton(AF_INET, settings.host.c_str(), &v4.sin_addr);
  }
  UniqueFd listener(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return listener;
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6) ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const socklen_t address_size = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), address_size) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    const int error = errno;
    listener = UniqueFd();
    errno = error;
  }
  return listener;
}

}  // namespace

enum class Listener::Phase : unsigned char { Head, Body, Answer };

// Created and destroyed by the listener thread; its phase is read by the watchdog.
struct Listener::Peer {
  // A duplicate of the connection's socket: shutting it down closes the
  // connection, and the duplicate cannot be reused for another descriptor
  // while we hold it.
  UniqueFd socket;
  std::string address;  // the peer's address without its port, when counted per address
  Phase phase = Phase::Head;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

struct Listener::Callbacks {
  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* upload_data, std::size_t* upload_size,
                               void** context) {
    try {
      return result(route(*static_cast<Listener*>(self), connection, url, method, upload_data, upload_size, context));
    } catch (const std::bad_alloc&) {
      return MHD_NO;  // closes the connection; what it held is released
    }
  }

  static void on_completed(void* self, MHD_Connection* connection, void** context,
                           MHD_RequestTerminationCode /*code*/) {
    delete static_cast<PendingRequest*>(*context);
    *context = nullptr;
    // A kept-alive connection's next head is timed from here.
    static_cast<Listener*>(self)->enter(connection, Phase::Head);
  }

  static MHD_Result on_accept(void* self, const sockaddr* address, socklen_t /*length*/) {
    auto& listener = *static_cast<Listener*>(self);
    const std::lock_guard hold(listener.peers_lock_);
    if (listener.peers_.size() >= listener.settings_.max_connections) return MHD_NO;
    if (listener.settings_.max_connections_per_address != 0) {
      const auto counted = listener.per_address_.find(address_key(address));
      if (counted != listener.per_address_.end() && counted->second >= listener.settings_.max_connections_per_address) {
        return MHD_NO;
      }
    }
    return MHD_YES;
  }

  static void on_connection(void* self, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto& listener = *static_cast<Listener*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      count_in(listener, connection, socket_context);
    } else {
      count_out(listener, socket_context);
    }
  }

  static std::size_t unescape_nothing(void* /*self*/, MHD_Connection* /*connection*/, char* text) {
    // The path is matched as sent: "/%6dcp" is not "/mcp".
    return std::strlen(text);
  }

 private:
  static void count_in(Listener& listener, MHD_Connection* connection, void** socket_context) {
    const bool per_address = listener.settings_.max_connections_per_address != 0;
    try {
      auto peer = std::make_unique<Peer>();
      if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        peer->socket = UniqueFd(::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
      }
      if (per_address) {
        if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
          peer->address = address_key(info->client_addr);
        }
      }
      const std::lock_guard hold(listener.peers_lock_);
      listener.peers_.insert(peer.get());
      if (per_address) ++listener.per_address_[peer->address];
      *socket_context = peer.release();
    } catch (const std::bad_alloc&) {
      // Uncounted and unwatched; the library's own bounds still hold it.
    }
  }

  static void count_out(Listener& listener, void** socket_context) {
    const bool per_address = listener.settings_.max_connections_per_address != 0;
    std::unique_ptr<Peer> peer(static_cast<Peer*>(*socket_context));
    *socket_context = nullptr;
    if (!peer) return;
    const std::lock_guard hold(listener.peers_lock_);
    listener.peers_.erase(peer.get());
    if (per_address) {
      if (const auto counted = listener.per_address_.find(peer->address);
          counted != listener.per_address_.end() && --counted->second == 0) {
        listener.per_address_.erase(counted);
      }
    }
  }

  // Where a call for a request goes: its head, a piece of its body, the end
  // of its body, or its return from the handler with an answer.
  static Step route(Listener& listener, MHD_Connection* connection, const char* url, const char* method,
                    const char* upload_data, std::size_t* upload_size, void** context) {
    auto* request = static_cast<PendingRequest*>(*context);
    if (request == nullptr) {
      // The head has arrived; from here on it is answered or its body is being read.
      RequestHead head = read_head(connection, url, method);
      listener.enter(connection, Phase::Answer);
      std::unique_ptr<PendingRequest> pending;
      const Step step = listener.handler_.head(connection, std::move(head), pending);
      if (!pending) return step;
      *context = pending.release();
      listener.enter(connection, Phase::Body);
      return step;
    }
    if (request->done) {
      // Back from the handler.
      if (!request->reply) return Step::Close;
      return listener.send(connection, std::move(*request->reply));
    }
    if (*upload_size != 0) {
      const Step step = listener.handler_.body(*request, std::string_view(upload_data, *upload_size));
      *upload_size = 0;
      return step;
    }
    // The whole body has arrived.
    listener.enter(connection, Phase::Answer);
    return listener.handler_.complete(connection, *request);
  }
};

Listener::Listener(const HttpSettings& settings, RequestHandler& handler) : settings_(settings), handler_(handler) {}

Listener::~Listener() {
  if (daemon_ != nullptr) stop();
}

void Listener::enter(Connection connection, Phase phase) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info != nullptr ? static_cast<Peer*>(info->socket_context) : nullptr;
  if (peer == nullptr) return;
  const std::lock_guard hold(peers_lock_);
  peer->phase = phase;
  peer->since = std::chrono::steady_clock::now();
}

void Listener::watch_peers() {
  std::unique_lock hold(peers_lock_);
  while (!watchdog_wake_.wait_for(hold, kWatchdogTick, [&] { return watchdog_stop_; })) {
    const auto now = std::chrono::steady_clock::now();
    for (Peer* peer : peers_) {
      // A head must be complete within its bound and a body within the idle
      // bound, however slowly they trickle; the library sees the shut-down
      // socket end and closes the connection.
      const bool late = (peer->phase == Phase::Head && now - peer->since > settings_.header) ||
                        (peer->phase == Phase::Body && now - peer->since > settings_.idle);
      if (late && peer->socket.is_open()) {
        ::shutdown(peer->socket.get(), SHUT_RDWR);
        peer->socket.reset();
      }
    }
  }
}

Step Listener::send(Connection connection, const Reply& reply) const {
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return Step::Close;
  return queue(connection, reply, !reply.body.empty(), response);
}

Step Listener::send(Connection connection, Reply&& reply) const {
  // The body goes to the library as it is: a large answer is not held twice.
  auto body = std::make_unique<std::string>(std::move(reply.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* owned) { delete static_cast<std::string*>(owned); }, body.get());
  if (response == nullptr) return Step::Close;
  const bool has_body = !body->empty();
  (void)body.release();  // the response owns it now
  return queue(connection, reply, has_body, response);
}

Step Listener::queue(Connection connection, const Reply& reply, bool has_body, MHD_Response* response) const {
  // A body is JSON unless the reply names its type.
  const bool typed =
      std::ranges::any_of(reply.headers, [](const auto& field) { return field.first == "Content-Type"; });
  if (has_body && !typed) MHD_add_response_header(response, "Content-Type", "application/json");
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const bool closing =
      std::ranges::any_of(reply.headers, [](const auto& field) { return field.first == "Connection"; });
  if (quiescing_.load() && !closing) MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued == MHD_YES ? Step::Go : Step::Close;
}

void Listener::suspend(Connection connection) { MHD_suspend_connection(connection); }

void Listener::resume(Connection connection) { MHD_resume_connection(connection); }

int Listener::socket_of(Connection connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? info->connect_fd : -1;
}

std::expected<unsigned, ServerError> Listener::start() {
  const auto cannot_listen = [&](int error) {
    return std::unexpected(ServerError(ServerErrorCode::ListenFailure,
                                       "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) +
                                           (error != 0 ? ": " + os_error_text(error) : std::string())));
  };
  // The socket is bound here (or was passed already bound), before the
  // listener thread starts, so that the port it answers on is known to it
  // from its first request.
  UniqueFd listener = settings_.listen_descriptor >= 0
                          ? UniqueFd(::fcntl(settings_.listen_descriptor, F_DUPFD_CLOEXEC, 3))
                          : bound_listener(settings_);
  if (!listener.is_open()) return cannot_listen(errno);
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) return cannot_listen(errno);
  const bool ipv6 = bound.ss_family == AF_INET6;
  port_ = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(bound).sin_port);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (ipv6) flags |= MHD_USE_IPv6;
  // Our own bound on connections is enforced at accept (on_accept); the
  // library's is set above it, so that it never stops accepting and leaves
  // connections waiting in the backlog.
  daemon_ =
      MHD_start_daemon(flags, static_cast<std::uint16_t>(port_), &Callbacks::on_accept, this, &Callbacks::on_request,
                       this, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT,
                       static_cast<unsigned>(settings_.max_connections) + kLibraryConnectionMargin,
                       MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(settings_.idle.count()),
                       MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
                       &Callbacks::on_connection, this, MHD_OPTION_UNESCAPE_CALLBACK, &Callbacks::unescape_nothing,
                       this, MHD_OPTION_STRICT_FOR_CLIENT, -1, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
  if (daemon_ == nullptr) return cannot_listen(errno);
  (void)listener.release();  // the daemon's now
  watchdog_ = std::thread([this] { watch_peers(); });
  return port_;
}

void Listener::quiesce() {
  quiescing_.store(true);
  // The library's thread may still be about to accept on the socket it gave
  // up: it is shut down at once, so that new connections are refused, but
  // closed only once that thread is gone (a number closed early could be
  // reused and accepted on).
  if (const MHD_socket quiesced = MHD_quiesce_daemon(daemon_); quiesced != MHD_INVALID_SOCKET) {
    quiesced_ = UniqueFd(quiesced);
    ::shutdown(quiesced_.get(), SHUT_RDWR);
  }
}

void Listener::stop() {
  // The last answers leave before the connections are closed.
  const auto farewell = std::chrono::steady_clock::now() + kFarewell;
  while (std::chrono::steady_clock::now() < farewell) {
    const MHD_DaemonInfo* open = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (open == nullptr || open->num_connections == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    const std::lock_guard stop_watching(peers_lock_);
    watchdog_stop_ = true;
  }
  watchdog_wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  quiesced_ = UniqueFd();
}

}  // namespace vk::http
