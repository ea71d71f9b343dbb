/*
 * Holds the non-template parts of ServiceMcpServer: the gateway payload check, the
 * descriptor-to-tool conversion and the mapping of authority failures onto client codes. Each
 * check in validate_gateway_payload returns at its first failure, with a path naming the field. A
 * request with several faults therefore reports only the earliest one.
 */
#include "gateway/tool_server.hpp"

#include <utility>

#include "semantic_authority/validation.hpp"

namespace vk {

std::expected<semantic_authority::ServiceCallRequest, ServerError> validate_gateway_payload(const Json& arguments) {
  // Reader failures come first, with path "$" and the reader's text appended. The protocol and
  // capability checks run only on a request that was read.
  auto request = semantic_authority::read_service_call_request(arguments);
  if (!request) {
    return std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload,
                                       "invalid vk.service.call.v1 envelope: " + request.error(), "$"));
  }
  if (request->protocol != semantic_authority::kServiceCallProtocol) {
    return std::unexpected(
        ServerError(ServerErrorCode::InvalidGatewayPayload, "protocol must be vk.service.call.v1", "$.protocol"));
  }
  if (!semantic_authority::is_iri_like(request->selection.capability)) {
    return std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload,
                                       "selection.capability must be a non-empty IRI string",
                                       "$.selection.capability"));
  }
  return std::move(*request);
}

McpTool mcp_tool_from_descriptor(semantic_authority::ToolDescriptor descriptor, std::vector<std::string> capabilities) {
  // Every field is moved out of the descriptor, which is passed by value and left emptied.
  return McpTool{std::move(descriptor.name), std::move(descriptor.description), std::move(descriptor.input_schema),
                 std::move(descriptor.title), std::move(capabilities)};
}

ServerError server_error_from_authority(const semantic_authority::AuthorityError& error, AuthorityCall call) {
  // ToolNotFound becomes TOOL_NOT_FOUND only for a call by name. The same kind from a listing or a
  // gateway call becomes AUTHORITY_ERROR.
  const bool unknown_tool =
      call == AuthorityCall::ToolCall && error.kind == semantic_authority::AuthorityError::Kind::ToolNotFound;
  return ServerError(unknown_tool ? ServerErrorCode::ToolNotFound : ServerErrorCode::AuthorityError, error.to_string());
}

}  // namespace vk
