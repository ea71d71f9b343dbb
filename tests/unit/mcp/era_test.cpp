/*
 * Tests the era logic and the failure-to-wire mapping shared by the MCP transports. classify_era
 * reads params._meta to decide whether a request is legacy or current, and returns the first
 * envelope fault with the JSON path that caused it. header_fault checks the protocol headers
 * against that claim and the message's method and tool name. failure_wire, http_status and
 * logged_outcome turn each FailureKind into a JSON-RPC code, a status per era and a log outcome.
 * Each test is table-driven, with a label printed on failure.
 */
#include "mcp/era.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/wire_errors.hpp"

namespace vk {
namespace {

// The one classification both transports and the dispatcher go by: which
// era a request's params claim and what a faulty envelope earns, in the
// order the faults are looked for.
TEST(Era, ParamsClaimAnEraAndTheEnvelopeIsCheckedInOrder) {
  // The era is Legacy whenever the protocolVersion key is missing, whatever params holds. Once the
  // key exists the era is Current even if its value is not a string, and version is set only for a
  // string. Missing capabilities are reported ahead of an unknown version, so shape is checked
  // before support. A legacy revision inside a current envelope is refused as UnsupportedVersion,
  // not treated as legacy.
  const struct {
    const char* what;
    const char* params;  // nullptr: no params
    Era era;
    std::optional<std::string> version;
    std::optional<FailureKind> fault;
    const char* path;  // of the fault
  } cases[] = {
      {"no params", nullptr, Era::Legacy, {}, {}, nullptr},
      {"params an array", "[1]", Era::Legacy, {}, {}, nullptr},
      {"no _meta", R"({"name":"x"})", Era::Legacy, {}, {}, nullptr},
      {"_meta without a version", R"({"_meta":{"progressToken":1}})", Era::Legacy, {}, {}, nullptr},
      {"sound current envelope",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}})",
       Era::Current,
       "2026-07-28",
       {},
       nullptr},
      {"version no string",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":7}})",
       Era::Current,
       {},
       FailureKind::BadEnvelope,
       R"($.params._meta["io.modelcontextprotocol/protocolVersion"])"},
      {"capabilities missing before an unknown version",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}})", Era::Current, "1999-01-01",
       FailureKind::BadEnvelope, R"($.params._meta["io.modelcontextprotocol/clientCapabilities"])"},
      {"client info no object",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":"me"}})",
       Era::Current, "2026-07-28", FailureKind::BadEnvelope, R"($.params._meta["io.modelcontextprotocol/clientInfo"])"},
      {"a legacy revision in the envelope",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}})",
       Era::Current, "2025-11-25", FailureKind::UnsupportedVersion,
       R"($.params._meta["io.modelcontextprotocol/protocolVersion"])"},
  };
  for (const auto& c : cases) {
    // value() throws if a table entry is not valid JSON. A missing params is passed to
    // classify_era as a null pointer.
    const std::optional<Json> params = c.params != nullptr ? parse_json(c.params).value() : std::optional<Json>();
    const EraClaim claim = classify_era(params ? &*params : nullptr);
    EXPECT_EQ(claim.era, c.era) << c.what;
    EXPECT_EQ(claim.version, c.version) << c.what;
    // ASSERT here so the fault is read below only when both sides have one.
    ASSERT_EQ(claim.fault.has_value(), c.fault.has_value()) << c.what;
    if (!claim.fault) continue;
    EXPECT_EQ(claim.fault->kind, *c.fault) << c.what;
    // The expected path is wrapped in an optional, so a fault must carry the exact JSON path given
    // in the table.
    EXPECT_EQ(claim.fault->error.path, std::optional<std::string>(c.path)) << c.what;
  }
}

