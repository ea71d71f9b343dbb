/*
 * Keeps a single process-wide, non-thread-local pointer to the current request's trace, null until
 * set_current_request_trace stores one.
 */
#include "semantic_authority/request_trace.hpp"

namespace vk::semantic_authority {
namespace {

RequestTrace* current = nullptr;

}  // namespace

RequestTrace* current_request_trace() noexcept { return current; }

void set_current_request_trace(RequestTrace* trace) noexcept { current = trace; }

}  // namespace vk::semantic_authority
