// The standard MCP profile: the same methods and tools, answered the way stock
// MCP clients expect. initialize and ping are served, notifications get no
// answer, errors carry integer JSON-RPC codes (our code text in error.data),
// tool results are content blocks with the envelope as structured content,
// and failures a model can act on come back as tool results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "semantic_authority/model.hpp"
#include "mcp/era.hpp"
#include "mcp/outcome.hpp"
#include "mcp/wire_errors.hpp"
#include "error/error.hpp"

namespace vk {

/// {"code": <int>, "data": {"code": <code text>, "path": <path or null>}, "message": ...}.
[[nodiscard]] Json standard_error(JsonRpcErrorCode code, const ServerError& error);

/// The "server/discover" result (a current-era request; the renderer adds
/// "resultType" and the server's name).
[[nodiscard]] Json standard_discover_result();

/// The "initialize" result; `params` are the client's.
[[nodiscard]] Json standard_initialize_result(const Json& params);

/// A tool's input schema as clients accept it: an object schema without
/// "type" gets "type": "object"; anything else but an object schema becomes
/// {"type": "object"}.
[[nodiscard]] Json standard_input_schema(Json schema);

/// A tool result as content blocks: the envelope as compact JSON text and as
/// structured content, the metadata under "_meta".
[[nodiscard]] Json standard_tool_result(semantic_authority::ToolResult result);

/// A failed tool call as a tool result the model can read: isError true, the
/// text "{code}: {message}", and {"error": {...}} as structured content.
[[nodiscard]] Json standard_tool_failure(const ServerError& error);

/// The response the standard profile gives for `outcome`, or nothing (a
/// notification): integer error codes, tool failures as tool results.
[[nodiscard]] std::optional<Json> render_standard(RequestOutcome outcome);

/// The compact text of render_standard's response to `outcome`, or nothing.
/// A tool result is never held twice as a value: its compact text is made
/// once, the value released, and the response (which holds that text twice,
/// escaped in the text block and as structured content) is written around
/// it in its own buffer, so a result of n bytes costs about 2n at the peak.
/// `end` follows the response in the same buffer (a line feed, over stdio).
/// Any other response is written into `buffer` (emptied first), so that a
/// caller can hand the same storage back for the next.
[[nodiscard]] std::optional<std::string> write_standard_response(RequestOutcome outcome, std::string_view end = {},
                                                                 std::string buffer = {});

/// The line standard error gets for a listing that left tools out: their
/// names (as JSON strings) and why, with the line feed.
[[nodiscard]] std::string omitted_tools_report(const std::vector<OmittedTool>& omitted);

/// The response to a line that could not be read as JSON: -32700, id null.
[[nodiscard]] Json standard_parse_error_response(const ServerError& error);

}  // namespace vk
