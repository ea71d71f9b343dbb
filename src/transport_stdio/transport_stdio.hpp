// The JSON-lines request loop over standard input and output.
#pragma once

#include <expected>

#include "common/json.hpp"
#include "mcp/dispatch.hpp"
#include "error/error.hpp"
#include "mcp/profile.hpp"

namespace vk {

class LogLines;
class RequestLog;

/// Reads requests from `input` (file descriptor), one per line, and writes one
/// response line per request to `output` (file descriptor) until end of input
/// (returns nothing) or a transport failure (returns it). The profile decides
/// the shape of the answers, and whether a malformed line ends the loop (the
/// default) or is answered with a parse error (standard). With a `log`, each
/// request read also gets its line there. The tools a listing leaves out are
/// reported on `lines` (none: not reported).
[[nodiscard]] std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output,
                                                                McpProfile profile = McpProfile::Default,
                                                                RequestLog* log = nullptr, LogLines* lines = nullptr);

}  // namespace vk
