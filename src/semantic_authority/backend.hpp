// The contract between the semantic authority and a catalogue backend.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority {

/// One catalogue operation as listed by the backend.
struct ServiceOperationRecord {
  std::string operation_iri;
  ToolDescriptor descriptor;
  std::vector<std::string> capabilities = {};  ///< the operation's capabilities, in the backend's order
  friend bool operator==(const ServiceOperationRecord&, const ServiceOperationRecord&) = default;
};

/// The operation a call resolved to.
struct ResolvedServiceOperation {
  std::string operation_iri;
  std::string tool_name;
  std::string capability;  ///< the capability the operation was selected under
  ServiceInterface interface;
  ExecutionAffordance execution;
  friend bool operator==(const ResolvedServiceOperation&, const ResolvedServiceOperation&) = default;
};

/// What a catalogue backend offers. All operations only read the backend, and
/// each takes the cancellation of the request it serves (may be null): work in
/// flight, a store query as much as a run, stops once it says Cancelled.
template <typename B>
concept SemanticBackend = requires(const B& backend, const ServiceCallRequest& request, std::string_view tool_name,
                                   const ResolvedServiceOperation& operation, const CancelWatch* cancel) {
  { backend.resolve_service(request, cancel) } -> std::same_as<std::expected<ResolvedServiceOperation, AuthorityError>>;
  {
    backend.resolve_service_tool(tool_name, cancel)
  } -> std::same_as<std::expected<ResolvedServiceOperation, AuthorityError>>;
  {
    backend.invoke_resolved_service(operation, request, cancel)
  } -> std::same_as<std::expected<ToolResult, AuthorityError>>;
  {
    backend.list_service_operations(cancel)
  } -> std::same_as<std::expected<std::vector<ServiceOperationRecord>, AuthorityError>>;
};

}  // namespace vk::semantic_authority
