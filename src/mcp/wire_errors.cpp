/*
 * Maps each failure kind to its wire form through a table indexed by the kind's value and checked
 * at compile time. The HTTP status for each era and the request log's outcome for each profile are
 * read from that table. Tool-call errors are sorted into a kind, while header faults and repeated
 * headers get their codes from separate choices outside the table.
 */
#include "mcp/wire_errors.hpp"

namespace vk {
namespace {

// One row per failure kind, in the kind's order.
constexpr FailureWire kFailureWire[] = {
    {FailureKind::InvalidRequest, JsonRpcErrorCode::InvalidRequest, 400, 400, LoggedAs::ErrorCode},
    {FailureKind::MethodNotServed, JsonRpcErrorCode::MethodNotFound, 200, 404, LoggedAs::ErrorCode},
    {FailureKind::BadParams, JsonRpcErrorCode::InvalidParams, 200, 200, LoggedAs::ErrorCode},
    {FailureKind::Internal, JsonRpcErrorCode::InternalError, 200, 200, LoggedAs::ErrorCode},
    {FailureKind::ToolFailure, JsonRpcErrorCode::InternalError, 200, 200, LoggedAs::ToolError},
    {FailureKind::UnsupportedVersion, JsonRpcErrorCode::UnsupportedVersion, 400, 400, LoggedAs::ErrorCode},
    {FailureKind::BadEnvelope, JsonRpcErrorCode::InvalidParams, 400, 400, LoggedAs::ErrorCode},
};

// Checks at compile time that each row's kind equals its index, so failure_wire can index the
// array by the kind's value without searching.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kFailureWire); ++i) {
    if (static_cast<std::size_t>(kFailureWire[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "kFailureWire has one row per FailureKind, in order");
// With the order check, a size of BadEnvelope's value plus one means each index from 0 through
// BadEnvelope holds its own kind's row.
static_assert(std::size(kFailureWire) == static_cast<std::size_t>(FailureKind::BadEnvelope) + 1,
              "every FailureKind has its row");

}  // namespace

const FailureWire& failure_wire(FailureKind kind) noexcept { return kFailureWire[static_cast<std::size_t>(kind)]; }

FailureKind tool_call_failure(const ServerError& error) noexcept {
  // Only ToolNotFound becomes BadParams; any other code becomes ToolFailure, whose row logs it as
  // a tool error.
  return error.code == ServerErrorCode::ToolNotFound ? FailureKind::BadParams : FailureKind::ToolFailure;
}

int http_status(FailureKind kind, Era era) noexcept {
  const FailureWire& row = failure_wire(kind);
  // Example: MethodNotServed answers a current-era request with 404 and a legacy-era one with 200.
  return era == Era::Current ? row.current_status : row.legacy_status;
}

std::string logged_outcome(FailureKind kind, const ServerError& error, McpProfile profile) {
  // Only a ToolError row under the standard profile logs "tool-error"; the default profile and
  // every ErrorCode row log the error's code text.
  if (profile == McpProfile::Standard && failure_wire(kind).logged_as == LoggedAs::ToolError) return "tool-error";
  return std::string(code_text(error.code));
}

HeaderFaultWire header_fault_wire(HeaderFault::Kind kind) noexcept {
  switch (kind) {
    // Only a missing envelope is detailed; an unsupported version and a mismatch get a bare error,
    // and all three use status 400.
    case HeaderFault::Kind::EnvelopeMissing: return {JsonRpcErrorCode::InvalidParams, 400, true};
    case HeaderFault::Kind::UnsupportedVersion: return {JsonRpcErrorCode::InvalidRequest, 400, false};
    // Mismatch falls through to the shared return after the switch, which also answers any value
    // outside the listed kinds.
    case HeaderFault::Kind::Mismatch: break;
  }
  return {JsonRpcErrorCode::HeaderMismatch, 400, false};
}

JsonRpcErrorCode repeated_header_code(bool current_era) noexcept {
  return current_era ? JsonRpcErrorCode::HeaderMismatch : JsonRpcErrorCode::InvalidRequest;
}

}  // namespace vk
