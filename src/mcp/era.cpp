/*
 * Decides a request's MCP era from params._meta and checks an HTTP request's protocol headers
 * against that claim. classify_era claims the current era as soon as the version key is present,
 * then records at most one fault. header_fault reads that claim: a legacy message may carry only a
 * legacy version header, and a current-era one must repeat its version, method and tool name in
 * the headers. Version membership is a linear search of the current and legacy lists.
 */
#include "mcp/era.hpp"

#include <algorithm>

#include "mcp/request_members.hpp"

namespace vk {
namespace {

bool is_object(const Json* value) { return value != nullptr && value->is_object(); }

// Example: meta_path("x") gives $.params._meta["x"].
std::string meta_path(const char* key) { return std::string("$.params._meta[\"") + key + "\"]"; }

RequestFailure malformed(const char* key, const char* what) {
  return RequestFailure{FailureKind::BadEnvelope,
                        ServerError(ServerErrorCode::InvalidGatewayPayload,
                                    std::string("params._meta ") + key + " must be " + what, meta_path(key))};
}

}  // namespace

bool is_current_version(std::string_view version) noexcept {
  return std::ranges::find(kCurrentProtocolVersions, version) != std::end(kCurrentProtocolVersions);
}

bool is_legacy_version(std::string_view version) noexcept {
  return std::ranges::find(kStandardProtocolVersions, version) != std::end(kStandardProtocolVersions);
}

EraClaim classify_era(const Json* params) {
  EraClaim claim;
  const Json* meta = params != nullptr ? find_member(*params, "_meta") : nullptr;
  const Json* version = meta != nullptr ? find_member(*meta, kProtocolVersionKey) : nullptr;
  if (version == nullptr) return claim;
  // Once the key is present the request counts as current-era even if its value is malformed, so
  // any fault is answered as a current-era error.
  claim.era = Era::Current;
  if (!version->is_string()) {
    claim.fault = malformed(kProtocolVersionKey, "a string");
    return claim;
  }
  claim.version = version->get_ref<const std::string&>();
  // Checks run in order and only the first fault is kept: capabilities must be an object, client
  // info may be absent but otherwise must be an object, then the version must be served. Example:
  // a legacy version such as "2025-06-18" with sound capabilities earns UnsupportedVersion.
  if (!is_object(find_member(*meta, kClientCapabilitiesKey))) {
    claim.fault = malformed(kClientCapabilitiesKey, "an object");
  } else if (const Json* info = find_member(*meta, kClientInfoKey); info != nullptr && !info->is_object()) {
    claim.fault = malformed(kClientInfoKey, "an object");
  } else if (!is_current_version(*claim.version)) {
    claim.fault = RequestFailure{FailureKind::UnsupportedVersion,
                                 ServerError(ServerErrorCode::InvalidGatewayPayload, "Unsupported protocol version",
                                             meta_path(kProtocolVersionKey)),
                                 *version};
  }
  return claim;
}

std::optional<HeaderFault> header_fault(const ProtocolHeaders& headers, const EraClaim& claim,
                                        const std::string* method, const std::string* tool_name) {
  using Kind = HeaderFault::Kind;
  if (claim.era == Era::Legacy) {
    // The legacy revisions: a client that sends no version header is taken
    // for 2025-03-26.
    if (headers.version == nullptr || is_legacy_version(*headers.version)) return std::nullopt;
    // A current-era header on a message without the envelope means the envelope is missing; any
    // other unknown header is an unsupported version.
    if (is_current_version(*headers.version)) {
      return HeaderFault{
          Kind::EnvelopeMissing,
          std::string("params._meta must carry ") + kProtocolVersionKey + " with the MCP-Protocol-Version header",
          "$.params._meta"};
    }
    return HeaderFault{Kind::UnsupportedVersion, "Bad Request: unsupported MCP-Protocol-Version header", {}};
  }
  // A malformed envelope is the dispatcher's to refuse.
  if (!claim.version) return std::nullopt;
  // The header must match the claimed version string exactly; a missing header is a mismatch.
  if (headers.version == nullptr || *headers.version != *claim.version) {
    return HeaderFault{
        Kind::Mismatch,
        "MCP-Protocol-Version header must equal params._meta[\"" + std::string(kProtocolVersionKey) + "\"]",
        {}};
  }
  // The Mcp-Method and Mcp-Name checks apply only when the caller passes the message's method.
  if (method == nullptr) return std::nullopt;
  if (headers.method == nullptr || *headers.method != *method) {
    return HeaderFault{Kind::Mismatch, "Mcp-Method header must equal the method", {}};
  }
  // A missing or undecodable Mcp-Name counts as a mismatch.
  if (tool_name != nullptr && (!headers.name || *headers.name != *tool_name)) {
    return HeaderFault{Kind::Mismatch, "Mcp-Name header must equal params.name", {}};
  }
  return std::nullopt;
}

}  // namespace vk
