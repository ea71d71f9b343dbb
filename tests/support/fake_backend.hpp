// An in-memory catalogue backend for unit tests: fixed answers, and a shared
// log of what it was asked (shared so the test still sees it after the backend
// has been moved into an authority).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_authority/backend.hpp"

namespace vk::testing_support {

using semantic_authority::AuthorityError;
using semantic_authority::ResolvedServiceOperation;
using semantic_authority::ServiceCallRequest;
using semantic_authority::ServiceOperationRecord;
using semantic_authority::ToolResult;

/// What the backend was asked.
struct BackendLog {
  std::vector<std::string> calls;                 ///< operation names, tool name appended for resolve_service_tool
  std::optional<ServiceCallRequest> invoked_with;  ///< the request of the last invocation
  std::vector<const CancelWatch*> watches;         ///< the cancellation each call was handed, in call order
};

/// Answers every operation with the value set in the matching field.
struct FakeBackend {
  std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
  std::expected<ResolvedServiceOperation, AuthorityError> resolved;
  std::expected<ToolResult, AuthorityError> result = ToolResult{"done", false, {}};
  std::expected<std::vector<ServiceOperationRecord>, AuthorityError> operations = std::vector<ServiceOperationRecord>{};

  std::expected<ResolvedServiceOperation, AuthorityError> resolve_service(const ServiceCallRequest&,
                                                                          const CancelWatch* cancel) const {
    log->calls.push_back("resolve_service");
    log->watches.push_back(cancel);
    return resolved;
  }
  std::expected<ResolvedServiceOperation, AuthorityError> resolve_service_tool(std::string_view name,
                                                                               const CancelWatch* cancel) const {
    log->calls.push_back("resolve_service_tool " + std::string(name));
    log->watches.push_back(cancel);
    return resolved;
  }
  std::expected<ToolResult, AuthorityError> invoke_resolved_service(const ResolvedServiceOperation&,
                                                                    const ServiceCallRequest& request,
                                                                    const CancelWatch* cancel) const {
    log->calls.push_back("invoke_resolved_service");
    log->invoked_with = request;
    log->watches.push_back(cancel);
    return result;
  }
  std::expected<std::vector<ServiceOperationRecord>, AuthorityError> list_service_operations(
      const CancelWatch* cancel) const {
    log->calls.push_back("list_service_operations");
    log->watches.push_back(cancel);
    return operations;
  }
};

static_assert(semantic_authority::SemanticBackend<FakeBackend>);

}  // namespace vk::testing_support
