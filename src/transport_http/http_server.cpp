#include "transport_http/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/log_lines.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "transport_http/exchange.hpp"
#include "mcp/request_log.hpp"
#include "mcp/request_members.hpp"
#include "mcp/render_standard.hpp"

namespace vk::http {
namespace {

// How long the last answers get to leave once the requests are done.
constexpr auto kFarewell = std::chrono::seconds(2);
// How often the watchdog looks for heads and bodies past their bounds.
constexpr auto kWatchdogTick = std::chrono::milliseconds(100);
// Connections the library may hold beyond our own bound: those we already
// counted out but it has not yet cleaned up.
constexpr unsigned kLibraryConnectionMargin = 64;

// Whether the peer of `fd` has closed its side (or the connection failed).
bool peer_closed(int fd) {
  pollfd socket{fd, POLLRDHUP, 0};
  return ::poll(&socket, 1, 0) > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void signal_event(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// A fresh Mcp-Session-Id: 128 random bits as 32 lower-case hex digits, kept
// nowhere; nothing when the system has no randomness to give.
std::optional<std::string> new_session_id() {
  std::array<unsigned char, 16> bits{};
  for (std::size_t filled = 0; filled < bits.size();) {
    const ssize_t got = ::getrandom(bits.data() + filled, bits.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bits) {
    text.push_back(kDigits[byte >> 4U]);
    text.push_back(kDigits[byte & 0x0FU]);
  }
  return text;
}

// What a posted cancellation must match to stop a request: the token both
// presented (SIZE_MAX without tokens), the session both named and the id.
using CancelKey = std::tuple<std::size_t, std::string, std::string>;
struct Exchange;
using CancelTable = std::multimap<CancelKey, Exchange*>;

// One connection as the watchdog and the connection bounds see it. Created
// and destroyed by the listener thread; its phase is read by the watchdog.
struct Peer {
  enum class Phase { Head, Body, Answer };
  // A duplicate of the connection's socket: shutting it down closes the
  // connection, and the duplicate cannot be reused for another descriptor
  // while we hold it.
  UniqueFd socket;
  std::string address;  // the peer's address without its port, when counted per address
  Phase phase = Phase::Head;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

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

// One request, from its head to its answer. The listener thread owns it
// while reading and answering; a worker owns it between the two, while the
// connection is suspended.
struct Exchange {
  MHD_Connection* connection = nullptr;
  int socket = -1;
  RequestHead head;
  std::optional<std::size_t> token;
  std::optional<std::string> session;  // the Mcp-Session-Id it names, if usable
  std::string body;
  std::optional<Message> message;  // read on the listener when it names a session
  bool too_large = false;
  bool over_budget = false;  // the bodies held by every connection reached their bound
  std::atomic<std::size_t>* buffered = nullptr;  // the server's count of body bytes held
  std::size_t held = 0;                         // this request's share of it
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool done = false;           // the worker has finished with it
  std::optional<Reply> reply;  // when done: the answer, or nothing to close the connection
  // Cancellation asked for by a posted notifications/cancelled.
  std::atomic<bool> cancel_asked{false};
  UniqueFd wake;  // an eventfd written when cancel_asked is set
  // Under the service's lock: whether it waits in the queue, and its entry in
  // the cancellation table while it waits or runs.
  bool queued = false;
  std::optional<CancelTable::iterator> cancellable;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { release(); }

  // Counts `total` body bytes as held by this request, unless that takes
  // every connection's bodies beyond `bound`; whether it was counted.
  bool hold(std::size_t total, std::size_t bound) {
    if (total <= held) return true;
    const std::size_t more = total - held;
    if (buffered->fetch_add(more) + more > bound) {
      buffered->fetch_sub(more);
      return false;
    }
    held = total;
    return true;
  }
  void release() {
    if (held != 0) buffered->fetch_sub(held);
    held = 0;
  }
};

class HttpService {
 public:
  HttpService(const ToolServer& server, const HttpSettings& settings, std::optional<std::string_view> log_containment,
              const HttpControl& control)
      : server_(server),
        settings_(settings),
        log_requests_(log_containment.has_value()),
        log_containment_(log_containment.value_or("")),
        control_(control) {}

  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;
  ~HttpService() = default;

  std::expected<void, ServerError> run();

 private:
  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                               const char* version, const char* upload_data, std::size_t* upload_size, void** context);
  static void on_completed(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code);
  static MHD_Result on_accept(void* self, const sockaddr* address, socklen_t length);
  static void on_connection(void* self, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code);
  static std::size_t unescape_nothing(void* self, MHD_Connection* connection, char* text);
  // Moves the connection's peer into `phase` (the listener thread only).
  void enter(MHD_Connection* connection, Peer::Phase phase);
  // Closes heads and bodies past their bounds until told to stop.
  void watch_peers();

  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    std::size_t* upload_size, void** context);
  MHD_Result send(MHD_Connection* connection, const Reply& reply) const;
  // Sends `reply`, handing its body to the library instead of copying it.
  MHD_Result send(MHD_Connection* connection, Reply&& reply) const;
  // Adds the headers of `reply` to `response` and queues it.
  MHD_Result queue(MHD_Connection* connection, const Reply& reply, bool has_body, MHD_Response* response) const;
  MHD_Result admit(Exchange& exchange);
  void cancel(const CancelKey& key);
  void work();
  void serve(Exchange& exchange);
  Reply busy(std::string message) const;
  // Sends a refusal of a request not read as a message, and logs it.
  MHD_Result refuse(MHD_Connection* connection, const Reply& reply);
  void log_refusal(int status) const;
  Reply over_budget() const {
    return busy("Service Unavailable: the request bodies held in memory are at their bound of " +
                std::to_string(settings_.max_buffered_bytes) + " bytes");
  }
  Reply too_large() const {
    return refusal(413, -32000,
                   "Payload Too Large: the body exceeds " + std::to_string(settings_.max_body_bytes) + " bytes");
  }

  const ToolServer& server_;
  const HttpSettings& settings_;
  const bool log_requests_;
  const std::string log_containment_;  // named in every request-log line
  const HttpControl& control_;
  unsigned port_ = 0;
  MHD_Daemon* daemon_ = nullptr;

  // Guards the queue, the count of running requests and the cancellation table.
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable drained_;
  std::deque<Exchange*> queue_;
  std::size_t running_ = 0;
  bool finishing_ = false;

  std::atomic<bool> stopping_{false};  // no new requests
  std::atomic<bool> abandon_{false};   // cancel what still runs
  UniqueFd abandon_event_;             // readable once abandon_ is set

  // Queued and running legacy requests that name a session, for
  // cancellations posted by the clients that sent them.
  CancelTable cancellable_;

  // Open connections, counted by us so that those over the bound are refused
  // at once rather than left waiting in the kernel's backlog.
  std::mutex peers_lock_;
  std::condition_variable watchdog_wake_;
  bool watchdog_stop_ = false;
  std::set<Peer*> peers_;
  std::map<std::string, std::size_t> per_address_;

  std::atomic<std::size_t> buffered_{0};  // body bytes held by unfinished requests
};

MHD_Result HttpService::on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                   const char* /*version*/, const char* upload_data, std::size_t* upload_size,
                                   void** context) {
  try {
    return static_cast<HttpService*>(self)->handle(connection, url, method, upload_data, upload_size, context);
  } catch (const std::bad_alloc&) {
    return MHD_NO;  // closes the connection; what it held is released
  }
}

void HttpService::on_completed(void* self, MHD_Connection* connection, void** context,
                               MHD_RequestTerminationCode /*code*/) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
  // A kept-alive connection's next head is timed from here.
  static_cast<HttpService*>(self)->enter(connection, Peer::Phase::Head);
}

MHD_Result HttpService::on_accept(void* self, const sockaddr* address, socklen_t /*length*/) {
  auto& service = *static_cast<HttpService*>(self);
  const std::lock_guard hold(service.peers_lock_);
  if (service.peers_.size() >= service.settings_.max_connections) return MHD_NO;
  if (service.settings_.max_connections_per_address != 0) {
    const auto counted = service.per_address_.find(address_key(address));
    if (counted != service.per_address_.end() && counted->second >= service.settings_.max_connections_per_address) {
      return MHD_NO;
    }
  }
  return MHD_YES;
}

void HttpService::on_connection(void* self, MHD_Connection* connection, void** socket_context,
                                MHD_ConnectionNotificationCode code) {
  auto& service = *static_cast<HttpService*>(self);
  const bool per_address = service.settings_.max_connections_per_address != 0;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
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
      const std::lock_guard hold(service.peers_lock_);
      service.peers_.insert(peer.get());
      if (per_address) ++service.per_address_[peer->address];
      *socket_context = peer.release();
    } catch (const std::bad_alloc&) {
      // Uncounted and unwatched; the library's own bounds still hold it.
    }
    return;
  }
  std::unique_ptr<Peer> peer(static_cast<Peer*>(*socket_context));
  *socket_context = nullptr;
  if (!peer) return;
  const std::lock_guard hold(service.peers_lock_);
  service.peers_.erase(peer.get());
  if (per_address) {
    if (const auto counted = service.per_address_.find(peer->address);
        counted != service.per_address_.end() && --counted->second == 0) {
      service.per_address_.erase(counted);
    }
  }
}

