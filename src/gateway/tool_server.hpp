// ServiceMcpServer: the MCP tool surface over a semantic authority. Lists the
// gateway tool and the catalogue's tools, routes tool calls, and maps the
// authority's failures to the codes clients see.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "identity/identity.hpp"
#include "semantic_authority/authority.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/model.hpp"
#include "error/error.hpp"
#include "gateway/gateway_tool.hpp"
#include "mcp/outcome.hpp"
#include "mcp/model.hpp"

namespace vk {

/// The gateway tool's arguments as a request: readable as one, protocol exactly
/// "vk.service.call.v1", IRI-like capability; else INVALID_GATEWAY_PAYLOAD
/// with path "$", "$.protocol" or "$.selection.capability".
[[nodiscard]] std::expected<semantic_authority::ServiceCallRequest, ServerError> validate_gateway_payload(
    const Json& arguments);

/// A catalogue descriptor as an MCP tool with the operation's capabilities;
/// the output schema is dropped.
[[nodiscard]] McpTool mcp_tool_from_descriptor(semantic_authority::ToolDescriptor descriptor,
                                               std::vector<std::string> capabilities = {});

/// What the authority was asked when it failed.
enum class AuthorityCall {
  Listing,      ///< the catalogue's operations, for a listing
  ServiceCall,  ///< a call through the gateway tool
  ToolCall,     ///< a catalogue tool called by name
};

/// The one mapping of the authority's failures to the codes clients see: a
/// catalogue tool that nothing answers to is TOOL_NOT_FOUND, every other
/// failure AUTHORITY_ERROR (a gateway call whose capability nothing serves
/// included); the display text as message, no path.
[[nodiscard]] ServerError server_error_from_authority(const semantic_authority::AuthorityError& error,
                                                      AuthorityCall call);

/// The tool surface the transport serves; owns the authority and a copy of the identity.
template <semantic_authority::SemanticAuthority A>
class ServiceMcpServer final : public ToolServer {
 public:
  /// Takes the authority over and keeps its own copy of the identity.
  ServiceMcpServer(A authority, RuntimeIdentity identity)
      : authority_(std::move(authority)), identity_(std::move(identity)) {}

  /// The gateway tool, then one tool per catalogue operation in the
  /// authority's order; a listing failure is AUTHORITY_ERROR, never a partial list.
  [[nodiscard]] std::expected<std::vector<McpTool>, ServerError> list_tools(semantic_authority::RequestTrace* trace,
                                                                            const CancelWatch* cancel) const override {
    std::vector<McpTool> tools{gateway_tool_descriptor()};
    auto operations = authority_.list_service_operations(trace, cancel);
    if (!operations) return std::unexpected(server_error_from_authority(operations.error(), AuthorityCall::Listing));
    tools.reserve(1 + operations->size());
    for (auto& operation : *operations) {
      tools.push_back(mcp_tool_from_descriptor(std::move(operation.descriptor), std::move(operation.capabilities)));
    }
    return tools;
  }

  /// The gateway name goes through the payload check and a service call (any
  /// authority failure is AUTHORITY_ERROR); any other name needs an object and
  /// is a catalogue tool call (ToolNotFound is TOOL_NOT_FOUND, the rest
  /// AUTHORITY_ERROR).
  [[nodiscard]] std::expected<semantic_authority::ToolResult, ServerError> call_tool(
      const std::string& name, Json arguments, semantic_authority::RequestTrace* trace,
      const CancelWatch* cancel) const override {
    if (name == kGatewayToolName) {
      auto request = validate_gateway_payload(arguments);
      if (!request) return std::unexpected(std::move(request).error());
      auto result = authority_.call_service(std::move(*request), trace, cancel);
      if (!result) return std::unexpected(server_error_from_authority(result.error(), AuthorityCall::ServiceCall));
      return std::move(*result);
    }
    if (!arguments.is_object()) {
      return std::unexpected(
          ServerError(ServerErrorCode::InvalidGatewayPayload, "tool arguments must be an object", "$"));
    }
    auto result = authority_.call_tool(name, std::move(arguments.get_ref<Json::object_t&>()), trace, cancel);
    if (!result) return std::unexpected(server_error_from_authority(result.error(), AuthorityCall::ToolCall));
    return std::move(*result);
  }

  /// The serving runtime's identity.
  [[nodiscard]] const RuntimeIdentity& identity() const override { return identity_; }

  /// The authority this server asks.
  [[nodiscard]] const A& authority() const noexcept { return authority_; }

 private:
  A authority_;
  RuntimeIdentity identity_;
};

}  // namespace vk
