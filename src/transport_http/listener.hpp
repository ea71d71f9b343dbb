// The HTTP library's side of the server: binds and listens, bounds the
// connections (in all and per address), times heads and bodies, hands each
// request's head and body to a RequestHandler and sends its replies. The one
// place that speaks to the library; knows nothing of MCP.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "error/error.hpp"
#include "common/unique_fd.hpp"
#include "transport_http/head_policy.hpp"
#include "transport_http/settings.hpp"

struct MHD_Connection;
struct MHD_Daemon;
struct MHD_Response;

namespace vk::http {

/// One connection, as the handler holds it.
using Connection = MHD_Connection*;

/// Whether to go on with a connection or close it.
enum class Step { Go, Close };

/// What the listener keeps of one request between its callbacks; the handler
/// keeps its own state in a type derived from it.
struct PendingRequest {
  PendingRequest() = default;
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  virtual ~PendingRequest() = default;

  bool done = false;           ///< the handler has finished with it; set before it is resumed
  std::optional<Reply> reply;  ///< when done: the answer, or nothing to close the connection
};

/// What the listener asks of the server behind it, on the listener thread.
class RequestHandler {
 public:
  /// A head has arrived: answer it with Listener::send, or put in `request`
  /// the state its body is read into.
  virtual Step head(Connection connection, RequestHead head, std::unique_ptr<PendingRequest>& request) = 0;
  /// A piece of the body of `request`.
  virtual Step body(PendingRequest& request, std::string_view piece) = 0;
  /// The whole body of `request` has arrived: answer it, or suspend the
  /// connection until `request` is done.
  virtual Step complete(Connection connection, PendingRequest& request) = 0;

 protected:
  RequestHandler() = default;
  RequestHandler(const RequestHandler&) = default;
  RequestHandler& operator=(const RequestHandler&) = default;
  ~RequestHandler() = default;
};

/// The HTTP listener. Its callbacks run on the library's one listener thread.
class Listener {
 public:
  Listener(const HttpSettings& settings, RequestHandler& handler);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  /// Stops, if started and not yet stopped.
  ~Listener();

  /// Listens as the settings say; the port it listens on.
  [[nodiscard]] std::expected<unsigned, ServerError> start();
  /// The port it listens on, known before the first request is read (a
  /// passed socket may have connections waiting when serving starts); 0
  /// before start.
  [[nodiscard]] unsigned port() const { return port_; }
  /// Sends `reply`.
  Step send(Connection connection, const Reply& reply) const;
  /// Sends `reply`, handing its body to the library instead of copying it.
  Step send(Connection connection, Reply&& reply) const;
  /// Stops accepting; every answer from here on closes its connection.
  void quiesce();
  /// Whether quiesce was called.
  [[nodiscard]] bool quiescing() const { return quiescing_.load(); }
  /// Gives the last answers a moment to leave, then closes every connection.
  void stop();

  /// Holds `connection` while its request is served elsewhere.
  static void suspend(Connection connection);
  /// Hands `connection` back to the listener thread, which sends its reply.
  static void resume(Connection connection);
  /// The socket of `connection`; -1 when the library does not tell.
  [[nodiscard]] static int socket_of(Connection connection);

 private:
  // One connection as the watchdog and the connection bounds see it.
  struct Peer;
  // The library's callbacks.
  struct Callbacks;
  enum class Phase : unsigned char;

  // Moves the connection's peer into `phase` (the listener thread only).
  void enter(Connection connection, Phase phase);
  // Closes heads and bodies past their bounds until told to stop.
  void watch_peers();
  // Adds the headers of `reply` to `response` and queues it.
  Step queue(Connection connection, const Reply& reply, bool has_body, MHD_Response* response) const;

  const HttpSettings& settings_;
  unsigned port_ = 0;  // written before the listener thread starts
  UniqueFd quiesced_;  // the listening socket once given up, closed after the library's thread
  RequestHandler& handler_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> quiescing_{false};

  // Open connections, counted here so that those over the bound are refused
  // at once rather than left waiting in the kernel's backlog.
  std::mutex peers_lock_;
  std::condition_variable watchdog_wake_;
  bool watchdog_stop_ = false;
  std::set<Peer*> peers_;
  std::map<std::string, std::size_t> per_address_;
  std::thread watchdog_;
};

}  // namespace vk::http