std::size_t HttpService::unescape_nothing(void* /*self*/, MHD_Connection* /*connection*/, char* text) {
  // The path is matched as sent: "/%6dcp" is not "/mcp".
  return std::strlen(text);
}

void HttpService::enter(MHD_Connection* connection, Peer::Phase phase) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info != nullptr ? static_cast<Peer*>(info->socket_context) : nullptr;
  if (peer == nullptr) return;
  const std::lock_guard hold(peers_lock_);
  peer->phase = phase;
  peer->since = std::chrono::steady_clock::now();
}

void HttpService::watch_peers() {
  std::unique_lock hold(peers_lock_);
  while (!watchdog_wake_.wait_for(hold, kWatchdogTick, [&] { return watchdog_stop_; })) {
    const auto now = std::chrono::steady_clock::now();
    for (Peer* peer : peers_) {
      // A head must be complete within its bound and a body within the idle
      // bound, however slowly they trickle; the library sees the shut-down
      // socket end and closes the connection.
      const bool late = (peer->phase == Peer::Phase::Head && now - peer->since > settings_.header) ||
                        (peer->phase == Peer::Phase::Body && now - peer->since > settings_.idle);
      if (late && peer->socket.is_open()) {
        ::shutdown(peer->socket.get(), SHUT_RDWR);
        peer->socket.reset();
      }
    }
  }
}

