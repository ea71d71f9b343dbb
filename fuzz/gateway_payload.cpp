// The gateway tool's payload check on any JSON value. An accepted payload is
// a request whose protocol and capability pass the authority's own checks
// again, and whose JSON form reads back to the same request; a refused one is
// INVALID_GATEWAY_PAYLOAD at one of the three documented paths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "semantic_authority/model.hpp"
#include "semantic_authority/validation.hpp"
#include "gateway/tool_server.hpp"

using vk::Json;
using vk::fuzz::require;
namespace sa = vk::semantic_authority;

namespace {

// The request in the object form the gateway reads.
Json request_json(const sa::ServiceCallRequest& request) {
  Json constraints = Json::array();
  for (const sa::ServiceConstraint& constraint : request.selection.constraints)
    constraints.push_back(Json{{"predicate", constraint.predicate}, {"value", sa::to_json(constraint.value)}});
  Json inputs = Json::array();
  for (const sa::ServiceArgument& argument : request.inputs) inputs.push_back(sa::to_json(argument));
  Json parameters = Json::array();
  for (const sa::ServiceArgument& argument : request.parameters) parameters.push_back(sa::to_json(argument));
  return Json{{"protocol", request.protocol},
              {"selection", {{"capability", request.selection.capability}, {"constraints", std::move(constraints)}}},
              {"inputs", std::move(inputs)},
              {"parameters", std::move(parameters)},
              {"context", request.context}};
}

// An interface with one required input and one optional parameter.
const sa::ServiceInterface& sample_interface() {
  static const sa::ServiceInterface interface {
    {{"text", "json", true, sa::ArgumentRole::Input}}, {{"mode", "json", false, sa::ArgumentRole::Parameter}},
        {{"result", "json", false, sa::ArgumentRole::Output}},
  };
  return interface;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = vk::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!arguments) return -1;

  const auto request = vk::validate_gateway_payload(*arguments);
  if (!request) {
    const vk::ServerError& error = request.error();
    require(error.code == vk::ServerErrorCode::InvalidGatewayPayload, "refusal is not INVALID_GATEWAY_PAYLOAD");
    const std::optional<std::string>& path = error.path;
    require(path == "$" || path == "$.protocol" || path == "$.selection.capability", "refusal at an unknown path");
    if (path == "$")
      require(error.message.starts_with("invalid vk.service.call.v1 envelope: "), "unreadable payload message");
    return 0;
  }

  require(request->protocol == sa::kServiceCallProtocol, "accepted a foreign protocol");
  require(sa::is_iri_like(request->selection.capability), "accepted a capability that is not IRI-like");
  if (const auto valid = sa::validate_service_call_request(*request); !valid) {
    require(valid.error().detail != "protocol must be vk.service.call.v1" &&
                valid.error().detail != "capability must be non-empty",
            "the authority refused what the payload check accepted");
  }
  (void)sa::validate_service_interface(*request, sample_interface());

  const auto reread = sa::read_service_call_request(request_json(*request));
  require(reread.has_value(), "the accepted request's JSON form does not read back");
  require(*reread == *request, "the accepted request's JSON form reads back differently");
  return 0;
}
