#include "transport_http/http_server.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/log_lines.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "mcp/cancellation.hpp"
#include "mcp/request_log.hpp"
#include "mcp/served_message.hpp"
#include "transport_http/cancel_registry.hpp"
#include "transport_http/exchange.hpp"
#include "transport_http/listener.hpp"
#include "transport_http/metrics.hpp"
#include "transport_http/worker_pool.hpp"

namespace vk::http {
namespace {

// Whether the peer of `fd` has closed its side (or the connection failed).
bool peer_closed(int fd) {
  pollfd socket{fd, POLLRDHUP, 0};
  return ::poll(&socket, 1, 0) > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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

class HttpService;

// One request, from its head to its answer. The listener thread owns it
// while reading and answering; a worker owns it between the two, while the
// connection is suspended.
struct Exchange final : PendingRequest, WorkerPool::Job, Cancellable {
  HttpService* service = nullptr;
  Connection connection = nullptr;
  int socket = -1;
  RequestHead head;
  std::optional<std::size_t> token;
  std::string principal;  // named by an authorization server's token; empty without one
  bool check_on_worker = false;  // its token's check waits for the authorization server's keys
  std::optional<std::string> session;  // the Mcp-Session-Id it names, if usable
  std::string body;
  std::optional<Message> message;  // read on the listener when it names a session
  bool too_large = false;
  bool over_budget = false;  // the bodies held by every connection reached their bound
  std::atomic<std::size_t>* buffered = nullptr;  // the server's count of body bytes held
  std::size_t held = 0;                         // this request's share of it
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() override { release(); }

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
  // Drops the body read so far and its share of the bound.
  void drop_body() {
    std::string().swap(body);
    release();
  }

  // Suspended before a worker can see it, so that its resumption cannot come first.
  void queued() override { Listener::suspend(connection); }
  void run() override;
  // From here on the listener owns the exchange (and may free it).
  void ran() override { Listener::resume(connection); }
};

class HttpService final : public RequestHandler {
 public:
  HttpService(const ToolServer& server, const HttpSettings& settings, std::optional<std::string_view> log_containment,
              const HttpControl& control, Metrics* metrics)
      : server_(server),
        settings_(settings),
        log_requests_(log_containment.has_value() && control.log_lines != nullptr),
        log_containment_(log_containment.value_or("")),
        control_(control),
        metrics_(metrics),
        listener_(settings, *this),
        pool_(settings.workers, settings.queue) {}

  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;
  ~HttpService() = default;

  std::expected<void, ServerError> run();

  Step head(Connection connection, RequestHead head, std::unique_ptr<PendingRequest>& request) override;
  Step body(PendingRequest& request, std::string_view piece) override;
  Step complete(Connection connection, PendingRequest& request) override;

  // Serves `exchange` on a worker, then takes it out of the cancellation registry.
  void work(Exchange& exchange);

 private:
  void serve(Exchange& exchange);
  // Checks the token of `exchange` when the check had to wait for the
  // authorization server's keys; false when it is refused (and answered).
  bool authorized_on_worker(Exchange& exchange) const;
  // Reads the message of `exchange` when it was not read on the listener;
  // false when the exchange is answered without dispatch.
  bool read_on_worker(Exchange& exchange) const;
  // A request read on its worker that names a session: a posted
  // cancellation acts and is answered (true); any other request is entered
  // for cancellations from here on.
  bool cancels_on_worker(Exchange& exchange);
  // Dispatches the message of `exchange` and sets its reply.
  void dispatch(Exchange& exchange);
  // Sets the reply `answer` earns on `exchange`; its status, when it gets one.
  std::optional<int> deliver(Exchange& exchange, ServedAnswer answer) const;
  // Counts a served request: its cause when it was cancelled, its status and times.
  void count_served(const Exchange& exchange, bool cancelled, const ServedRequest& counted,
                    const semantic_authority::RequestTrace& trace) const;
  // Reads the body of a request that names a session on the listener thread
  // and acts on a posted cancellation; the answer, when the body is answered here.
  std::optional<Step> read_on_listener(Connection connection, Exchange& exchange);
  Step admit(Exchange& exchange);
  void cancel(const CancelKey& key);
  Reply busy(std::string message) const;
  // Sends a refusal of a request not read as a message, and logs it.
  Step refuse(Connection connection, const Reply& reply);
  void log_refusal(int status) const;
  // Posts `text` to the log lines, when there are any.
  void post_log_line(std::string text) const {
    if (control_.log_lines != nullptr) control_.log_lines->post(std::move(text));
  }
  Reply over_budget() const {
    return busy("Service Unavailable: the request bodies held in memory are at their bound of " +
                std::to_string(settings_.max_buffered_bytes) + " bytes");
  }
  Reply too_large() const {
    return refusal(413, kTransportRefused,
                   "Payload Too Large: the body exceeds " + std::to_string(settings_.max_body_bytes) + " bytes");
  }
  // Waits for the descriptor that stops the server.
  void wait_for_stop() const;
  // Stops taking connections; lets what runs finish within the grace, then
  // cancels the rest.
  void shut_down();

  const ToolServer& server_;
  const HttpSettings& settings_;
  const bool log_requests_;
  const std::string log_containment_;  // named in every request-log line
  const HttpControl& control_;
  Metrics* const metrics_;  // what is counted for /metrics; null when not served

  Listener listener_;
  WorkerPool pool_;
  // Queued and running legacy requests that name a session, for
  // cancellations posted by the clients that sent them.
  CancelRegistry cancellable_;

  std::atomic<bool> abandon_{false};  // cancel what still runs
  UniqueFd abandon_event_;            // readable once abandon_ is set

  std::atomic<std::size_t> buffered_{0};  // body bytes held by unfinished requests
};

void Exchange::run() { service->work(*this); }

void HttpService::log_refusal(int status) const {
  if (metrics_ != nullptr) metrics_->refused(status);
  if (!log_requests_) return;
  RequestLog log(*control_.log_lines);
  log.set_containment(log_containment_);
  log.begin();
  log.describe_refusal();
  log.set_status(status);
  log.finish();
}

Step HttpService::refuse(Connection connection, const Reply& reply) {
  log_refusal(reply.status);
  return listener_.send(connection, reply);
}

Reply HttpService::busy(std::string message) const {
  Reply reply = refusal(503, kTransportRefused, std::move(message));
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

Step HttpService::head(Connection connection, RequestHead head, std::unique_ptr<PendingRequest>& request) {
  if (auto fault = framing_fault(head)) {
    // The body cannot be told from what follows it: the connection goes.
    fault->headers.emplace_back("Connection", "close");
    return refuse(connection, *fault);
  }
  if (listener_.quiescing()) return refuse(connection, busy("Service Unavailable: the server is shutting down"));
  HeadVerdict verdict = screen_head(settings_, listener_.port(), head);
  // Neither the health check nor the protected-resource metadata (the only
  // early answers of 200) is a request to log; every other early answer is a refusal.
  if (verdict.reply && (head.path == "/healthz" || verdict.reply->status == 200)) {
    return listener_.send(connection, *verdict.reply);
  }
  if (metrics_ != nullptr) {
    if (verdict.scrape) return listener_.send(connection, metrics_->scrape(pool_.waiting()));
    if (verdict.reply && verdict.reply->status == 401) metrics_->token_refused(head.header("Authorization") != nullptr);
    if (verdict.bearer_refusal) metrics_->bearer_refused(*verdict.bearer_refusal);
  }
  if (verdict.reply) return refuse(connection, *verdict.reply);
  auto fresh = std::make_unique<Exchange>();
  fresh->service = this;
  fresh->buffered = &buffered_;
  if (head.content_length && !fresh->hold(*head.content_length, settings_.max_buffered_bytes)) {
    return refuse(connection, over_budget());
  }
  fresh->connection = connection;
  fresh->socket = Listener::socket_of(connection);
  fresh->head = std::move(head);
  fresh->token = verdict.token;
  fresh->principal = verdict.principal.value_or("");
  fresh->check_on_worker = verdict.check_on_worker;
  fresh->session = session_of(fresh->head);
  fresh->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fresh->wake.is_open()) return Step::Close;
  request = std::move(fresh);
  return Step::Go;
}

Step HttpService::body(PendingRequest& request, std::string_view piece) {
  auto& exchange = static_cast<Exchange&>(request);
  // A body without a length that outgrows the bound is dropped as it
  // arrives (the library takes no answer before the body ends) and refused
  // at its end, or closed when it is too slow to end.
  if (!exchange.too_large && exchange.body.size() + piece.size() > settings_.max_body_bytes) {
    exchange.too_large = true;
    std::string().swap(exchange.body);
  }
  // So is a body that would take the bodies held beyond their bound.
  if (!exchange.too_large && !exchange.over_budget &&
      !exchange.hold(exchange.body.size() + piece.size(), settings_.max_buffered_bytes)) {
    exchange.over_budget = true;
    exchange.drop_body();
  }
  if (!exchange.too_large && !exchange.over_budget) exchange.body.append(piece);
  // A body must arrive within the idle limit, however it trickles.
  if (std::chrono::steady_clock::now() - exchange.started > settings_.idle) return Step::Close;
  return Step::Go;
}

Step HttpService::complete(Connection connection, PendingRequest& request) {
  auto& exchange = static_cast<Exchange&>(request);
  if (exchange.too_large) return refuse(connection, too_large());
  if (exchange.over_budget) return refuse(connection, over_budget());
  if (auto answered = read_on_listener(connection, exchange)) return *answered;
  return admit(exchange);
}

std::optional<Step> HttpService::read_on_listener(Connection connection, Exchange& exchange) {
  // Only a request that names a session can cancel or be cancelled by a
  // posted cancellation, so only its body is read here, once: a cancellation
  // acts at once instead of waiting behind the queue, and a request is
  // entered in the cancellation registry before it is queued.
  // One whose token is yet to be checked is read on its worker, after the check.
  if (!exchange.session || exchange.check_on_worker) return std::nullopt;
  auto message = read_message(exchange.head, exchange.body);
  exchange.drop_body();
  if (!message) {
    const Reply& reply = message.error();
    return reply.status == 202 ? listener_.send(connection, reply) : refuse(connection, reply);
  }
  if (!message->current_era()) {
    if (auto id = cancelled_request_id(message->request)) {
      cancel({exchange.token.value_or(SIZE_MAX), exchange.principal, *exchange.session, std::move(*id)});
      return listener_.send(connection, Reply{202, {}, {}});
    }
  }
  exchange.message = std::move(*message);
  return std::nullopt;
}

Step HttpService::admit(Exchange& exchange) {
  // A legacy request naming a session may be cancelled from the moment it is
  // queued, queued or running. Cancellations are posted on this thread too,
  // so none can reach it before it is either queued or refused.
  bool entered = false;
  if (exchange.message && !exchange.message->current_era()) {
    if (auto id = id_text(exchange.message->request.id)) {
      cancellable_.enter(
          CancelKey{exchange.token.value_or(SIZE_MAX), exchange.principal, *exchange.session, std::move(*id)},
          exchange);
      entered = true;
    }
  }
  const WorkerPool::Admission admission = pool_.admit(exchange);
  if (admission == WorkerPool::Admission::Queued) return Step::Go;
  if (entered) cancellable_.leave(exchange);
  return refuse(exchange.connection,
                busy(admission == WorkerPool::Admission::Closed ? "Service Unavailable: the server is shutting down"
                                                                : "Service Unavailable: every worker is busy"));
}

void HttpService::cancel(const CancelKey& key) {
  // A queued request leaves the queue and is answered without ever running.
  const auto withdrawn =
      cancellable_.cancel(key, [&](Cancellable& request) { return pool_.withdraw(static_cast<Exchange&>(request)); });
  for (Cancellable* request : withdrawn) {
    auto& exchange = static_cast<Exchange&>(*request);
    if (metrics_ != nullptr) metrics_->cancelled(CancelCause::Posted);
    exchange.reply = cancelled_reply(exchange.head);
    exchange.done = true;
    Listener::resume(exchange.connection);
  }
}

void HttpService::work(Exchange& exchange) {
  try {
    serve(exchange);
  } catch (const std::bad_alloc&) {
    exchange.reply.reset();  // the connection is closed; serving goes on
  }
  exchange.done = true;
  cancellable_.leave(exchange);
}

bool HttpService::authorized_on_worker(Exchange& exchange) const {
  if (!exchange.check_on_worker) return true;
  const std::string several;
  const std::string* authorization =
      exchange.head.count("Authorization") > 1 ? &several : exchange.head.header("Authorization");
  auto checked = settings_.bearer->check(authorization);
  if (checked) {
    exchange.principal = std::move(*checked);
    return true;
  }
  exchange.drop_body();
  exchange.reply = bearer_refusal_reply(checked.error());
  if (metrics_ != nullptr) {
    if (exchange.reply->status == 401) metrics_->token_refused(authorization != nullptr);
    metrics_->bearer_refused(checked.error().reason);
  }
  log_refusal(exchange.reply->status);
  return false;
}

bool HttpService::cancels_on_worker(Exchange& exchange) {
  if (!exchange.check_on_worker || !exchange.session || exchange.message->current_era()) return false;
  if (auto id = cancelled_request_id(exchange.message->request)) {
    cancel({exchange.token.value_or(SIZE_MAX), exchange.principal, *exchange.session, std::move(*id)});
    exchange.reply = Reply{202, {}, {}};
    return true;
  }
  if (auto id = id_text(exchange.message->request.id)) {
    cancellable_.enter(
        CancelKey{exchange.token.value_or(SIZE_MAX), exchange.principal, *exchange.session, std::move(*id)}, exchange);
  }
  return false;
}

bool HttpService::read_on_worker(Exchange& exchange) const {
  if (exchange.message) return true;
  auto read = read_message(exchange.head, exchange.body);
  exchange.drop_body();
  if (!read) {
    exchange.reply = std::move(read).error();
    if (exchange.reply->status != 202) log_refusal(exchange.reply->status);
    return false;
  }
  exchange.message = std::move(*read);
  return true;
}

void HttpService::serve(Exchange& exchange) {
  if (peer_closed(exchange.socket)) {
    if (metrics_ != nullptr) metrics_->cancelled(CancelCause::Disconnect);
  } else {
    // Cancelled between leaving the queue and here: it never runs.
    if (exchange.cancel_asked.load()) {
      if (metrics_ != nullptr) metrics_->cancelled(CancelCause::Posted);
      exchange.reply = cancelled_reply(exchange.head);
    } else if (abandon_.load()) {
      exchange.reply = busy("Service Unavailable: the server is shutting down");
      log_refusal(exchange.reply->status);
    } else if (authorized_on_worker(exchange) && read_on_worker(exchange) && !cancels_on_worker(exchange)) {
      dispatch(exchange);
    }
  }
}

void HttpService::dispatch(Exchange& exchange) {
  // The request is cancelled when its client goes away, when the client
  // posts a cancellation for it, or when shutdown gives up waiting.
  UniqueFd watched(::epoll_create1(EPOLL_CLOEXEC));
  if (!watched.is_open()) {
    exchange.reply = refusal(500, JsonRpcErrorCode::InternalError, "Internal error: " + os_error_text(errno));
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
    log.emplace(*control_.log_lines);
    log->set_containment(log_containment_);
    if (!exchange.principal.empty()) log->set_principal(exchange.principal);
  }
  const Metrics::Running running(metrics_);
  semantic_authority::RequestTrace counted_trace;  // the counts' own when no log line is written
  semantic_authority::RequestTrace* counted_from = &counted_trace;
  std::optional<ServedRequest> counted;
  const auto run = [&](Request request, semantic_authority::RequestTrace* trace) {
    if (trace != nullptr) counted_from = trace;
    RequestOutcome outcome = dispatch_request(server_, std::move(request), McpProfile::Standard,
                                              metrics_ != nullptr ? counted_from : trace, &watch);
    if (!cancelled && is_cancelled()) cancelled = true;
    if (cancelled) outcome.cancelled = true;
    if (metrics_ != nullptr) counted = served_request(outcome);
    return outcome;
  };
  const auto deliver = [&](ServedAnswer answer) -> std::expected<std::optional<int>, ServerError> {
    return this->deliver(exchange, std::move(answer));
  };
  // Delivering here cannot fail: the listener sends the reply.
  (void)serve_message(std::move(exchange.message->request), McpProfile::Standard, log ? &*log : nullptr,
                      control_.log_lines, run, {}, deliver);
  if (counted) count_served(exchange, cancelled, *counted, *counted_from);
}

std::optional<int> HttpService::deliver(Exchange& exchange, ServedAnswer answer) const {
  if (answer.cancelled) {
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
    const bool opens = answer.opens_session;
    exchange.reply = reply_for(std::move(answer));
    if (opens) {
      if (auto session = new_session_id()) exchange.reply->headers.emplace_back("Mcp-Session-Id", std::move(*session));
    }
  }
  if (!exchange.reply) return std::nullopt;
  return exchange.reply->status;
}

void HttpService::count_served(const Exchange& exchange, bool cancelled, const ServedRequest& counted,
                               const semantic_authority::RequestTrace& trace) const {
  if (cancelled) {
    metrics_->cancelled(exchange.cancel_asked.load() ? CancelCause::Posted
                        : abandon_.load()            ? CancelCause::Shutdown
                                                     : CancelCause::Disconnect);
  }
  metrics_->served(counted, exchange.reply ? std::optional(exchange.reply->status) : std::nullopt, trace,
                   std::chrono::steady_clock::now() - exchange.started);
}

void HttpService::wait_for_stop() const {
  pollfd stop{control_.stop_fd, POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
}

void HttpService::shut_down() {
  pool_.close();
  listener_.quiesce();
  if (!pool_.wait_idle_for(settings_.shutdown)) {
    abandon_.store(true);
    signal_event(abandon_event_.get());
    pool_.wait_idle();
  }
  pool_.finish();
  listener_.stop();
}

std::expected<void, ServerError> HttpService::run() {
  abandon_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!abandon_event_.is_open()) {
    return std::unexpected(ServerError(ServerErrorCode::OsFailure, os_error_text(errno)));
  }
  auto port = listener_.start();
  if (!port) return std::unexpected(std::move(port).error());
  pool_.start();
  if (control_.on_listening) {
    control_.on_listening(*port);
  } else {
    post_log_line("listening on http://" + settings_.host + ":" + std::to_string(*port) + "/mcp\n");
  }
  wait_for_stop();
  shut_down();
  return {};
}

}  // namespace

std::expected<void, ServerError> serve_http(const ToolServer& server, const HttpSettings& settings,
                                            std::optional<std::string_view> log_containment,
                                            const HttpControl& control) {
  try {
    // Counted only when served: nothing is counted that no one can read.
    std::optional<Metrics> metrics;
    if (settings.metrics) metrics.emplace(settings.bearer.has_value());
    HttpService service(server, settings, log_containment, control, metrics ? &*metrics : nullptr);
    return service.run();
  } catch (const std::system_error& error) {
    return std::unexpected(ServerError(ServerErrorCode::OsFailure, error.what()));
  }
}

}  // namespace vk::http
