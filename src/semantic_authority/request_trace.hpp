// Where the time of one request goes: the catalogue store's share, the
// executor's share and the operation the request resolved to. The request
// log switches a trace on around each request; with no trace switched on,
// recording costs one null check.
#pragma once

#include <chrono>
#include <string>

namespace vk::semantic_authority {

/// What the authority records about the request being served.
struct RequestTrace {
  std::string operation_iri;  ///< empty until an operation is resolved
  std::chrono::steady_clock::duration store{};
  std::chrono::steady_clock::duration executor{};
};

/// The trace being filled, or null when nobody reads one.
[[nodiscard]] RequestTrace* current_request_trace() noexcept;

/// Makes `trace` (or no trace, for null) the one being filled.
void set_current_request_trace(RequestTrace* trace) noexcept;

/// Adds the time from its construction to its destruction to one share of the
/// current trace; does nothing when there is none.
class TraceShare {
 public:
  using Share = std::chrono::steady_clock::duration RequestTrace::*;
  explicit TraceShare(Share share) noexcept : trace_(current_request_trace()), share_(share) {
    if (trace_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~TraceShare() {
    if (trace_ != nullptr) trace_->*share_ += std::chrono::steady_clock::now() - start_;
  }
  TraceShare(const TraceShare&) = delete;
  TraceShare& operator=(const TraceShare&) = delete;

 private:
  RequestTrace* trace_;
  Share share_;
  std::chrono::steady_clock::time_point start_{};
};

/// Records the resolved operation in the current trace, if any.
inline void trace_resolved_operation(const std::string& operation_iri) {
  if (RequestTrace* trace = current_request_trace()) trace->operation_iri = operation_iri;
}

}  // namespace vk::semantic_authority
