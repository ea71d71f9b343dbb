// Where the time of one request goes: the catalogue store's share, the
// executor's share and the operation the request resolved to. A trace is
// handed down with the request by whoever reads it (the request log); with
// none handed down, recording costs one null check.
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

/// Adds the time from its construction to its destruction to one share of
/// `trace`; does nothing when there is none.
class TraceShare {
 public:
  using Share = std::chrono::steady_clock::duration RequestTrace::*;
  TraceShare(RequestTrace* trace, Share share) noexcept : trace_(trace), share_(share) {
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

/// Records the resolved operation in `trace`, if any.
inline void trace_resolved_operation(RequestTrace* trace, const std::string& operation_iri) {
  if (trace != nullptr) trace->operation_iri = operation_iri;
}

}  // namespace vk::semantic_authority