// The protocol headers against the message: a version header alone decides
// a legacy message; a current one must repeat what the message says.
TEST(Era, HeadersAgreeWithTheClaim) {
  const std::string current = "2026-07-28";
  const std::string legacy = "2025-06-18";
  const std::string unknown = "1999-01-01";
  const std::string call = "tools/call";
  const std::string list = "tools/list";
  const std::string tool = "echo";
  EraClaim current_claim;
  current_claim.era = Era::Current;
  current_claim.version = current;
  // malformed_claim is Current with no version, the shape classify_era returns for a
  // protocolVersion that is no string.
  EraClaim malformed_claim;  // a version that is no string: the dispatcher's to refuse
  malformed_claim.era = Era::Current;
  using Kind = HeaderFault::Kind;
  // For a legacy claim only the version header counts. No header or a legacy one is fine. A
  // current header gets EnvelopeMissing and an unknown one gets UnsupportedVersion. For a current
  // claim, the version, method and name headers must all be present and match the message, and any
  // gap or difference is Mismatch. A non-string method or a malformed envelope gets no header
  // fault.
  const struct {
    const char* what;
    const std::string* version_header;
    const std::string* method_header;
    const std::string* name_header;
    EraClaim claim;
    const std::string* method;
    const std::string* tool_name;
    std::optional<Kind> fault;
  } cases[] = {
      {"legacy, no header", nullptr, nullptr, nullptr, {}, &list, nullptr, {}},
      {"legacy, legacy header", &legacy, nullptr, nullptr, {}, &list, nullptr, {}},
      {"legacy, current header", &current, nullptr, nullptr, {}, &list, nullptr, Kind::EnvelopeMissing},
      {"legacy, unknown header", &unknown, nullptr, nullptr, {}, &list, nullptr, Kind::UnsupportedVersion},
      {"current, all agree", &current, &call, &tool, current_claim, &call, &tool, {}},
      {"current, no version header", nullptr, &call, &tool, current_claim, &call, &tool, Kind::Mismatch},
      {"current, method differs", &current, &list, &tool, current_claim, &call, &tool, Kind::Mismatch},
      {"current, name missing", &current, &call, nullptr, current_claim, &call, &tool, Kind::Mismatch},
      {"current, no string method", &current, nullptr, nullptr, current_claim, nullptr, nullptr, {}},
      {"malformed envelope", nullptr, nullptr, nullptr, malformed_claim, &call, &tool, {}},
  };
  for (const auto& c : cases) {
    // The version and method headers are pointers while the name is an optional copied in only
    // when the case has one.
    ProtocolHeaders headers{c.version_header, c.method_header, std::nullopt};
    if (c.name_header != nullptr) headers.name = *c.name_header;
    const auto fault = header_fault(headers, c.claim, c.method, c.tool_name);
    // Both sides are compared as optional kinds, so no fault matches an empty expectation.
    EXPECT_EQ(fault ? std::optional(fault->kind) : std::nullopt, c.fault) << c.what;
  }
}

// What each way of failing is sent as: the codes and statuses clients
// program against.
TEST(WireErrors, EachFailureKindHasItsCodeAndStatus) {
  // MethodNotServed is 200 in the legacy era but 404 in the current one. BadEnvelope shares -32602
  // with BadParams but goes out as 400. ToolFailure shares -32603 with Internal yet logs as
  // "tool-error" in the standard profile.
  const struct {
    FailureKind kind;
    int json_rpc;
    int legacy_status;
    int current_status;
    const char* standard_log;  // the request log's outcome in the standard profile
  } cases[] = {
      {FailureKind::InvalidRequest, -32600, 400, 400, "INVALID_GATEWAY_PAYLOAD"},
      {FailureKind::MethodNotServed, -32601, 200, 404, "INVALID_GATEWAY_PAYLOAD"},
      {FailureKind::BadParams, -32602, 200, 200, "INVALID_GATEWAY_PAYLOAD"},
      {FailureKind::Internal, -32603, 200, 200, "INVALID_GATEWAY_PAYLOAD"},
      {FailureKind::ToolFailure, -32603, 200, 200, "tool-error"},
      {FailureKind::UnsupportedVersion, -32022, 400, 400, "INVALID_GATEWAY_PAYLOAD"},
      {FailureKind::BadEnvelope, -32602, 400, 400, "INVALID_GATEWAY_PAYLOAD"},
  };
  const ServerError error(ServerErrorCode::InvalidGatewayPayload, "m");
  for (const auto& c : cases) {
    // The cast only labels a failing row.
    const auto what = static_cast<int>(c.kind);
    EXPECT_EQ(code_value(failure_wire(c.kind).json_rpc), c.json_rpc) << what;
    EXPECT_EQ(http_status(c.kind, Era::Legacy), c.legacy_status) << what;
    EXPECT_EQ(http_status(c.kind, Era::Current), c.current_status) << what;
    EXPECT_EQ(logged_outcome(c.kind, error, McpProfile::Standard), c.standard_log) << what;
    // In the Default profile every kind logs INVALID_GATEWAY_PAYLOAD for this error.
    EXPECT_EQ(logged_outcome(c.kind, error, McpProfile::Default), "INVALID_GATEWAY_PAYLOAD") << what;
  }
}

// The server's own kinds go out under the codes they always had.
TEST(WireErrors, InnerKindsAreSentUnderTheirCodes) {
  // to_string gives "CODE: message". OsFailure goes out as AUTHORITY_ERROR and ListenFailure as
  // STDIO_GATEWAY_INELIGIBLE, and to_json carries the same code string.
  EXPECT_EQ(ServerError(ServerErrorCode::OsFailure, "Broken pipe").to_string(), "AUTHORITY_ERROR: Broken pipe");
  EXPECT_EQ(ServerError(ServerErrorCode::ListenFailure, "cannot listen").to_string(),
            "STDIO_GATEWAY_INELIGIBLE: cannot listen");
  EXPECT_EQ(ServerError(ServerErrorCode::OsFailure, "x").to_json()["code"], "AUTHORITY_ERROR");
}

}  // namespace
}  // namespace vk
