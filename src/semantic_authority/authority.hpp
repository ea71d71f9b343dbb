// The semantic authority: the one door from the MCP layer to the service
// catalogue. It fixes the order of validation, resolution, interface check and
// invocation, and turns a catalogue tool's arguments into a service call
// request. Everything catalogue-specific sits behind a SemanticBackend.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/try.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/model.hpp"
#include "semantic_authority/request_trace.hpp"
#include "semantic_authority/validation.hpp"

namespace vk::semantic_authority {

/// What the MCP server needs from an authority; every operation only reads it.
template <typename A>
concept SemanticAuthority = requires(const A& authority, ServiceCallRequest request, std::string name,
                                     Json::object_t arguments, RequestTrace* trace, const CancelWatch* cancel) {
  {
    authority.list_service_operations(trace, cancel)
  } -> std::same_as<std::expected<std::vector<ServiceOperationRecord>, AuthorityError>>;
  {
    authority.call_service(std::move(request), trace, cancel)
  } -> std::same_as<std::expected<ToolResult, AuthorityError>>;
  {
    authority.call_tool(std::move(name), std::move(arguments), trace, cancel)
  } -> std::same_as<std::expected<ToolResult, AuthorityError>>;
};

/// The request a catalogue tool call stands for: each argument becomes an
/// input or a parameter (kind "json") by the operation's interface, under the
/// operation's capability. Fails on a key declared in both roles (smallest
/// such key) or on an argument declared in neither (first in key order).
[[nodiscard]] std::expected<ServiceCallRequest, AuthorityError> service_request_from_tool_arguments(
    const ResolvedServiceOperation& operation, Json::object_t arguments);

/// The authority over any backend; the backend, held by value, is its only
/// state. Each operation takes the trace of the request it serves (may be
/// null), which it fills with the store's and the executor's time, and the
/// request's cancellation (may be null), which reaches the store's queries
/// and the run alike.
template <SemanticBackend B>
class BackendSemanticAuthority {
 public:
  /// Takes the backend over.
  explicit BackendSemanticAuthority(B backend) : backend_(std::move(backend)) {}

  /// The backend this authority asks.
  [[nodiscard]] const B& backend() const noexcept { return backend_; }

  /// The backend's catalogue listing, unchanged.
  [[nodiscard]] std::expected<std::vector<ServiceOperationRecord>, AuthorityError> list_service_operations(
      RequestTrace* trace = nullptr, const CancelWatch* cancel = nullptr) const {
    const TraceShare store(trace, &RequestTrace::store);
    return backend_.list_service_operations(cancel);
  }

  /// Validates, resolves by selection, checks the interface, invokes.
  [[nodiscard]] std::expected<ToolResult, AuthorityError> call_service(ServiceCallRequest request,
                                                                       RequestTrace* trace = nullptr,
                                                                       const CancelWatch* cancel = nullptr) const {
    VK_TRY(validate_service_call_request(request));
    const ResolvedServiceOperation operation =
        VK_TRY(resolve(trace, [&] { return backend_.resolve_service(request, cancel); }));
    VK_TRY(validate_service_interface(request, operation.interface));
    return invoke(operation, request, trace, cancel);
  }

  /// Resolves by tool name, builds the request from the arguments, validates,
  /// checks the interface, invokes.
  [[nodiscard]] std::expected<ToolResult, AuthorityError> call_tool(std::string name, Json::object_t arguments,
                                                                    RequestTrace* trace = nullptr,
                                                                    const CancelWatch* cancel = nullptr) const {
    const ResolvedServiceOperation operation =
        VK_TRY(resolve(trace, [&] { return backend_.resolve_service_tool(name, cancel); }));
    const ServiceCallRequest request = VK_TRY(service_request_from_tool_arguments(operation, std::move(arguments)));
    VK_TRY(validate_service_call_request(request));
    VK_TRY(validate_service_interface(request, operation.interface));
    return invoke(operation, request, trace, cancel);
  }

 private:
  // A resolution counts as the store's time; the operation it finds is traced.
  template <typename Resolve>
  static std::expected<ResolvedServiceOperation, AuthorityError> resolve(RequestTrace* trace,
                                                                         Resolve resolve_in_backend) {
    auto operation = [&] {
      const TraceShare store(trace, &RequestTrace::store);
      return resolve_in_backend();
    }();
    if (operation) trace_resolved_operation(trace, operation->operation_iri);
    return operation;
  }

  std::expected<ToolResult, AuthorityError> invoke(const ResolvedServiceOperation& operation,
                                                   const ServiceCallRequest& request, RequestTrace* trace,
                                                   const CancelWatch* cancel) const {
    const TraceShare executor(trace, &RequestTrace::executor);
    return backend_.invoke_resolved_service(operation, request, cancel);
  }

  B backend_;
};

}  // namespace vk::semantic_authority
