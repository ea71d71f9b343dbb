// An HTTP client for one form-encoded POST at a time: the response body is
// handed over as a byte stream while it arrives, within a time bound and a
// size bound. It knows nothing of what the body holds. Connections can be
// kept open from one exchange to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.hpp"

namespace vk::os {

class CurlPost;

/// Connections kept open between exchanges, so that a POST to a server
/// recently asked reuses a connection instead of opening one. Shared by every
/// thread that posts: each exchange takes an idle connection (or opens one)
/// and gives it back only when it ended cleanly, its whole response read; one
/// that failed, reached a bound, was cancelled or was let go midway closes its
/// connection, so no rest of a response ever reaches the next exchange. At
/// most `capacity` connections are kept idle; more close as their exchanges
/// end. A connection the server closed while it was idle is opened afresh.
class HttpConnections {
 public:
  static constexpr std::size_t kDefaultCapacity = 4;

  explicit HttpConnections(std::size_t capacity = kDefaultCapacity);
  /// Closes the idle connections.
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  /// How many connections are idle now.
  [[nodiscard]] std::size_t idle() const;

 private:
  friend class CurlPost;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

/// `text` encoded as an application/x-www-form-urlencoded value: spaces as "+",
/// bytes outside A-Z a-z 0-9 - . _ * as %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);

/// One POST: where to, what, and within which bounds.
struct HttpPostRequest {
  std::string url;
  std::string form;    ///< the body, already application/x-www-form-urlencoded
  std::string accept;  ///< the Accept header's value, the request's only header of its own
  /// Bounds the exchange from its start (its connect, on a new connection)
  /// to the last byte.
  std::optional<std::chrono::nanoseconds> timeout;
  /// Bounds the response body's bytes.
  std::optional<std::uint64_t> max_body_bytes;
  /// The cancellation of the request the exchange serves (may be null): its
  /// descriptor is watched whenever the exchange waits, and once it says
  /// Cancelled the exchange is abandoned.
  const CancelWatch* cancel = nullptr;
  /// Where the exchange takes its connection from and gives it back to (may
  /// be null: a connection of its own, closed when the exchange ends).
  HttpConnections* connections = nullptr;
};

/// How an exchange failed.
struct HttpFailure {
  enum class Kind {
    Transport,    ///< the client's own description in `text`
    TimedOut,     ///< the time bound was reached (`text` is empty)
    BodyTooLarge,  ///< the body outgrew its bound (`text` is "response exceeded {n} bytes")
    Cancelled,     ///< the request's cancellation ended the exchange (`text` is empty)
  };
  Kind kind = Kind::Transport;
  std::string text;
  /// Whether body bytes had arrived when a Transport failure happened.
  bool body_started = false;
};

/// A POST in flight. Reading drives the exchange: each read waits until body
/// bytes arrive, so the body is never held whole, and when the server sends
/// faster than the reader reads, the exchange pauses until what arrived was
/// read. The connection never goes through a proxy, whatever the environment
/// names, and its sockets (the client's own included) are close-on-exec. No
/// member throws.
class HttpPost {
 public:
  /// Sets the request up and starts it.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpPost>, HttpFailure> start(const HttpPostRequest& request);

  virtual ~HttpPost() = default;
  HttpPost(const HttpPost&) = delete;
  HttpPost& operator=(const HttpPost&) = delete;

  /// Drives the exchange until the first body bytes arrive or it ends; the
  /// response status is known from then on.
  virtual void await_body() = 0;

  /// The response status, 0 before one arrived.
  [[nodiscard]] virtual long status() const = 0;

  /// Up to `capacity` body bytes into `buffer`; 0 once the body has ended
  /// (or the exchange failed: see outcome()).
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;

  /// Runs the exchange to its end, dropping the rest of the body.
  virtual void finish() = 0;

  /// How the exchange has gone so far: a failure once it failed.
  [[nodiscard]] virtual std::expected<void, HttpFailure> outcome() const = 0;

 protected:
  HttpPost() = default;
};

}  // namespace vk::os