MHD_Result HttpService::send(MHD_Connection* connection, const Reply& reply) const {
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  return queue(connection, reply, !reply.body.empty(), response);
}

MHD_Result HttpService::send(MHD_Connection* connection, Reply&& reply) const {
  // The body goes to the library as it is: a large answer is not held twice.
  auto body = std::make_unique<std::string>(std::move(reply.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* owned) { delete static_cast<std::string*>(owned); }, body.get());
  if (response == nullptr) return MHD_NO;
  const bool has_body = !body->empty();
  (void)body.release();  // the response owns it now
  return queue(connection, reply, has_body, response);
}

MHD_Result HttpService::queue(MHD_Connection* connection, const Reply& reply, bool has_body,
                              MHD_Response* response) const {
  if (has_body) MHD_add_response_header(response, "Content-Type", "application/json");
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const bool closing =
      std::ranges::any_of(reply.headers, [](const auto& field) { return field.first == "Connection"; });
  if (stopping_.load() && !closing) MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

void HttpService::log_refusal(int status) const {
  if (!log_requests_) return;
  RequestLog log(standard_error_lines());
  log.set_containment(log_containment_);
  log.begin();
  log.describe_refusal();
  log.set_status(status);
  log.finish();
}

MHD_Result HttpService::refuse(MHD_Connection* connection, const Reply& reply) {
  log_refusal(reply.status);
  return send(connection, reply);
}

Reply HttpService::busy(std::string message) const {
  Reply reply = refusal(503, -32000, std::move(message));
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

MHD_Result HttpService::handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                               std::size_t* upload_size, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) {
    // The head has arrived.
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
    // From here on the head is answered or its body is being read.
    enter(connection, Peer::Phase::Answer);
    if (auto fault = framing_fault(head)) {
      // The body cannot be told from what follows it: the connection goes.
      fault->headers.emplace_back("Connection", "close");
      return refuse(connection, *fault);
    }
    if (stopping_.load()) return refuse(connection, busy("Service Unavailable: the server is shutting down"));
    HeadVerdict verdict = screen_head(settings_, port_, head);
    // The health check is not a request to log; every other early answer is a refusal.
    if (verdict.reply && head.path == "/healthz") return send(connection, *verdict.reply);
    if (verdict.reply) return refuse(connection, *verdict.reply);
    auto fresh = std::make_unique<Exchange>();
    fresh->buffered = &buffered_;
    if (head.content_length && !fresh->hold(*head.content_length, settings_.max_buffered_bytes)) {
      return refuse(connection, over_budget());
    }
    fresh->connection = connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    fresh->socket = info != nullptr ? info->connect_fd : -1;
    fresh->head = std::move(head);
    fresh->token = verdict.token;
    fresh->session = session_of(fresh->head);
    fresh->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fresh->wake.is_open()) return MHD_NO;
    *context = fresh.release();
    enter(connection, Peer::Phase::Body);
    return MHD_YES;
  }
  if (exchange->done) {
    // Back from a worker.
    if (!exchange->reply) return MHD_NO;
    return send(connection, std::move(*exchange->reply));
  }
  if (*upload_size != 0) {
    // A body without a length that outgrows the bound is dropped as it
    // arrives (the library takes no answer before the body ends) and refused
    // at its end, or closed when it is too slow to end.
    if (!exchange->too_large && exchange->body.size() + *upload_size > settings_.max_body_bytes) {
      exchange->too_large = true;
      std::string().swap(exchange->body);
    }
    // So is a body that would take the bodies held beyond their bound.
    if (!exchange->too_large && !exchange->over_budget &&
        !exchange->hold(exchange->body.size() + *upload_size, settings_.max_buffered_bytes)) {
      exchange->over_budget = true;
      std::string().swap(exchange->body);
      exchange->release();
    }
    if (!exchange->too_large && !exchange->over_budget) exchange->body.append(upload_data, *upload_size);
    *upload_size = 0;
    // A body must arrive within the idle limit, however it trickles.
    if (std::chrono::steady_clock::now() - exchange->started > settings_.idle) return MHD_NO;
    return MHD_YES;
  }
  // The whole body has arrived.
  enter(connection, Peer::Phase::Answer);
  if (exchange->too_large) return refuse(connection, too_large());
  if (exchange->over_budget) return refuse(connection, over_budget());
  // Only a request that names a session can cancel or be cancelled by a
  // posted cancellation, so only its body is read here, once: a cancellation
  // acts at once instead of waiting behind the queue, and a request is
  // entered in the cancellation table before it is queued.
  if (exchange->session) {
    auto message = read_message(exchange->head, exchange->body);
    std::string().swap(exchange->body);
    exchange->release();
    if (!message) {
      const Reply& reply = message.error();
      return reply.status == 202 ? send(connection, reply) : refuse(connection, reply);
    }
    if (!message->current_era) {
      if (auto id = cancelled_request_id(message->request)) {
        cancel({exchange->token.value_or(SIZE_MAX), *exchange->session, std::move(*id)});
        return send(connection, Reply{202, {}, {}});
      }
    }
    exchange->message = std::move(*message);
  }
  return admit(*exchange);
}

