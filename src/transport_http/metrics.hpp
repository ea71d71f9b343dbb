// What the HTTP server counts for a scraper, and the text it is scraped as
// (the Prometheus text exposition format, version 0.0.4). The server owns
// one registry and hands it to whoever counts; each count is an atomic or
// sits behind a lock of its own. Every label value comes from a fixed set
// (known method names, eras, request-log outcomes, the statuses the server
// answers with): a client's text never becomes a label.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/outcome.hpp"
#include "transport_http/bearer_check.hpp"
#include "transport_http/head_policy.hpp"

namespace vk::http {

/// `name="value"` with the value escaped as the exposition format asks
/// (backslash, double quote and line feed).
[[nodiscard]] std::string label_pair(std::string_view name, std::string_view value);

/// A latency histogram in seconds over fixed buckets, from a millisecond to
/// two minutes. Lock-free.
class Histogram {
 public:
  void observe(std::chrono::steady_clock::duration duration) noexcept;
  /// Appends the buckets (cumulative, the last one "+Inf"), the sum and the
  /// count of `name`, each with `labels` (label pairs joined by commas, or empty).
  void render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  static constexpr std::size_t kBuckets = 16;
  std::array<std::atomic<std::uint64_t>, kBuckets + 1> counts_{};  // per bucket, not cumulative; the last: beyond all
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

/// Why a running or waiting request was cancelled.
enum class CancelCause { Posted, Disconnect, Shutdown };

/// What the counts take from a request served on a worker, read from its
/// outcome before the outcome is rendered.
struct ServedRequest {
  std::string method;  ///< a known method's name, or "other"
  std::string era;  ///< "legacy" or "current"
  std::string outcome;  ///< as the request log names it
  bool tool_method = false;
  std::size_t omitted_tools = 0;
};

[[nodiscard]] ServedRequest served_request(const RequestOutcome& outcome);

/// The server process as the scrape shows it; nothing where /proc does not tell.
struct ProcessSample {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_descriptors;
};

[[nodiscard]] ProcessSample sample_process();

class Metrics {
 public:
  /// With `bearer_refusals`, an authorization server's tokens are checked and
  /// their refusals counted and shown by reason.
  explicit Metrics(bool bearer_refusals = false) noexcept : bearer_refusals_shown_(bearer_refusals) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  ~Metrics() = default;

  /// Counts a request refused before it was read as a message, answered `status`.
  void refused(int status);
  /// Counts a request served on a worker: answered `status` (nothing when
  /// its connection was closed without an answer), `elapsed` from its head
  /// to its answer; `trace` holds its store and service-run time.
  void served(const ServedRequest& request, std::optional<int> status, const semantic_authority::RequestTrace& trace,
              std::chrono::steady_clock::duration elapsed);
  void cancelled(CancelCause cause) noexcept;
  /// A request refused for its bearer token: none presented, or one not ours.
  void token_refused(bool presented) noexcept;
  /// A request refused by the authorization server's token check, for `reason`.
  void bearer_refused(BearerRefusal reason) noexcept;

  /// Counts a request as running on a worker while it lives.
  class Running {
   public:
    explicit Running(Metrics* metrics) noexcept;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

   private:
    Metrics* metrics_;
  };

  /// The whole exposition, with `queue_depth` requests waiting for a worker.
  [[nodiscard]] std::string render(std::size_t queue_depth, const ProcessSample& process) const;
  /// The answer to a scrape.
  [[nodiscard]] Reply scrape(std::size_t queue_depth) const;

 private:
  // Counts one request under `labels` (method, era and outcome) and its status.
  void count_request(std::string labels, std::optional<int> status);

  mutable std::mutex requests_lock_;
  std::map<std::string, std::uint64_t> requests_;  // by their label pairs
  mutable std::mutex durations_lock_;
  std::map<std::string, std::unique_ptr<Histogram>> durations_;  // by method
  Histogram store_;
  Histogram runs_;
  std::atomic<std::int64_t> running_{0};
  std::atomic<std::uint64_t> busy_{0};
  std::array<std::atomic<std::uint64_t>, 3> cancellations_{};  // by CancelCause
  std::array<std::atomic<std::uint64_t>, 2> token_refusals_{};  // missing, invalid
  std::atomic<std::uint64_t> omitted_tools_{0};
  const bool bearer_refusals_shown_;
  std::array<std::atomic<std::uint64_t>, kBearerRefusals> bearer_refusals_{};  // by BearerRefusal
  // Appends the bearer refusals' family, when they are shown.
  void render_bearer_refusals(std::string& out) const;
};

}  // namespace vk::http
