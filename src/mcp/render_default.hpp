// The default wire's rendering of an outcome, and the JSON-RPC response
// envelope both profiles write their answers in.
#pragma once

#include "common/json.hpp"
#include "mcp/outcome.hpp"

namespace vk {

/// The response the default wire gives for `outcome`: a result or a
/// {"code": <code text>, ...} error, answered even for a message without id.
[[nodiscard]] Json render_default(RequestOutcome outcome);

/// A JSON-RPC response object: {key: value, "id": id, "jsonrpc": "2.0"}.
[[nodiscard]] Json response_with(Json id, const char* key, Json value);

}  // namespace vk
