/*
 * Renders ServerError for clients and for the report. Both to_string and to_json take the code
 * text from code_text, so changing how a kind maps there changes every rendering.
 */
#include "error/error.hpp"

namespace vk {

std::string_view code_text(ServerErrorCode code) noexcept {
  switch (code) {
    case ServerErrorCode::InvalidRuntimeManifest: return "INVALID_RUNTIME_MANIFEST";
    case ServerErrorCode::InvalidRuntimeIdentity: return "INVALID_RUNTIME_IDENTITY";
    case ServerErrorCode::StdioGatewayIneligible:
    case ServerErrorCode::ListenFailure: return "STDIO_GATEWAY_INELIGIBLE";
    case ServerErrorCode::InvalidGatewayPayload: return "INVALID_GATEWAY_PAYLOAD";
    case ServerErrorCode::ToolNotFound: return "TOOL_NOT_FOUND";
    case ServerErrorCode::AuthorityError:
    case ServerErrorCode::OsFailure: return "AUTHORITY_ERROR";
  }
  // This is reached only for a value outside the enumerators, such as one cast from an integer. It
  // falls back to the same text as OsFailure.
  return "AUTHORITY_ERROR";
}

std::string ServerError::to_string() const {
  std::string out(code_text(code));
  out += ": ";
  out += message;
  return out;
}

Json ServerError::to_json() const {
  Json out = Json::object();
  out["code"] = std::string(code_text(code));
  out["message"] = message;
  // An absent path is written as JSON null, so the "path" key is always present.
  out["path"] = path ? Json(*path) : Json(nullptr);
  return out;
}

}  // namespace vk