MHD_Result HttpService::admit(Exchange& exchange) {
  std::unique_lock hold(lock_);
  // Idle workers take what is queued at once; beyond them, `queue` may wait.
  const std::size_t idle = settings_.workers - running_;
  if (stopping_.load() || queue_.size() >= idle + settings_.queue) {
    hold.unlock();
    return refuse(exchange.connection, busy(stopping_.load() ? "Service Unavailable: the server is shutting down"
                                                             : "Service Unavailable: every worker is busy"));
  }
  // Suspended before a worker can see it, so that its resumption cannot come first.
  MHD_suspend_connection(exchange.connection);
  queue_.push_back(&exchange);
  exchange.queued = true;
  // A legacy request naming a session may be cancelled from now on, queued or running.
  if (exchange.message && !exchange.message->current_era) {
    if (auto id = id_text(member_or(exchange.message->request, "id", null_value()))) {
      exchange.cancellable = cancellable_.emplace(
          CancelKey{exchange.token.value_or(SIZE_MAX), *exchange.session, std::move(*id)}, &exchange);
    }
  }
  hold.unlock();
  work_ready_.notify_one();
  return MHD_YES;
}

void HttpService::cancel(const CancelKey& key) {
  // A running request is told through its wake-up descriptor; a queued one
  // leaves the queue and is answered without ever running.
  std::vector<Exchange*> dropped;
  {
    const std::lock_guard hold(lock_);
    const auto [first, last] = cancellable_.equal_range(key);
    for (auto it = first; it != last;) {
      Exchange& exchange = *it->second;
      exchange.cancel_asked.store(true);
      signal_event(exchange.wake.get());
      if (!exchange.queued) {
        ++it;
        continue;
      }
      std::erase(queue_, &exchange);
      exchange.queued = false;
      exchange.cancellable.reset();
      it = cancellable_.erase(it);
      dropped.push_back(&exchange);
    }
  }
  if (dropped.empty()) return;
  drained_.notify_all();
  for (Exchange* exchange : dropped) {
    exchange->reply = cancelled_reply(exchange->head);
    exchange->done = true;
    MHD_resume_connection(exchange->connection);
  }
}

void HttpService::work() {
  while (true) {
    Exchange* exchange = nullptr;
    {
      std::unique_lock hold(lock_);
      work_ready_.wait(hold, [&] { return finishing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      exchange = queue_.front();
      queue_.pop_front();
      exchange->queued = false;
      ++running_;
    }
    try {
      serve(*exchange);
    } catch (const std::bad_alloc&) {
      exchange->reply.reset();  // the connection is closed; serving goes on
    }
    exchange->done = true;
    {
      const std::lock_guard hold(lock_);
      --running_;
      if (exchange->cancellable) cancellable_.erase(*exchange->cancellable);
      exchange->cancellable.reset();
    }
    drained_.notify_all();
    // From here on the listener owns the exchange (and may free it).
    MHD_resume_connection(exchange->connection);
  }
}

void HttpService::serve(Exchange& exchange) {
  if (peer_closed(exchange.socket)) return;  // nobody is waiting for the answer
  // Cancelled between leaving the queue and here: it never runs.
  if (exchange.cancel_asked.load()) {
    exchange.reply = cancelled_reply(exchange.head);
    return;
  }
  if (abandon_.load()) {
    exchange.reply = busy("Service Unavailable: the server is shutting down");
    log_refusal(exchange.reply->status);
    return;
  }
  if (!exchange.message) {
    auto read = read_message(exchange.head, exchange.body);
    std::string().swap(exchange.body);
    exchange.release();
    if (!read) {
      exchange.reply = std::move(read).error();
      if (exchange.reply->status != 202) log_refusal(exchange.reply->status);
      return;
    }
    exchange.message = std::move(*read);
  }
  const Message* message = &*exchange.message;

  // The request is cancelled when its client goes away, when the client
  // posts a cancellation for it, or when shutdown gives up waiting.
  UniqueFd watched(::epoll_create1(EPOLL_CLOEXEC));
  if (!watched.is_open()) {
    exchange.reply = refusal(500, -32603, "Internal error: " + os_error_text(errno));
    return;
  }
  const auto watch_fd = [&](int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(watched.get(), EPOLL_CTL_ADD, fd, &event);
  };
  watch_fd(exchange.socket, EPOLLRDHUP);
  watch_fd(exchange.wake.get(), EPOLLIN);
  watch_fd(abandon_event_.get(), EPOLLIN);
  bool cancelled = false;
  const auto is_cancelled = [&] {
    return exchange.cancel_asked.load() || abandon_.load() || peer_closed(exchange.socket);
  };
  const CancelWatch watch{watched.get(), [&] {
                            if (!is_cancelled()) return CancelState::Running;
                            cancelled = true;
                            return CancelState::Cancelled;
                          }};

  std::optional<RequestLog> log;
  if (log_requests_) {
    log.emplace(standard_error_lines());
    log->set_containment(log_containment_);
    log->begin();
  }
  RequestOutcome outcome =
      dispatch_request(server_, message->request, McpProfile::Standard, log ? &log->trace() : nullptr, &watch);

  if (!cancelled && is_cancelled()) cancelled = true;
  if (cancelled) outcome.cancelled = true;
  if (log) log->describe(outcome, McpProfile::Standard);
  const std::string omitted =
      outcome.omitted_tools.empty() ? std::string() : omitted_tools_report(outcome.omitted_tools);

  if (cancelled) {
    // A client that cancelled its request gets an exchange that ends without
    // an answer; one still waiting when shutdown cancels it is told why; a
    // closed connection needs nothing.
    if (!peer_closed(exchange.socket)) {
      if (exchange.cancel_asked.load()) {
        exchange.reply = cancelled_reply(exchange.head);
      } else if (abandon_.load()) {
        exchange.reply = busy("Service Unavailable: the server shut down before the request finished");
      }
    }
  } else {
    const bool opens = opens_session(outcome);
    exchange.reply = reply_for(std::move(outcome));
    if (opens) {
      if (auto session = new_session_id()) exchange.reply->headers.emplace_back("Mcp-Session-Id", std::move(*session));
    }
  }
  if (log && exchange.reply) log->set_status(exchange.reply->status);
  if (!omitted.empty()) standard_error_lines().post(omitted);
  if (log) log->finish();
}

std::expected<void, ServerError> HttpService::run() {
  // Unless told otherwise, the signals that stop the server are taken from a
  // descriptor, in this thread; every thread started from here on inherits
  // the mask.
  UniqueFd signals;
  if (control_.stop_fd < 0) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signals = UniqueFd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signals.is_open()) return std::unexpected(ServerError(ServerErrorCode::AuthorityError, os_error_text(errno)));
  }
  abandon_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!abandon_event_.is_open()) {
    return std::unexpected(ServerError(ServerErrorCode::AuthorityError, os_error_text(errno)));
  }

  const bool ipv6 = settings_.host.starts_with('[');
  sockaddr_storage address{};
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(settings_.port));
    ::inet_pton(AF_INET6, settings_.host.substr(1, settings_.host.size() - 2).c_str(), &v6.sin6_addr);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
    ::inet_pton(AF_INET, settings_.host.c_str(), &v4.sin_addr);
  }
  const auto cannot_listen = [&](int error) {
    return std::unexpected(ServerError(ServerErrorCode::StdioGatewayIneligible,
                                       "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) +
                                           (error != 0 ? ": " + os_error_text(error) : std::string())));
  };
  // The socket is bound here, before the listener thread starts, so that the
  // port it answers on is known to it from its first request.
  UniqueFd listener(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return cannot_listen(errno);
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6) ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const socklen_t address_size = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), address_size) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return cannot_listen(errno);
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) return cannot_listen(errno);
  port_ = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(bound).sin_port);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (ipv6) flags |= MHD_USE_IPv6;
  // Our own bound on connections is enforced at accept (on_accept); the
  // library's is set above it, so that it never stops accepting and leaves
  // connections waiting in the backlog.
  daemon_ = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(port_), &HttpService::on_accept, this, &HttpService::on_request, this,
      MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(settings_.max_connections) + kLibraryConnectionMargin, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(settings_.idle.count()), MHD_OPTION_NOTIFY_COMPLETED, &HttpService::on_completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &HttpService::on_connection, this, MHD_OPTION_UNESCAPE_CALLBACK,
      &HttpService::unescape_nothing, this, MHD_OPTION_STRICT_FOR_CLIENT, -1, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
      MHD_OPTION_END);
  if (daemon_ == nullptr) return cannot_listen(errno);
  (void)listener.release();  // the daemon's now

  std::thread watchdog([this] { watch_peers(); });
  std::vector<std::thread> workers;
  workers.reserve(settings_.workers);
  for (std::size_t i = 0; i < settings_.workers; ++i) workers.emplace_back([this] { work(); });
  if (control_.on_listening) {
    control_.on_listening(port_);
  } else {
    standard_error_lines().post("listening on http://" + settings_.host + ":" + std::to_string(port_) + "/mcp\n");
  }

  pollfd stop{signals.is_open() ? signals.get() : control_.stop_fd, POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
  if (signals.is_open()) {
    signalfd_siginfo received{};
    (void)!::read(signals.get(), &received, sizeof received);
  }

  // Stop taking connections; let what runs finish within the grace, then
  // cancel the rest.
  stopping_.store(true);
  if (const MHD_socket quiesced = MHD_quiesce_daemon(daemon_); quiesced != MHD_INVALID_SOCKET) ::close(quiesced);
  std::unique_lock hold(lock_);
  const auto idle = [&] { return queue_.empty() && running_ == 0; };
  if (!drained_.wait_for(hold, settings_.shutdown, idle)) {
    abandon_.store(true);
    signal_event(abandon_event_.get());
    drained_.wait(hold, idle);
  }
  finishing_ = true;
  hold.unlock();
  work_ready_.notify_all();
  for (auto& worker : workers) worker.join();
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
  watchdog.join();
  MHD_stop_daemon(daemon_);
  return {};
}

}  // namespace

std::expected<void, ServerError> serve_http(const ToolServer& server, const HttpSettings& settings,
                                            std::optional<std::string_view> log_containment,
                                            const HttpControl& control) {
  try {
    HttpService service(server, settings, log_containment, control);
    return service.run();
  } catch (const std::system_error& error) {
    return std::unexpected(ServerError(ServerErrorCode::AuthorityError, error.what()));
  }
}

}  // namespace vk::http
